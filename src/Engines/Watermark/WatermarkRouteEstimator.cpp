/*
 * Prices two ways of watermarking one video, in seconds and in a risk between 0 and 1, and picks
 * one. The timeline gives the seconds to copy and the seconds to encode, and the assumed encode
 * speed turns frames into time. Checks then run in a fixed order: codec, timing and rotation, size
 * limits, time. The first one that fails answers with the single pass and its reason, so the
 * segment route is chosen only after all have passed.
 */
#include "Engines/Watermark/WatermarkRouteEstimator.h"

#include <algorithm>

namespace kivo::WatermarkRouteEstimator {

// Speed falls in steps at 1280x720, 1920x1080 and 2560x1440 pixels, and above 30.5 fps it is three
// quarters of the slower-rate figure. A 1920x1080 source at 60 fps gets 225.
double expectedHardwareEncodeFPS(const WatermarkSourceInfo& sourceInfo) {
    const double pixels = std::max(sourceInfo.size.width() * sourceInfo.size.height(), 1.0);
    const bool highRate = sourceInfo.fps > 30.5;
    if (pixels <= 921600) return highRate ? 337.5 : 450;
    if (pixels <= 2073600) return highRate ? 225 : 300;
    if (pixels <= 3686400) return highRate ? 135 : 180;
    return highRate ? 60 : 80;
}

WatermarkRouteEstimate estimate(const WatermarkSourceInfo& sourceInfo, const WatermarkPlan& plan,
                                const std::vector<HiddenTimelineSegment>& timeline, const WatermarkSettings& settings,
                                const std::optional<OptimizePlanner::Plan>& optimizePlan) {
    WatermarkRouteEstimate e;
    const QString codec = sourceInfo.videoCodecName ? sourceInfo.videoCodecName->toLower() : QStringLiteral("unknown");
    const auto n = static_cast<std::int64_t>(timeline.size());
    const double nd = static_cast<double>(n);
    double copyDuration = 0;
    double wm = 0;
    for (const HiddenTimelineSegment& segment : timeline) {
        (segment.kind == HiddenTimelineKind::watermark ? wm : copyDuration) += segment.duration;
    }
    // An unknown rate of 0 also counts as 30 here, so the frame totals stay usable.
    const double rate = sourceInfo.fps <= 30 ? 30 : sourceInfo.fps;
    const double dur = std::max(sourceInfo.duration, 0.001);

    e.segmentCount = n;
    e.processCount = n + 1;
    e.burstCount = static_cast<std::int64_t>(plan.segments.size());
    e.totalWatermarkDuration = wm;
    e.expectedCopyDuration = 0.003 * copyDuration;
    e.expectedHardwareFPS = expectedHardwareEncodeFPS(sourceInfo);
    e.totalFrames = rate * dur;
    e.expectedEncodeDuration = (wm * rate) / e.expectedHardwareFPS;
    e.expectedConcatOverhead = n > 1 ? 0.12 * nd + 0.8 : 0;

    const double single = e.totalFrames / e.expectedHardwareFPS + 1;
    const double penalty = n > 10 ? 2.6 : n > 6 ? 1.1 : 0;
    const double baseRisk = std::clamp(nd / 18 + (wm / std::max(sourceInfo.duration, 1.0)) * 0.35, 0.0, 1.0);
    const bool flag = settings.mode == WatermarkMode::full ? settings.fullSmartOptimizeEnabled
                                                            : settings.hiddenSmartOptimizeEnabled;
    // A plan counts only when the current mode's own optimize switch is on.
    const bool approved = flag && optimizePlan && optimizePlan->shouldSkip;
    // Despite the name, this is added to the risk.
    const double bonus = approved ? 0.16 : 0;

    // Fills in the shared estimate, whose cost figures are already set, and returns a copy.
    const auto singlePass = [&](double risk, const QString& reason) {
        e.routeType = WatermarkHiddenRouteType::singlePassFullEncode;
        e.estimatedSeconds = single;
        e.estimatedRisk = std::min(risk, 1.0);
        e.reason = reason;
        return e;
    };
    if (codec != QLatin1String("h264") && codec != QLatin1String("hevc")) {
        return singlePass(baseRisk + 0.15, QStringLiteral("codec ") + codec + QStringLiteral(" not ideal for segment route"));
    }
    // The negated comparison also turns away a rate that is not a number.
    if (!sourceInfo.isRotationClean() || !sourceInfo.isLikelyCFR() || !(sourceInfo.fps > 0) || sourceInfo.fps > 60.5) {
        return singlePass(baseRisk + 0.15, QStringLiteral("timing or rotation not stable enough for segment route"));
    }
    // For 600 s of 1080p at 30 fps in 3 pieces with 4 s of logo: 1.16 joining, 1.79 copying, 1.4
    // starting processes and 0.4 encoding make about 4.75 s, against 61 s for the single pass.
    const double segmentTime =
        penalty + (e.expectedConcatOverhead + (e.expectedCopyDuration + ((nd + 1) * 0.35 + e.expectedEncodeDuration)));
    const double threshold = single * (approved ? 0.92 : 0.75);
    const bool withinLimits = approved ? (e.burstCount < 5 && wm <= 12 && n < 8) : (e.burstCount < 4 && wm <= 8 && n < 6);
    const bool timeMet = segmentTime <= threshold || dur > 1200;
    if (!withinLimits || !timeMet) return singlePass(baseRisk + 0.15, QStringLiteral("single-pass favored for stability"));
    // The looser 0.92 threshold or a length over 1200 s can let a slower estimate through to here;
    // the segment route still has to take under 75% of the single pass.
    if (single * 0.75 <= segmentTime) {
        return singlePass(baseRisk + bonus + 0.15, QStringLiteral("segment estimate not enough faster than single-pass"));
    }
    e.routeType = WatermarkHiddenRouteType::fastSegmentCopy;
    e.estimatedSeconds = segmentTime;
    e.estimatedRisk = std::clamp(baseRisk + bonus, 0.05, 1.0);
    e.reason = approved ? QStringLiteral("planner approved fast route") : QStringLiteral("segment cost lower than single-pass");
    return e;
}

}  // namespace kivo::WatermarkRouteEstimator
