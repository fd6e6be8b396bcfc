#pragma once

// Renders one video file natively, without ffmpeg: decodes the job's input, runs every frame
// through the effects, encodes the frames into an MP4 and carries the audio over re-encoded to
// AAC when the job asks for it. With no effects (and no forced transcode) the file is copied
// through a pass-through export instead.
//
// Frames are shown upright as the source displays them (its rotation applied before the
// effects), so effects place things in the coordinates the viewer sees. Any failure, and a
// cancellation of the calling task, removes the partial output.

#include "Platform/Render/RenderContext.h"
#include "Engines/Render/RenderJob.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace kivo::VideoRenderPipeline {

using Effects = std::vector<std::shared_ptr<RenderEffect>>;

// Returns the job's output path once the file is complete. Fails with
// NativeRenderError::missingInput for a source without video, NativeRenderError::exportFailed
// for a failure of the render, or the decoder's load error; CancellationError when the calling
// task is cancelled. `progress` and `logUpdate` are called from several threads.
QString render(const RenderJob& job, const Effects& effects, const std::function<void(double)>& progress,
               const std::function<void(const QString&)>& logUpdate = {}, bool forceTranscode = false);

// Tests: called before each video append with the frame's index; returning true makes the
// writer refuse that append. An empty function removes the hook.
void setAppendRefusalForTesting(std::function<bool(int frameIndex)> refuse);
// Tests: called on a sound feed's thread before each of its appends (Task::isCancelled() there
// tells that the render stopped the feed). An empty function removes the hook.
void setSoundAppendHookForTesting(std::function<void()> hook);

}  // namespace kivo::VideoRenderPipeline
