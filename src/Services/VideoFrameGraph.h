#pragma once

// Runs one decoded frame through the effects active at its time and returns the processed
// frame.

#include "Services/MetalRenderContext.h"

#include <memory>
#include <vector>

namespace kivo {

struct VideoFrameGraph {
    std::vector<std::shared_ptr<RenderEffect>> effects;

    // A new frame of the same size holding the processed picture; the input is never written.
    // Fails with the first error of a stage. Without active effects the result is a copy.
    Frame render(const Frame& pixelBuffer, const MediaTime& time, MetalRenderContext& context) const;

    // The same, for a caller that hands its frame over: when no one else shares the frame's
    // bytes, every stage draws into them in place and no new buffer is made (without active
    // effects the frame itself is returned).
    Frame renderConsuming(Frame pixelBuffer, const MediaTime& time, MetalRenderContext& context) const;

private:
    Frame run(const Frame& input, Frame output, const MediaTime& time, MetalRenderContext& context, bool inPlace) const;
};

}  // namespace kivo
