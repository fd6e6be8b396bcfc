/*
 * Turns a plan's bursts into an ordered timeline of copied and logo stretches, and into the ffmpeg
 * expression that switches the logo on. For the timeline, close bursts are merged first, then
 * padded by an amount that depends on the frame rate, and the gaps become copies. The expression
 * uses the plan's own bursts, neither merged nor padded.
 */
#include "Engines/Watermark/WatermarkTimeline.h"

#include "Platform/Foundation/Numbers.h"

#include <QStringList>

#include <algorithm>

namespace kivo::WatermarkRenderEngine {

namespace {

struct Pads {
    double lead;
    double tail;
};

// A few frames before and after each burst, so the cut key frames sit outside the logo.
Pads padsFor(double fps, bool quick) {
    // The negated test also catches a NaN rate.
    if (!(fps > 0) || fps > 30.5) return quick ? Pads{0.08, 0.10} : Pads{0.12, 0.16};
    if (fps <= 1) return quick ? Pads{0.12, 0.18} : Pads{0.25, 0.35};
    // True below 25 fps, where the pads count frames up to a cap: 24 fps gives 3/24 = 0.125 s and
    // 4/24 = 0.167 s, while 10 fps hits the caps of 0.25 and 0.35.
    if (1.0 / fps > 0.04) {
        return quick ? Pads{std::min(2 / fps, 0.12), std::min(2.5 / fps, 0.18)}
                     : Pads{std::min(3 / fps, 0.25), std::min(4 / fps, 0.35)};
    }
    return quick ? Pads{0.08, 0.10} : Pads{0.12, 0.16};
}

}  // namespace

std::vector<WatermarkSegment> mergeHiddenBursts(std::vector<WatermarkSegment> bursts, double duration, bool quickMode) {
    if (bursts.empty()) return {};
    std::stable_sort(bursts.begin(), bursts.end(),
                     [](const WatermarkSegment& a, const WatermarkSegment& b) { return a.start < b.start; });
    // Seconds between bursts: a gap of 9 merges normally but stays apart in quick mode.
    const double threshold = quickMode ? 8 : 10;
    std::vector<WatermarkSegment> merged;
    WatermarkSegment current = bursts.front();
    for (std::size_t i = 1; i < bursts.size(); ++i) {
        const WatermarkSegment& next = bursts[i];
        if (next.start - (current.start + current.duration) < threshold) {
            // Keeps the first burst's start and zone, under a new id. Bursts at 10-15 and 22-27
            // become one at 10-27.
            current = WatermarkSegment(current.start,
                                       std::min(next.start + next.duration - current.start, duration - current.start),
                                       current.zoneIndex);
        } else {
            merged.push_back(current);
            current = next;
        }
    }
    merged.push_back(current);
    return merged;
}

std::vector<HiddenTimelineSegment> buildHiddenTimeline(double duration, const WatermarkPlan& plan,
                                                       const WatermarkSourceInfo& sourceInfo, bool quickMode) {
    const double x = duration;
    if (!(x > 0)) return {};
    const auto bursts = mergeHiddenBursts(plan.segments, x, quickMode);
    if (bursts.empty()) return {HiddenTimelineSegment{0, x, HiddenTimelineKind::copy, std::nullopt}};

    const Pads pads = padsFor(sourceInfo.fps, quickMode);
    std::vector<HiddenTimelineSegment> timeline;
    double cursor = 0;
    for (const WatermarkSegment& burst : bursts) {
        double w = burst.start - pads.lead;
        if (!(w > 0)) w = 0;
        w = std::min(w, x);
        // With a 60 s video at 30 fps, a burst at 10-15 gives a copy to 9.88, a logo stretch to
        // 15.16 and a copy to 60.
        const double v = std::min(std::max(pads.tail + (burst.start + burst.duration), w), x);
        if (cursor < w) timeline.push_back({cursor, w - cursor, HiddenTimelineKind::copy, std::nullopt});
        if (w < v) timeline.push_back({w, v - w, HiddenTimelineKind::watermark, burst.zoneIndex});
        cursor = std::max(cursor, v);
    }
    if (cursor < x) timeline.push_back({cursor, x - cursor, HiddenTimelineKind::copy, std::nullopt});
    // Drops slivers of 0.01 s or less, which can leave the timeline empty.
    std::erase_if(timeline, [](const HiddenTimelineSegment& segment) { return !(segment.duration > 0.01); });
    return timeline;
}

std::optional<QString> hiddenEnableExpression(const WatermarkPlan& plan) {
    if (plan.segments.empty()) return std::nullopt;
    QStringList terms;
    for (const WatermarkSegment& burst : plan.segments) {
        // Each term is 1 inside its burst and 0 outside, so the sum is non-zero whenever one of
        // them is on.
        terms << QStringLiteral("between(t,") + Numbers::fixed(burst.start, 3) + QLatin1Char(',') +
                     Numbers::fixed(burst.start + burst.duration, 3) + QLatin1Char(')');
    }
    return terms.join(QLatin1Char('+'));
}

}  // namespace kivo::WatermarkRenderEngine
