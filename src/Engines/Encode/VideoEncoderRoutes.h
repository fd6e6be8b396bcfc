#pragma once

// The optimize routes behind VideoEncoder::optimize and the pieces they are made of; declared
// here for the routes' own files and their tests.

#include "Engines/Encode/OptimizePlanner.h"
#include "Engines/Encode/VideoEncoder.h"
#include "Platform/Media/AssetReader.h"
#include "Platform/Media/AssetWriter.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/VideoColour.h"

#include <QByteArray>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QTransform>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace kivo::VideoEncoder {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// ---- Shared ------------------------------------------------------------------------------------

// The optimize output path for `input` (the same for every route).
QString optimizeOutputURL(const QString& input);

// Checks the place of a new output (EngineOutput::checkPlace); an earlier file there stays until
// the finished output replaces it.
void prepareOutputPath(const QString& input, const QString& output);

// ---- Native HEVC transcode ---------------------------------------------------------------------

// Passes progress on at most every 0.08 s for a value within 0.004 of the last one passed;
// values that are not finite are dropped. Thread-safe; the action is called outside the lock.
class ProgressThrottle {
public:
    explicit ProgressThrottle(SteadyClock clock = {});
    void emitProgress(double value, const Progress& action);

private:
    SteadyClock clock_;
    std::mutex lock_;
    double lastValue_ = -1.0;
    std::optional<std::chrono::steady_clock::time_point> lastEmission_;
};

// How the writer wait sees its input; the real one reads an AssetWriter input.
struct WriterReadiness {
    std::function<bool()> isReady;
    // The writer failed, was cancelled or finished: readiness can never come back.
    std::function<bool()> writerStopped;
    // Waits at most the given time for the readiness to change; may return early (the input
    // became ready, the writer stopped, the task was cancelled).
    std::function<void(std::chrono::nanoseconds)> wait;
    std::function<void(const QString&)> log;  // the system log by default
};
// Returns once ready. Between checks it waits at most 1, 2, 4, 8, 16, then 20 ms per try,
// logging "native writer backoff ready=<0|1> delay=<ns>" at the first wait and every 20th try.
// Throws CancellationError when the calling task is cancelled during a wait, and
// VideoProcessingError::exportFailed once the writer has stopped.
void waitForWriterInputReady(const WriterReadiness& readiness);
WriterReadiness writerReadiness(AssetWriter::Input& input, AssetWriter& writer);

// The in-process transcode: frames of the source's first video track through a zero-latency
// HEVC compression session (hardware first) into an MP4 at the optimize output path, audio
// copied or encoded to AAC, the source's display matrix kept. Progress comes from the feed
// threads (throttled) and ends with 1.0 on success. A failure leaves no file at the output.
QString nativeTranscode(const QString& input, const QString& moduleKey, const OptimizePlanner::Plan& plan,
                        const StageUpdate& stageUpdate, const Progress& progress);
// The same into `output`.
QString nativeTranscodeInto(const QString& input, const QString& output, const OptimizePlanner::Plan& plan,
                            const StageUpdate& stageUpdate, const Progress& progress);

// Tests: called in the frame loop after each frame was encoded (frame numbers from 1); throwing
// from it fails the native transcode there. An empty function removes it.
void setNativeFrameHookForTesting(std::function<void(int frameNumber)> hook);
// Tests: called with sample number 0 on the transcode's thread just before a feed starts, and on
// the feed's own thread after each sample it appended (1, 2, ...); throwing from it fails the
// feed's start or the feed there. An empty function removes it.
enum class NativeFeed { video, audio };
void setNativeFeedHookForTesting(std::function<void(NativeFeed feed, int sampleNumber)> hook);

// ---- Native audio path -------------------------------------------------------------------------

// AAC settings from the track's first format description: its channel count (at least 1) and
// sample rate, 96 kb/s below two channels, else 128 kb/s; 2 channels, 48 kHz and 128 kb/s when
// the track has no description or no stream description.
AssetWriter::AudioSettings audioCompressionSettings(const MediaTrack& track);

