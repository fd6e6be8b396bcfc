#pragma once

// Reading back what an export wrote: decoded pictures and sound, and a few ffprobe facts.

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaSample.h"

#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <QRect>
#include <QString>

#include <vector>

namespace kivo::test {

struct DecodedVideo {
    std::vector<QImage> frames;  // as stored (no display matrix applied)
    std::vector<double> times;   // seconds
};
// The first `maxFrames` frames of the first video stream as RGB images.
DecodedVideo decodeVideo(const QString& path, int maxFrames = 100000);

struct DecodedAudio {
    std::vector<float> samples;  // first channel (planar float sources only)
    int sampleRate = 0;
    double startTime = 0;  // of the first decoded sample, seconds
};
DecodedAudio decodeAudio(const QString& path);
// The largest absolute sample between two times (seconds from the first decoded sample).
double peak(const DecodedAudio& audio, double from, double to);

// Every sample of the file's first track of that type as our reader hands them out: BGRA
// pictures for video, packets as stored for audio.
std::vector<MediaSample> readAll(const QString& file, MediaType type);

// ffprobe's description of the first stream of a type ("video", "audio"); empty when none.
QJsonObject firstStreamJson(const QString& path, const QString& type);
double streamDuration(const QString& path, const QString& type);
// The rotation ffprobe reports from the video stream's display matrix (0 without one).
int displayRotation(const QString& path);

// Sound tracks as a player lists them, in the file's order.
struct SoundTrackFacts {
    QString language;  // empty when untagged
    bool isDefault = false;
};
std::vector<SoundTrackFacts> soundTracks(const QString& path);

// The file's first subtitle track as SRT text (UTF-8), as a player shows it.
QString subtitleText(const QString& path);
// The channel count of each sound track of the file, in order.
std::vector<int> soundChannels(const QString& path);
// What the file's `track`-th sound track (0-based among its sound tracks) plays over [from, to)
// seconds of its decoded sound (channels mixed as ffmpeg mixes them to mono; or only `channel`,
// 0-based, when given): its pitch from the zero crossings, 0 for silence, and its peak (0..1).
// Tells the fixtures' 440 Hz, 660 Hz and 880 Hz tones apart.
struct Tone {
    double frequency = 0;
    double peak = 0;
};
Tone toneOf(const QString& path, int track, double from, double to, int channel = -1);
// Every channel of the file's `track`-th sound track over [from, to) seconds, by its place: its
// pitch from the zero crossings (0 for silence) and its level (RMS, dB below full scale).
struct ChannelLevel {
    double frequency = 0;
    double decibels = -200;
};
std::vector<ChannelLevel> channelLevels(const QString& path, int track, double from, double to);
// How the file's first video stream is shown: width x sample aspect ratio / height (ffprobe's
// "sample_aspect_ratio"; square when missing or 0:1); 0 without a picture.
double shownAspect(const QString& path);

// Expects `joined` to hold every second of the generated clips (MediaFixtures) it was joined
// from, in order, each `clipSeconds` long, all of the canvas's size: the video's length (within a
// frame per clip) and its frame count at `frameRate`; each clip's pictures in their place (its
// colour band shows the clip's own time, within two frames, half a second into it and half a
// second before its end);
// and, with `sound`, each clip's sound.
void expectWholeJoin(const QString& joined, const std::vector<double>& clipSeconds, double frameRate, bool sound);

bool isRed(QColor c);
bool isBlack(QColor c);
// The frame time a generated clip's picture shows, read from its colour band at the centre of
// `band` (in the picture's coordinates), among the frames of `frameRate` up to `maxSeconds`.
double bandTime(const QImage& image, QRect band, double frameRate, double maxSeconds);

}  // namespace kivo::test
