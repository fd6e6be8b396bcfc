#pragma once

// Runs one decoded frame through the effects active at its time and returns the processed
// frame.

#include "Platform/Render/RenderContext.h"

#include <memory>
#include <vector>

namespace kivo {

struct VideoFrameGraph {
    std::vector<std::shared_ptr<RenderEffect>> effects;

    // A new frame of the same size holding the processed picture; the input is never written.
    // Fails with the first error of a stage. Without active effects the result is a copy.
    Frame render(const Frame& frame, const MediaTime& time, RenderContext& context) const;

    // The same, for a caller that hands its frame over: when no one else shares the frame's
    // bytes, every stage draws into them in place and no new buffer is made (without active
    // effects the frame itself is returned).
    Frame renderConsuming(Frame frame, const MediaTime& time, RenderContext& context) const;

    // Whether every effect active at the time can draw straight onto a 4:2:0 picture.
    bool drawsOnPlanarFrames(const MediaTime& time) const;
    // Runs the active effects on the picture in place, in order (only when
    // drawsOnPlanarFrames(time)). Fails with the first error of a stage.
    void renderPlanar(PlanarFrame& picture, const MediaTime& time, RenderContext& context) const;

private:
    std::vector<RenderEffect*> activeEffects(const MediaTime& time) const;
    // The frame's trace line; false when no effect is active.
    static bool traceFrame(const std::vector<RenderEffect*>& active, const MediaTime& time, int width, int height);
    static QString stageName(const RenderEffect& effect, int stage, int count);
    Frame run(const Frame& input, Frame output, const MediaTime& time, RenderContext& context, bool inPlace) const;
};

}  // namespace kivo
