#pragma once

// What a media file holds: its tracks and their properties, read with libavformat.
//
// A MediaAsset is made from a path without touching the disk; the first question asked of it
// loads the file once (blocking: call it off the GUI thread) and every later question answers
// from that load. A failed load is remembered and thrown again to every later caller, except a
// cancellation, after which the next question tries again. Copies share the one load and may be
// used from several threads.
//
// A blocked read is broken off when the current task is cancelled (the format context's
// interrupt callback reads the task's cancellation flag); the load then throws
// CancellationError.

#include "Platform/Foundation/PixelShape.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/PictureChoice.h"

#include <QSizeF>
#include <QString>
#include <QTransform>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kivo {

enum class MediaType { video, audio, subtitle, data, other };

// "video", "audio", "subtitle", "data", "other".
QString mediaTypeName(MediaType type);

// A four-character codec code as MP4 sample entries name codecs: 'avc1' is 0x61766331.
using FourCC = std::uint32_t;
constexpr FourCC fourCC(const char (&code)[5]) {
    return (static_cast<FourCC>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<FourCC>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<FourCC>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<FourCC>(static_cast<unsigned char>(code[3]));
}
// "avc1"; bytes outside printable ASCII come out as '?'.
QString fourCCString(FourCC code);

namespace Codec {
inline constexpr FourCC avc1 = fourCC("avc1");
inline constexpr FourCC avc3 = fourCC("avc3");
inline constexpr FourCC hvc1 = fourCC("hvc1");
inline constexpr FourCC hev1 = fourCC("hev1");
inline constexpr FourCC mp4v = fourCC("mp4v");
inline constexpr FourCC mp2v = fourCC("mp2v");
inline constexpr FourCC av01 = fourCC("av01");
inline constexpr FourCC aac = fourCC("aac ");
inline constexpr FourCC alac = fourCC("alac");
inline constexpr FourCC lpcm = fourCC("lpcm");
inline constexpr FourCC opus = fourCC("opus");
inline constexpr FourCC mp3 = fourCC(".mp3");
inline constexpr FourCC ac3 = fourCC("ac-3");
inline constexpr FourCC eac3 = fourCC("ec-3");
inline constexpr FourCC flac = fourCC("flac");
}  // namespace Codec

// The audio part of a format description: what the platform calls the basic stream description.
struct AudioStreamDescription {
    FourCC formatID = 0;
    double sampleRate = 0;
    std::int64_t channelsPerFrame = 0;
    friend bool operator==(const AudioStreamDescription&, const AudioStreamDescription&) = default;
};

// How a track's samples are coded.
struct FormatDescription {
    MediaType mediaType = MediaType::other;
    FourCC mediaSubType = 0;  // "avc1", "hvc1", "aac ", ...
    // Audio tracks whose sample rate and channel count are known.
    std::optional<AudioStreamDescription> audioStreamDescription;
    friend bool operator==(const FormatDescription&, const FormatDescription&) = default;
};

struct MediaTrack {
    int streamIndex = -1;  // index of the stream in the file (for reading its packets)
    int trackID = 0;       // the container's track id when it has one, else streamIndex + 1
    MediaType mediaType = MediaType::other;
    // Empty when the codec is unknown (the platform then offers no format description).
    std::vector<FormatDescription> formatDescriptions;

    // Video: stored frame size and the transform that displays it upright (a CGAffineTransform
    // in Qt's order: QTransform(a, b, c, d, tx, ty)); y points down, so a picture that displays
    // turned a quarter clockwise has QTransform(0, 1, -1, 0, height, 0).
    QSizeF naturalSize{0, 0};
    QTransform preferredTransform;
    float nominalFrameRate = 0;  // frames per second; 0 when unknown

    MediaTimeRange timeRange;      // start and duration in the stream's own timescale
    float estimatedDataRate = 0;   // bits per second; 0 when unknown

    // Audio: 0 when unknown or not audio.
    double audioSampleRate = 0;
    int audioChannels = 0;

    // The codec's four-character code (first format description), or 0 when there is none.
    FourCC codecType() const { return formatDescriptions.empty() ? 0 : formatDescriptions.front().mediaSubType; }
    bool hasFormatDescription() const { return !formatDescriptions.empty(); }

    // Video: the shape of one stored pixel (square when the file gives none).
    PixelShape pixelAspect;

    // The stream's language tag as stored ("eng", "deu"); empty when it has none.
    QString languageCode;
    // Whether the file marks the track as the one players choose (its default disposition).
    bool isDefault = false;

    // The stored pixels as displayed: |naturalSize mapped by preferredTransform|, pixel shape
    // not applied.
    QSizeF displaySize() const;
    // The picture as a player shows it: naturalSize with its pixel aspect applied
    // (PixelShape::shown), then turned by preferredTransform. Equals displaySize() for square
    // pixels.
    QSizeF shownSize() const;
    // The clockwise quarter turn (0, 90, 180, 270) the preferred transform shows the picture
    // with, ignoring mirroring; the nearest one for other angles.
    int rotationDegrees() const;
};

class MediaAsset {
public:
    // A null asset: every question throws.
    MediaAsset() = default;
    // Nothing is read until the first question.
    explicit MediaAsset(const QString& path);

    const QString& path() const;

    // Reads the file if it was not read yet. Throws kivo::Error (LibavError with libav's text,
    // or a message for a missing file) when the file cannot be opened as media, and
    // CancellationError when the task is cancelled during the read.
    void load() const;

    // Every track in the file's order. Throws as load().
    const std::vector<MediaTrack>& tracks() const;
    // The file's duration (the longest track when the container gives none); an invalid time
    // when neither is known. Throws as load().
    MediaTime duration() const;
    // Where the file's presentation starts on its streams' clock: zero for most files (and for
    // a movie whose streams start late: the time before them is a lead-in it shows), later for a
    // transport stream (1.4 s, or 1000 s after an offset). Track times and the samples a
    // reader hands out are on that clock; the file's content runs from here for duration().
    // Throws as load().
    MediaTime startTime() const;
    // The container's name as libavformat reports it ("mov,mp4,m4a,3gp,3g2,mj2"). Throws as load().
    QString formatName() const;

    // The track of `type` the file plays: for video the file's picture, the video track players
    // play (the default-flagged one, else the first; never a cover picture or a one-frame cover
    // track beside a moving picture: libav::pictureStream); for other types the first track of
    // that type in the file's order. None when no track matches. Throws only when the file
    // cannot be loaded.
    std::optional<MediaTrack> firstTrack(MediaType type) const;

    // Where the file's picture (the track firstTrack(MediaType::video) gives) is among its
    // streams, for ffmpeg's stream specifiers ("0:v:0", or "0:<index>" behind a cover track).
    // Throws as load().
    PictureStream pictureStream() const;

    // Where the first track of `type` starts in the file's presented time, seconds: 0 for most
    // files; a movie's lead-in (an empty edit before its first frame) for one that has it. 0
    // without such a track. Throws as load().
    double presentedStart(MediaType type) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kivo
