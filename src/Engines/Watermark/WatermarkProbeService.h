#pragma once

// The watermark engine's tools and probes: where ffmpeg and ffprobe are, what ffprobe says about
// a file, and the check of a finished segment-copy output.

#include "Platform/Tools/ProbeSummary.h"
#include "Platform/Tools/ToolPaths.h"

#include <QString>

#include <functional>

namespace kivo {

namespace WatermarkProbeService {

// ffmpeg, then ffprobe (from the standard folders, else beside ffmpeg). Throws
// VideoProcessingError(exportFailed) when either is missing.
ToolPaths toolPaths();

// Runs ffprobe ("-v error -print_format json -show_streams -show_format <input>") and digests its
// answer. Throws ChildProcessError when ffprobe cannot start, VideoProcessingError(exportFailed)
// on a non-zero exit (its standard error goes to the system log as "Watermark probe failed
// <text>"), ProbeDecodingError for output that is not the expected JSON.
ProbeSummary probe(const QString& input, const QString& ffprobePath);

}  // namespace WatermarkProbeService

namespace WatermarkOutputValidator {

// Limits of the hidden route's output checks, in seconds.
struct Limits {
    double warning = 0.12;   // a start offset above this is logged
    double repair = 0.35;    // a start offset above this fails
    double duration = 0.35;  // |output duration − source duration| above this fails
};

// Probes `output` and fails (VideoProcessingError(exportFailed), after a log line) when its
// streams start too late or apart: offset = max(video start, |video start − audio start|) above
// the repair limit gives "timeline validate failed: start offset <s>s"; above the warning limit
// it only logs "timeline warning: minor start offset <s>s". When `sourceDuration` is given
// (above 0), a duration that differs by more than the duration limit also fails, with
// "timeline validate failed: duration <output>s vs source <source>s".
void validate(const QString& output, const ToolPaths& tools, const std::function<void(const QString&)>& logUpdate,
              const Limits& limits, std::optional<double> sourceDuration = std::nullopt);

}  // namespace WatermarkOutputValidator

}  // namespace kivo
