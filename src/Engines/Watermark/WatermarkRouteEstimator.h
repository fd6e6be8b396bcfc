#pragma once

// The cost model that picks how one video is watermarked: stream-copy most of it and encode only
// the logo stretches, or encode it whole in one pass.

#include "Engines/Encode/OptimizePlanner.h"
#include "Engines/Watermark/WatermarkSettings.h"

#include <optional>
#include <vector>

namespace kivo::WatermarkRouteEstimator {

// The encode speed assumed for the source's size and rate, frames per second.
double expectedHardwareEncodeFPS(const WatermarkSourceInfo& sourceInfo);

// Never fails and never answers reject.
WatermarkRouteEstimate estimate(const WatermarkSourceInfo& sourceInfo, const WatermarkPlan& plan,
                                const std::vector<HiddenTimelineSegment>& timeline, const WatermarkSettings& settings,
                                const std::optional<OptimizePlanner::Plan>& optimizePlan);

}  // namespace kivo::WatermarkRouteEstimator
