#pragma once

// The Full and Hidden Watermark modes: one video in, "<base> copy.mp4" (or the mode's export tag)
// beside it with the logo over the whole video or in short bursts. The engine probes the source,
// prepares the logo, plans the bursts, estimates the cheapest safe route and runs it: the hidden
// segment-copy route (only the bursts re-encoded), or one single pass, natively and, when that
// fails, through ffmpeg.

#include "Engines/Watermark/WatermarkProbeService.h"
#include "Engines/Watermark/WatermarkSettings.h"
#include "Platform/Foundation/RunEvents.h"
#include "Platform/Tools/ToolPaths.h"

#include <QString>

#include <functional>
#include <optional>

namespace kivo::WatermarkRenderEngine {

using TextUpdate = std::function<void(const QString&)>;
using ProgressUpdate = std::function<void(double)>;

struct QueueProgress {
    int current = 1;
    int total = 1;
};

// The probed facts of a video. Throws the tool lookup's and the probe's errors.
WatermarkSourceInfo inspect(const QString& input);

// What a caller may add to a render: the probe it already made (probed again when missing), and
// its place in a queue, which prefixes the start, route and reason log lines with "current/total ".
struct RenderOptions {
    std::optional<WatermarkSourceInfo> sourceInfo;
    std::optional<QueueProgress> queueProgress;
};

// Watermarks `input` and returns the output path. Events may arrive on any thread. A failed
// run leaves no output file behind; the source is never touched. Errors: the tool lookup's and
// the probe's, VideoProcessingError(exportFailed) for a logo that cannot be made or a failed
// render, the runner's ChildProcessError when ffmpeg cannot start.
QString render(const QString& input, const WatermarkSettings& settings, const RunEvents& events = {},
               const RenderOptions& options = {});

// What the hidden route wrote and what its output must match (the source's frames, and its
// sound in step at every place where two pieces meet).
struct HiddenSegmentOutput {
    QString url;
    WatermarkOutputValidator::Expected expected;
};

// The hidden route on its own: cuts the source at its key frames around the timeline's logo
// stretches, re-encodes those pieces with the logo, copies the others, and joins them with the
// source's sound into `outputURL`. Its work folder is removed on every way out. Throws the
// runner's errors, ConcatListError for a piece path that cannot be listed, and
// VideoProcessingError(exportFailed) when the timeline has no logo stretch or the source cannot
// be cut (the reason as its cause). The output is not checked here.
HiddenSegmentOutput renderHiddenSegmentPipeline(const QString& input, const QString& outputURL, const QString& logoURL,
                                                const WatermarkSettings& settings, const WatermarkSourceInfo& sourceInfo,
                                                const WatermarkPlan& plan, const ToolPaths& tools,
                                                const TextUpdate& stageUpdate, const TextUpdate& logUpdate,
                                                const ProgressUpdate& progress);

// The frame size as the viewer sees it: width and height swapped for a quarter-turned source.
WatermarkSourceInfo displayedSourceInfo(const WatermarkSourceInfo& sourceInfo);

// Tests: called right before the native route starts; throwing from it makes that route fail.
void setNativeRouteHookForTesting(std::function<void()> hook);

}  // namespace kivo::WatermarkRenderEngine
