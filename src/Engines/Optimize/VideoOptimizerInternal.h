#pragma once

// The pieces of Smart Optimize that only the engine (and its tests) use: the engine's own
// reading of ffprobe's report, the gate's decision record and arithmetic, the sampling plans of
// the motion and SSIM passes, the retry arithmetic and the file steps of the output policy.

#include "Engines/Optimize/VideoOptimizer.h"
#include "Platform/Tools/ProbeSummary.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::VideoOptimizer {

// What the engine reads of ffprobe's report: the first "video" and the first "audio" stream.
struct ProbeFacts {
    std::optional<double> duration;      // format "duration"
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<double> fps;           // video "avg_frame_rate"
    std::optional<QString> videoCodecName;
    std::optional<QString> audioCodecName;
    std::optional<std::int64_t> audioBitRate;
    std::optional<std::int64_t> videoBitRate;
    std::optional<std::int64_t> totalBitRate;  // format "bit_rate"
    std::int64_t fileSizeBytes = 1;            // format "size"; 1 when missing or not a whole number
    std::optional<std::int64_t> formatBitRate; // the same as totalBitRate
    std::int64_t fallbackBitRate = 1;          // 8 × size / duration; 1 without a positive duration
    double videoStart = 0;
    double audioStart = 0;
    std::optional<QString> pixelFormat;
    std::optional<QString> colorRange;
    std::optional<QString> colorSpace;
    std::optional<int> rotation;  // the "rotate" tag, else the display matrix as that tag would say it
    bool hasAudio = false;
    std::optional<std::int64_t> audioChannels;
    std::optional<std::int64_t> audioSampleRate;

    explicit ProbeFacts(const ProbeResult& result);
};

// "30000/1001" -> 29.97..., "25" -> 25; none for "0/0", "", "N/A" and a zero or negative part.
std::optional<double> parseFrameRate(QStringView text);

// Runs ffprobe on `input`. Throws VideoProcessingError(exportFailed) when ffprobe is missing or
// exits with a failure, ChildProcessError when it cannot start, ProbeDecodingError for a report
// of the wrong shape.
ProbeFacts probe(const QString& input);
SourceInfo sourceInfo(const ProbeFacts& facts);
// The in-process reading, used when ffprobe fails.
SourceInfo inspectWithoutTools(const QString& input);

// ffmpeg for the sampling passes; throws VideoProcessingError(exportFailed) when missing.
QString ffmpegBinaryPath();

// The gate's decision for one file.
struct SmartAnalysis {
    double qualityScore = 0;
    MotionProfile motion;
    bool shouldSkip = false;
    std::optional<QString> skipReason;
    std::int64_t targetBitrate = 0;
    int cq = 0;
    QString route;  // "Off", "Force" or the motion's route title
};

// 0...1: how good the source already is, less what its motion puts at risk.
double qualityScore(const SourceInfo& source, const Settings& settings, const MotionProfile& motion);
// The skip reason of the smart gate, none when the file is worth encoding.
std::optional<QString> smartGateReason(const SourceInfo& source, const Settings& settings, double qualityScore,
                                       std::int64_t target);
SmartAnalysis analyze(const SourceInfo& source, const Settings& settings, const MotionProfile& motion);
// The fast path's reason when the file should not be encoded; none to encode.
std::optional<QString> fastPathReason(const SourceInfo& source, const Settings& settings, const SmartAnalysis& analysis);

// A sampling plan: where the segments start (fractions of the duration) and how long they are.
struct SamplePlan {
    std::vector<double> points;
    double segmentDuration = 0;
};
SamplePlan firstMotionPass(double duration);
SamplePlan secondMotionPass(double duration);
// Whether the first pass is trusted as the answer.
bool keepsFirstMotionPass(const MotionProfile& first, const SourceInfo& source);
MotionProfile combineMotionPasses(const MotionProfile& first, const MotionProfile& second, const SourceInfo& source);
// The start of a segment of length `length` at `point` within `duration`, kept inside the file.
double segmentStart(double duration, double point, double length);
// The scene changes a showinfo pass reported on standard error.
int countSceneChanges(const QByteArray& standardError);

SamplePlan ssimPlan(double duration);
// The "All:" value of the last line that has one; none when there is none.
std::optional<double> parseSSIM(const QByteArray& standardError);
// min(mean, smallest + 0.015) of the measured samples; none for none.
std::optional<double> combineSSIM(const std::vector<double>& samples);
// How far before its planned start an SSIM window may move to begin on a key frame.
inline constexpr std::int64_t kWindowAlignmentReach = 4'000'000;
// Where an SSIM window starts (microseconds as "-ss" counts them): `planned`, kept within
// 0...latest, or the later of the two files' key frames before it (a seek decodes each file from
// its key frame before the window, so that file then decodes nothing in vain and the other less),
// when both are known and within kWindowAlignmentReach.
std::int64_t alignedWindowStart(std::int64_t planned, std::int64_t latest, std::optional<std::int64_t> sourceKey,
                                std::optional<std::int64_t> outputKey);