// Adds the input of one of the source's audio tracks, with its language and default flag: a copy
// of its samples when `copyAllowed` (AAC the writer may take as it is), else an AAC encode (the
// source audio is decoded first). Reports "audio copy passthrough" or "audio encode AAC"; null
// (and no report) when the writer will not take it.
AssetWriter::Input* addAudioInput(const MediaAsset& asset, const MediaTrack& track, bool copyAllowed,
                                  AssetWriter& writer, const StageUpdate& stageUpdate);

// Appends every sample of `readerOutput`, its times counted from `origin` (the file's start), and
// marks the input finished, reporting
// 0.82 + 0.14 * min(t / totalDuration, 1) per sample (0.82 for t <= 0). Throws the writer's
// error (VideoProcessingError::exportFailed without one) when an append is refused or the writer
// stopped, and exportFailed when the reader failed.
void appendAudio(AssetReader& reader, AssetReader::TrackOutput* readerOutput, AssetWriter::Input* writerInput,
                 AssetWriter& writer, double totalDuration, const Progress& progress, const MediaTime& origin);

// ---- ffmpeg transcode --------------------------------------------------------------------------

// What the ffmpeg route takes from the plan.
struct OptimizationPlan {
    QSizeF targetSize;
    std::int64_t videoBitRate = 0;
    double frameRate = 30;
    QTransform sourceTransform;
};

struct FFmpegEncodeValues {
    double duration = 0.001;          // D, at least 0.001
    std::int64_t bitRate = 800000;    // B, at least 800000
    int rate = 30;                    // N, the frame rate rounded
    int keyInterval = 30;             // G, at least 30
    std::optional<FourCC> audioFormat;  // the source's first audio track's codec
    bool audioLayoutChanges = false;    // AAC whose layout or rate changes mid-stream: re-encoded
    bool soundNotAllAac = false;    // a sound track is not AAC: every track re-encoded
    QStringList soundLayoutArguments;  // the tracks' layouts for ffmpeg (SoundTracks::ffmpegSoundLayouts)
    QStringList downmixNotes;          // the tracks it mixes down, for the stage lines
    PictureStream picture;             // the source's picture, mapped as the video
    // The colour written (see transcodeColour) and the source's: the picture is converted where
    // they differ and the file tagged with what it holds.
    OutputColour colour;
    VideoColour sourceColour;
};

// The picture's colour as a re-encode of `asset` reads it (a picture of unknown height taken as
// read at the written one), and the colour the re-encode at its displayed size (even sides, one
// short where odd) writes: as it is for an untagged picture read alike, else stated, a picture
// shown otherwise at that height converted to it.
VideoColour transcodeSourceColour(const MediaAsset& asset);
OutputColour transcodeColour(const MediaAsset& asset, const VideoColour& source);

// D, B, N and G from the source and the plan: the nominal frame rate capped at 30 (the plan's
// rate without a usable one).
FFmpegEncodeValues ffmpegEncodeValues(const MediaAsset& asset, const OptimizationPlan& plan);
// The same from the facts: the asset's duration in seconds, the video track's nominal frame rate
// (none without a video track) and the audio format.
FFmpegEncodeValues ffmpegEncodeValues(double durationSeconds, std::optional<float> nominalFrameRate,
                                      std::optional<FourCC> audioFormat, const OptimizationPlan& plan);
// The first audio track's format ID; none without an audio track or a description.
std::optional<FourCC> sourceAudioCodec(const MediaAsset& asset);

// The command as the route asks for it (HEVC on the platform encoder, "-c:a copy" for AAC audio,
// else AAC 128k), before the hardware encoder table maps the encoder.
QStringList ffmpegTranscodeArguments(const QString& input, const QString& output, const FFmpegEncodeValues& values);

// Runs ffmpeg once (hardware encoder first, the software encoder on a retry) and returns
// `outputURL`. Stage "Encoding with ffmpeg". Throws ChildProcessError when ffmpeg cannot be
// started, VideoProcessingError::exportFailed when it fails; then nothing is left at the output.
QString ffmpegTranscode(const QString& ffmpegPath, const QString& input, const QString& outputURL,
                        const OptimizationPlan& plan, const StageUpdate& stageUpdate, const Progress& progress);

// The ffmpeg the fallback runs: the first executable among the tool folders, else the last
// folder's "ffmpeg" all the same (its start then fails with a clear error).
QString fallbackFFmpegPath();

}  // namespace kivo::VideoEncoder
