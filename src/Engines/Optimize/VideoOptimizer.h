#pragma once

// Smart Optimize: makes big videos smaller without visible loss. For each file it inspects the
// source, measures its motion, and lets a gate decide between leaving the source as it is (the
// copy fast path) and re-encoding it; an encoded file is checked (timeline, then SSIM against the
// source, re-encoding up to twice at a higher rate) before the output policy applies. The only
// mode that may replace the user's original: that happens by one atomic rename of a new file
// that passed every check.
//
// Every operation blocks (run it off the GUI thread); callbacks come from the calling thread or
// from the encoder's threads. Paths are absolute local file paths.

#include "Engines/Optimize/VideoOptimizerTypes.h"
#include "Platform/Foundation/RunEvents.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace kivo::VideoOptimizer {

using ProgressUpdate = std::function<void(double)>;
using LogUpdate = std::function<void(const QString&)>;

// Optimizes one file. Writes "key=value" log lines the Smart Optimize view reads by prefix.
// Throws the inspection's, motion analysis', encoder's, checks' or output policy's error; a
// failed run leaves no new file behind and never touches the source.
// Reports log lines and progress (no route or stage: those are log lines the view reads).
Result optimize(const QString& input, const Settings& settings, const RunEvents& events = {});

// How the batch reports each file's end, on the batch's thread, before the next file starts.
using FileEndUpdate = std::function<void(const FileEnd&)>;

// Optimizes the files one after another: "item i/T: <name>", each file's lines prefixed "[i/T] ",
// progress spread over the batch, "failed: <name> <description>" for a file that fails (the
// batch goes on). Each file's end goes to `fileEnded` with the file's absolute path. Returns the
// results of the files that succeeded, in input order.
std::vector<Result> optimizeBatch(const QStringList& inputs, const Settings& settings, const RunEvents& events = {},
                                  const FileEndUpdate& fileEnded = {});

// The facts of a source: from ffprobe, or, when ffprobe is missing or fails, from the file read
// in-process. Throws VideoProcessingError(missingInput) for a file without video that ffprobe did
// not describe, and the reader's error for a file that is not media.
SourceInfo inspect(const QString& input);

// Motion: ffmpeg's scene-change filter over short segments spread across the file, in one or
// two passes. Throws VideoProcessingError(exportFailed) when ffmpeg is missing and
// ChildProcessError when it cannot be started.
MotionProfile inspectMotion(const QString& input, const SourceInfo& source);
MotionProfile inspectMotionSamples(const QString& input, const SourceInfo& source, const std::vector<double>& points,
                                   double segmentDuration);
// "noisy", "animation", "screen_recording", "high_motion", "low_motion" or "normal".
QString classifyMotion(double sceneCutRate, double complexityScore, double variance, const SourceInfo& source);

// The lowest sensible bit rate for the picture size and rate, bit/s.
std::int64_t bitrateFloor(const SourceInfo& source);
// The smart target bit rate, bit/s (never below the floor, even above the source's own rate).
std::int64_t targetBitrate(const SourceInfo& source, const Settings& settings, const MotionProfile& motion);
// Constant-quality value in 18...28 for a target bit rate.
int cqValue(std::int64_t targetBitrate, const SourceInfo& source, const Settings& settings);

// Probes `output` and fails (VideoProcessingError(exportFailed), after a "timeline validate
// failed" line) when its video starts, or its audio and video starts drift apart, by more than
// `failLimit` seconds; warns above `warningLimit`. With `source`, the starts are held to the
// source's own (a movie's lead-in before its first frame stays). Then checks that its start
// decodes (validateOutputStartDecodes).
void validateOutputTimeline(const QString& output, const LogUpdate& logUpdate, double warningLimit, double failLimit,
                            const QString& source = {});
// Decodes the start of `output`'s video and fails (as above) when its first shown pictures
// cannot be decoded: a copy that lost the key frame they need.
void validateOutputStartDecodes(const QString& output, const LogUpdate& logUpdate);
// Seconds of pictures at the source's start that cannot be decoded (a recording begun between
// key frames: its first key frame comes that much after its first picture); 0 for most files.
// An output keeps them as time before its first picture.
double undecodableLead(const QString& source);
// SSIM of `output` against `input` over a few short segments; none when no segment could be
// measured. The segments are measured side by side.
std::optional<double> evaluateSSIM(const QString& input, const QString& output);
// The same for a source whose duration (seconds) is known already.
std::optional<double> evaluateSSIM(const QString& input, const QString& output, double duration);
// SSIM of one segment around `point` (a fraction of `duration`); none when ffmpeg is missing,
// cannot run, fails or reports no value.
std::optional<double> evaluateSSIMSample(const QString& input, const QString& output, double duration, double point);

// Where the fast path puts its copy: copy -> "<base>.optimized.mp4" beside the input ("<base>.optimized.<ext>"
// for a container outside the MP4 family, whose bytes the copy holds), backup ->
// "backup/<base>.<ext>" below the input's folder (ext "mp4" when the input has none), overwrite
// -> none (the source stays where it is). Pure naming.
std::optional<QString> outputURL(const QString& input, OutputPolicy policy);

// Where an encoded file ends up: the source's own path under the overwrite policy, else the
// encoder's output name beside the source. Throws EngineError(outputIsSource) when that name
// would be the source itself under the copy or backup policy. Pure naming.
QString encodedOutputURL(const QString& input, OutputPolicy policy);

// Applies the output policy to `finished`, a new file under a work name that passed its checks,
// by one rename to `destination` (encodedOutputURL(input, policy), as the run claimed it):
// overwrite replaces the source (keeping its
// permissions and owner); copy puts the new file beside the source; backup also keeps the
// source in "backup/" under a free name first (an existing backup is never replaced). Returns
// where the output now is. On failure the source is as it was and `finished` is left for the
// caller.
QString finalizeOutput(const QString& finished, const QString& input, const QString& destination, OutputPolicy policy);

// The encode step. The default runs the optimize encoder; tests put a fake or a simple ffmpeg
// encode in its place.
struct EncodeRates {
    std::int64_t videoBitRate = 0;  // bit/s
    int cq = 0;
    friend bool operator==(const EncodeRates&, const EncodeRates&) = default;
};
struct EncodeCallbacks {
    std::function<void(const QString& routeRawValue)> routeUpdate;  // "Passthrough" or "Re-encode"
    std::function<void(const QString&)> stageUpdate;
    ProgressUpdate progress;
};
// Encodes `input` into `output`: a work file beside the final output, which the driver checks
// before the file takes its final name (so a run killed at any moment never leaves an unchecked
// file under that name). A failed encode leaves nothing at `output`. `rates`, when given, are
// the bit rate and constant quality a quality retry asks for; none lets the encoder plan.
using EncodeFunction = std::function<void(const QString& input, const QString& output,
                                          const std::optional<EncodeRates>& rates, const EncodeCallbacks& callbacks)>;

// The encode step in use.
EncodeFunction encodeFunction();
// Tests: use `encode` instead until the scope ends.
class ScopedEncodeFunctionForTesting {
public:
    explicit ScopedEncodeFunctionForTesting(EncodeFunction encode);
    ~ScopedEncodeFunctionForTesting();
    ScopedEncodeFunctionForTesting(const ScopedEncodeFunctionForTesting&) = delete;
    ScopedEncodeFunctionForTesting& operator=(const ScopedEncodeFunctionForTesting&) = delete;

private:
    EncodeFunction previous_;
};

}  // namespace kivo::VideoOptimizer
