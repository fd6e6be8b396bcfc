#pragma once

// The watermark engine's tools and probes: where ffmpeg and ffprobe are, what ffprobe says about
// a file, and the check of a finished segment-copy output.

#include "Platform/Tools/ProbeSummary.h"
#include "Platform/Tools/ToolPaths.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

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

// probe() of a source the engine is to mark: one without a video stream (audio only) throws
// VideoProcessingError(missingInput) with "<input>: no video track" as its cause.
ProbeSummary probeSource(const QString& input, const QString& ffprobePath);

}  // namespace WatermarkProbeService

namespace WatermarkOutputValidator {

// Limits of the hidden route's output checks, in seconds.
struct Limits {
    double warning = 0.12;   // a start offset above this is logged
    double repair = 0.35;    // a start offset above this fails
    double duration = 0.35;  // |output duration − source duration| above this fails
};

// What a route's output must match besides its start; each check runs when its value is given.
struct Expected {
    std::optional<double> duration;          // the source's length, seconds (checked when above 0)
    std::optional<std::int64_t> frameCount;  // the source's video frames
    std::optional<double> soundLead;         // the source's sound start minus its picture start, seconds
    std::vector<double> splices;             // output times, seconds, where the route's pieces meet
    std::optional<int> soundTracks;          // the source's sound tracks, each of which the output keeps
    // Where the source's picture and sound start in its presented time (a movie's lead-in before
    // its first frame, which the output keeps); the output's starts are held to these.
    double videoLead = 0;
    double audioLead = 0;
};

// Probes `output` and fails (VideoProcessingError(exportFailed), after a log line) when its
// streams start too late or apart: offset = max(video start, |video start − audio start|) above
// (both counted from the source's own starts, `expected`'s leads)
// the repair limit gives "timeline validate failed: start offset <s>s"; above the warning limit
// it only logs "timeline warning: minor start offset <s>s". Against `expected` it also fails with
// "timeline validate failed: duration <output>s vs source <source>s" (length off by more than the
// duration limit), "timeline validate failed: frames <output> vs source <source>" (video frame
// count), "timeline validate failed: picture decode times go back at <s>s", "timeline validate
// failed: sound starts <s>s after the picture vs <s>s in the source" and "timeline validate
// failed: sound breaks at splice <s>s" (a gap or an overlap between sound packets there) and
// "timeline validate failed: 1 sound track of 2" (a sound track lost).
void validate(const QString& output, const ToolPaths& tools, const std::function<void(const QString&)>& logUpdate,
              const Limits& limits, const Expected& expected = {});

}  // namespace WatermarkOutputValidator

}  // namespace kivo
