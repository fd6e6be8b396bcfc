/*
 * Picks frames one at a time. In each round selectDiverseFrames values every remaining candidate
 * with selectionValue against the times and face boxes chosen so far, moves the best one over and
 * starts again, so a candidate's value can fall from round to round. If the candidates run out
 * early, fillFromGeneralPool tops up the choice, and the result is then put in time order.
 */
#include "Engines/ContactSheets/FaceFindSelection.h"

#include <algorithm>
#include <cmath>

namespace kivo::FaceFindExporter {

namespace {

// Stable, so frames with equal scores keep their incoming order; the strict comparison in the pick
// loop then favours the earlier one.
void sortByScore(std::vector<RankedFrame>& frames) {
    std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
}

}  // namespace

SelectionGaps selectionGaps(double d) {
    // Each gap grows with the video but has a floor in seconds: 100 s gives 3, 7.5 and 6, while 20
    // s falls back to 1.5, 4 and 3.5.
    return {std::max(0.03 * d, 1.5), std::max(0.075 * d, 4.0), std::max(0.06 * d, 3.5)};
}

double selectionValue(const RankedFrame& candidate, const std::vector<double>& selectedTimes,
                      const std::vector<QRectF>& selectedFaceBoxes, double d) {
    const double t = candidate.time.seconds();
    // Each face after the first adds 4.5, up to 18 at five faces.
    double value = candidate.faceCount < 2 ? 0 : std::min(4.5 * (candidate.faceCount - 1), 18.0);
    value += candidate.score;
    if (d > 0) {
        // A mild preference for the middle and for the points at 16% and 84%: the exact middle
        // earns about 5.1, the 16% point about 3.7 and the very start about 2.7.
        const double p = t / d;
        const double position =
            3.5 * (1 - 1.5 * std::abs(p - 0.5)) + 2.0 * (1 - 0.6 * std::min(std::abs(p - 0.16), std::abs(p - 0.84)));
        value += std::isnan(position) || position < 0 ? 0 : position;
    }
    // Best at a luma of 0.58 and worth nothing from about 0.36 away.
    value += std::max(2.5 - 7 * std::abs(candidate.luma - 0.58), 0.0);

    // The texture and centre steps match those in scoreDetection, so they count a second time for
    // frames scored there.
    const double tex = candidate.texture;
    value += !(tex > 0) ? -18 : tex < 0.04 ? -32 : tex < 0.06 ? -18 : std::min((tex - 0.06) * 120, 20.0);
    const double cen = candidate.center;
    value += !(cen > 0) ? -10 : cen < 0.08 ? -14 : cen < 0.14 ? -6 : std::min((cen - 0.14) * 85, 10.0);

    const SelectionGaps gaps = selectionGaps(d);
    // Penalties add up over all picked frames. In a 100 s video a frame 2 s from a pick loses 100,
    // and one 5 s away loses 42 * 2.5 / 7.5 = 14. This only lowers the value and never excludes a
    // frame.
    for (double s : selectedTimes) {
        const double delta = std::abs(t - s);
        if (delta < gaps.nearGap) {
            value -= 100;
        } else if (delta < gaps.softGap) {
            value -= 42 * (gaps.softGap - delta) / gaps.softGap;
        }
    }

    if (candidate.primaryFaceRect && !selectedFaceBoxes.empty()) {
        const QRectF& box = *candidate.primaryFaceRect;
        const double w = box.width(), h = box.height();
        for (const QRectF& other : selectedFaceBoxes) {
            const double ws = other.width(), hs = other.height();
            double penalty = 7 * (std::abs(w - ws) + std::abs(h - hs)) / std::max(w + h, 1.0);
            // Overlapping or touching boxes.
            if (box.left() <= other.right() && other.left() <= box.right() && box.top() <= other.bottom() &&
                other.top() <= box.bottom()) {
                penalty += 28;
            }
            const QPointF c = box.center() - other.center();
            const double distance = std::hypot(c.x(), c.y());
            // 8 when the centres coincide, fading to 0 at 0.8 of the longest side: with a longest
            // side of 200, centres 80 pixels apart cost 4.
            penalty += std::max(8 - 10 * distance / std::max({w, h, ws, hs, 1.0}), 0.0);
            value -= penalty;
        }
    }
    return value;
}

std::vector<RankedFrame> fillFromGeneralPool(std::vector<RankedFrame> pool, const std::vector<RankedFrame>& selected,
                                             int targetCount, double duration) {
    const int need = targetCount - static_cast<int>(selected.size());
    std::vector<RankedFrame> added;
    if (need <= 0) return added;
    sortByScore(pool);
    const double gap = selectionGaps(duration).generalPoolGap;
    // The pool was passed by value, so its pictures can be moved out.
    for (RankedFrame& frame : pool) {
        if (static_cast<int>(added.size()) >= need) break;
        const double t = frame.time.seconds();
        const bool tooClose = std::any_of(selected.begin(), selected.end(),
                                          [&](const RankedFrame& s) { return std::abs(t - s.time.seconds()) < gap; });
        if (!tooClose) added.push_back(std::move(frame));
    }
    return added;
}

std::vector<RankedFrame> selectDiverseFrames(const std::vector<RankedFrame>& candidates, int targetCount,
                                             double duration,
                                             const std::function<std::vector<RankedFrame>()>& generalPool) {
    if (candidates.empty()) return {};
    std::vector<RankedFrame> pool = candidates;
    sortByScore(pool);
    std::vector<RankedFrame> selected;
    std::vector<double> times;
    std::vector<QRectF> boxes;
    while (targetCount > 0 && static_cast<int>(selected.size()) < targetCount && !pool.empty()) {
        // If every value is NaN, the pick stays at index 0, the highest-scored frame left. Each
        // round therefore removes one frame and the loop ends.
        std::size_t pick = 0;
        double best = NAN;
        for (std::size_t i = 0; i < pool.size(); ++i) {
            const double value = selectionValue(pool[i], times, boxes, duration);
            if (std::isnan(value)) continue;
            if (std::isnan(best) || value > best) best = value, pick = i;
        }
        RankedFrame chosen = std::move(pool[pick]);
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(pick));
        // Time and box are read before the frame is moved away; the next round compares against
        // them.
        times.push_back(chosen.time.seconds());
        if (chosen.primaryFaceRect) boxes.push_back(*chosen.primaryFaceRect);
        selected.push_back(std::move(chosen));
    }
    if (static_cast<int>(selected.size()) < targetCount && generalPool) {
        std::vector<RankedFrame> added = fillFromGeneralPool(generalPool(), selected, targetCount, duration);
        for (RankedFrame& frame : added) selected.push_back(std::move(frame));
    }
    std::stable_sort(selected.begin(), selected.end(),
                     [](const auto& a, const auto& b) { return a.time.seconds() < b.time.seconds(); });
    // Also covers a negative target, where the empty selection is resized to 0.
    if (static_cast<int>(selected.size()) > targetCount) selected.resize(static_cast<std::size_t>(std::max(0, targetCount)));
    return selected;
}

}  // namespace kivo::FaceFindExporter
