#pragma once

// Choosing the face sheet's frames: a greedy pick that prefers high scores but spreads the choice
// over the timeline and away from faces already shown in the same place or size, topped up from
// a general pool of plain frames when the candidates are fewer than the cells.

#include "Engines/ContactSheets/FaceFindScoring.h"

#include <functional>
#include <vector>

namespace kivo::FaceFindExporter {

struct SelectionGaps {
    double nearGap;
    double softGap;
    double generalPoolGap;
};
SelectionGaps selectionGaps(double duration);

// The value of a candidate against what has been picked so far.
double selectionValue(const RankedFrame& candidate, const std::vector<double>& selectedTimes,
                      const std::vector<QRectF>& selectedFaceBoxes, double duration);

// The general-pool frames to add: best first, skipping frames closer than the general-pool gap
// to any frame selected before this step.
std::vector<RankedFrame> fillFromGeneralPool(std::vector<RankedFrame> pool, const std::vector<RankedFrame>& selected,
                                             int targetCount, double duration);

// At most targetCount frames in time order. `generalPool` is asked for plain frames only when the
// candidates are fewer than the target (never for an empty candidate list).
std::vector<RankedFrame> selectDiverseFrames(const std::vector<RankedFrame>& candidates, int targetCount,
                                             double duration,
                                             const std::function<std::vector<RankedFrame>()>& generalPool);

}  // namespace kivo::FaceFindExporter