// Where a file's presented time starts on its timestamps, for the SSIM windows.
struct SsimTimeline {
    double origin = 0;     // presented zero on the stream's clock: 0 for MP4/MOV, the start for MPEG-TS
    double fileStart = 0;  // the file's start time, from which ffmpeg's "-ss" counts
    bool exactSeek = true;  // a seek lands on the key frame before its target (an index); MPEG-TS may land after
    PictureStream picture;  // the file's picture (behind a cover track, named by its index)
};
// Reads where the file's presented time starts; the defaults when the file cannot be opened.
SsimTimeline ssimTimeline(const QString& path);
// ffmpeg's arguments for the SSIM of one window of both files: the frames of each file taken by
// their presented time (timestamps as they are, less the file's origin), each file read from its
// `readFrom` ("-ss" seconds: the key frame its seek lands on) when known, both cropped to even
// sides as the encoders crop them, the source scaled to the output's size when they differ.
QStringList ssimArguments(const QString& input, const QString& output, std::int64_t startMicroseconds, double length,
                          const SsimTimeline& inputTimeline = {}, const SsimTimeline& outputTimeline = {},
                          std::optional<double> inputReadFrom = std::nullopt,
                          std::optional<double> outputReadFrom = std::nullopt);
// minimumVisualQuality limited to 0.94...0.99.
double minimumSSIM(const Settings& settings);

// One quality retry: its target and cq, or none when the saving is not worth another encode.
struct RetryPlan {
    std::int64_t targetBitrate = 0;
    int cq = 0;
};
std::optional<RetryPlan> planRetry(int attempt, double ssim, std::int64_t baseTarget, int baseCQ, std::int64_t sourceBitRate);

// Rounding half away from zero into the 64-bit range; not-a-number gives 0.
std::int64_t roundToInt64(double value);
// "%.3fs" of the seconds since `mark`, never below 0.
QString secondsSince(std::chrono::steady_clock::time_point mark);
// "%.1f Mbps" of a bit rate.
QString mbpsText(double bitsPerSecond);

}  // namespace kivo::VideoOptimizer

namespace kivo::VideoOptimizer {

// The codec a finished encode reports: the source's when the encoder passed it through, else
// "hevc".
// Fails (VideoProcessingError(exportFailed), after a "timeline validate failed: duration" line)
// when the output is shorter or longer than the source by more than max(0.5 s, 0.2 %): an encode
// that lost content never counts as done.
void validateOutputDuration(const QString& output, const SourceInfo& source, const LogUpdate& logUpdate);
// Fails (VideoProcessingError(exportFailed), after a "timeline validate failed: 1 sound track of
// 2" line) when the output has fewer sound tracks than the source: every one is kept.
void validateOutputSoundTracks(const QString& output, const QString& source, const LogUpdate& logUpdate);
// An encode's timeline checks in their order, from one probe of the output: validateOutputTimeline
// (warning at 0.2 s, failing at 0.5 s), validateOutputDuration, validateOutputSoundTracks.
void validateEncodedTimeline(const QString& output, const QString& input, const SourceInfo& source,
                             const LogUpdate& logUpdate);
// Fails (VideoProcessingError(exportFailed), after a "timeline validate failed: picture times go
// back at 0.080s" line) when the output's pictures, in the order they are shown, have times that
// run backwards or repeat: a copy that wrote decode times as the times pictures are shown at.
void validateOutputPictureOrder(const QString& output, const LogUpdate& logUpdate);

// The size of a written output, at least 1; VideoProcessingError(exportFailed) when it is gone.
std::int64_t outputFileSize(const QString& path);

std::optional<QString> encodedCodec(const std::optional<QString>& lastRoute, const SourceInfo& source);

// The quality check after the first encode: SSIM against the source and up to two re-encodes at
// a higher rate. Returns the result the driver reports; removes the output and throws
// VideoProcessingError(exportFailed) when it stays below the minimum.
// `measured`, when given, hands over the first SSIM measured already (evaluateSSIM of the output,
// started with the timeline checks) and the seconds it took; else it is measured here.
struct MeasuredSSIM {
    std::optional<double> ssim;
    double seconds = 0;
};
Result validateAndMaybeRetry(const QString& input, const QString& outputURL, const SourceInfo& source,
                             const Settings& settings, const SmartAnalysis& analysis, const Result& initialResult,
                             std::chrono::steady_clock::time_point start, const LogUpdate& logUpdate,
                             const ProgressUpdate& progress, const std::function<MeasuredSSIM()>& measured = {});
// Whether validateAndMaybeRetry measures an output's SSIM under these settings.
bool checksQuality(const Settings& settings);

}  // namespace kivo::VideoOptimizer
