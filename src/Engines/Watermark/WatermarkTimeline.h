#pragma once

// The hidden timeline: the video cut into stretches that are stream-copied and stretches that
// carry the logo (bursts merged when close, padded by a few frames), and the ffmpeg enable
// expression of a burst plan.

#include "Engines/Watermark/WatermarkSettings.h"

#include <optional>
#include <vector>

namespace kivo::WatermarkRenderEngine {

// Bursts closer than 10 s (8 s in quick mode) become one, clipped at `duration`.
std::vector<WatermarkSegment> mergeHiddenBursts(std::vector<WatermarkSegment> bursts, double duration, bool quickMode);

// Copy and watermark stretches in time order, without overlaps, each longer than 0.01 s; empty
// for a duration not above 0.
std::vector<HiddenTimelineSegment> buildHiddenTimeline(double duration, const WatermarkPlan& plan,
                                                       const WatermarkSourceInfo& sourceInfo, bool quickMode);

// "between(t,S,E)+..." over the plan's own bursts (unmerged, unpadded); none without bursts.
std::optional<QString> hiddenEnableExpression(const WatermarkPlan& plan);

}  // namespace kivo::WatermarkRenderEngine
