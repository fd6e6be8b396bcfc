// test-label: unit
#include "Engines/Watermark/WatermarkRouteEstimator.h"
#include "Engines/Watermark/WatermarkTimeline.h"

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// A 60 s h264 source at 1920 x 1080 that, left unchanged, can take the segment route, as
// WorkedExamples shows. Rotation, frame rate drift and sound keep their defaults, so a test that
// alters one field sees the effect of that field alone.
WatermarkSourceInfo hd(double fps = 30, double duration = 60) {
    WatermarkSourceInfo info;
    info.duration = duration;
    info.size = QSizeF(1920, 1080);
    info.fps = fps;
    info.videoCodecName = QStringLiteral("h264");
    return info;
}

// The fixed seed gives the same plan on every run. With hd() these settings choose the segment
// route, which makes them the baseline for the sources that must be turned away from it.
WatermarkSettings quickOneBurst() {
    WatermarkSettings settings;
    settings.mode = WatermarkMode::hidden;
    settings.hidden.occurrences = 1;
    settings.hidden.burstDuration = 1.8;
    settings.hidden.quickMode = true;
    settings.hidden.seed = 1;
    return settings;
}

// Derives the plan from the source's length and the timeline from that plan. Both steps read quick
// mode from the same settings, because the padding and the gap at which bursts merge depend on it;
// with different flags the estimator would get a timeline that does not belong to its plan.
WatermarkRouteEstimate estimateFor(const WatermarkSourceInfo& info, const WatermarkSettings& settings,
                                   const std::optional<OptimizePlanner::Plan>& optimizePlan = std::nullopt) {
    const WatermarkPlan plan = settings.hidden.buildPlan(info.duration, settings.hidden.quickMode);
    const auto timeline = WatermarkRenderEngine::buildHiddenTimeline(info.duration, plan, info, settings.hidden.quickMode);
    return WatermarkRouteEstimator::estimate(info, plan, timeline, settings, optimizePlan);
}

}  // namespace

TEST(WatermarkRouteEstimatorTest, HardwareSpeedBySizeAndRate) {
    EXPECT_EQ(WatermarkRouteEstimator::expectedHardwareEncodeFPS(hd(60)), 225);
    // A rate slightly above 30 fps still gets 300, not the 225 of a 60 fps source.
    EXPECT_EQ(WatermarkRouteEstimator::expectedHardwareEncodeFPS(hd(30.5)), 300);
    WatermarkSourceInfo uhd = hd();
    uhd.size = QSizeF(3840, 2160);
    EXPECT_EQ(WatermarkRouteEstimator::expectedHardwareEncodeFPS(uhd), 80);
}

TEST(WatermarkRouteEstimatorTest, WorkedExamples) {
    WatermarkSettings normal;
    normal.mode = WatermarkMode::hidden;
    normal.hidden.seed = 42;
    const WatermarkRouteEstimate stable = estimateFor(hd(), normal);
    EXPECT_EQ(stable.routeType, WatermarkHiddenRouteType::singlePassFullEncode);
    // Seed 42 places three 5 s bursts, and the first two lie close enough to merge. That leaves
    // copy, logo, copy, logo, copy: five stretches, while burstCount still reports the three
    // bursts of the plan.
    EXPECT_EQ(stable.segmentCount, 5);
    EXPECT_EQ(stable.processCount, 6);
    EXPECT_EQ(stable.burstCount, 3);
    // The two padded logo stretches: 19.398 s for the merged pair and 5.28 s for the last burst.
    EXPECT_NEAR(stable.totalWatermarkDuration, 24.678, 1e-3);
    EXPECT_NEAR(stable.estimatedSeconds, 7, 1e-9);
    EXPECT_NEAR(stable.estimatedRisk, 0.5717, 1e-4);
    EXPECT_EQ(stable.reason, QStringLiteral("single-pass favored for stability"));

    const WatermarkRouteEstimate fast = estimateFor(hd(), quickOneBurst());
    EXPECT_EQ(fast.routeType, WatermarkHiddenRouteType::fastSegmentCopy);
    EXPECT_EQ(fast.segmentCount, 3);
    // The 1.8 s burst plus 0.27 s of quick mode padding.
    EXPECT_NEAR(fast.totalWatermarkDuration, 2.07, 1e-9);
    EXPECT_NEAR(fast.estimatedSeconds, 2.9408, 1e-4);
    // This is 3/18 for the three stretches plus (2.07 / 60) * 0.35 for the share of the video that
    // carries the logo, the first two terms spelled out in ApprovedPlanWidensLimits.
    EXPECT_NEAR(fast.estimatedRisk, 0.1787, 1e-4);
    EXPECT_EQ(fast.reason, QStringLiteral("segment cost lower than single-pass"));
}

TEST(WatermarkRouteEstimatorTest, SourcesUnfitForSegmentCopy) {
    struct Case {
        const char* name;
        std::function<void(WatermarkSourceInfo&)> change;
        QString reason;
    };
    // Each change breaks one condition: a codec outside the accepted ones, a missing codec name
    // (reported as "unknown"), a quarter turn, a drift of 2, and a rate over the limit. The last
    // three share one reason text.
    const std::vector<Case> cases = {
        {"vp9", [](WatermarkSourceInfo& i) { i.videoCodecName = QStringLiteral("vp9"); },
         QStringLiteral("codec vp9 not ideal for segment route")},
        {"no codec", [](WatermarkSourceInfo& i) { i.videoCodecName.reset(); },
         QStringLiteral("codec unknown not ideal for segment route")},
        {"rotated", [](WatermarkSourceInfo& i) { i.rotation = 90; },
         QStringLiteral("timing or rotation not stable enough for segment route")},
        {"variable rate", [](WatermarkSourceInfo& i) { i.frameRateDrift = 2; },
         QStringLiteral("timing or rotation not stable enough for segment route")},
        {"above 60.5 fps", [](WatermarkSourceInfo& i) { i.fps = 120; },
         QStringLiteral("timing or rotation not stable enough for segment route")},
    };
    for (const Case& c : cases) {
        // A fresh source for each case, so that one change does not carry over into the next.
        WatermarkSourceInfo info = hd();
        c.change(info);
        const WatermarkRouteEstimate e = estimateFor(info, quickOneBurst());
        EXPECT_EQ(e.routeType, WatermarkHiddenRouteType::singlePassFullEncode) << c.name;
        EXPECT_EQ(e.reason, c.reason) << c.name;
    }
}

TEST(WatermarkRouteEstimatorTest, ApprovedPlanWidensLimits) {
    // Four bursts in seven stretches on a 30 min source: beyond the normal limits (seven stretches),
    // within the widened ones of an approving optimize plan.
    const WatermarkSourceInfo info = hd(30, 1800);
    const WatermarkPlan plan{9, 1800, {WatermarkSegment(100, 1.5, 0), WatermarkSegment(105, 1.5, 1),
                                       WatermarkSegment(900, 1.5, 2), WatermarkSegment(1500, 1.5, 3)}};
    const auto copy = HiddenTimelineKind::copy;
    const auto mark = HiddenTimelineKind::watermark;
    // Written by hand to keep the sums exact. The stretches cover 0 to 1800 s without a gap.
    // Bursts 0 and 1 share the stretch at 100 s, which carries the index of the first, so four
    // bursts give three logo stretches.
    const std::vector<HiddenTimelineSegment> timeline = {
        {0, 100, copy, {}},     {100, 7, mark, 0},      {107, 793, copy, {}},   {900, 2, mark, 2},
        {902, 598, copy, {}},   {1500, 2, mark, 3},     {1502, 298, copy, {}}};
    WatermarkSettings settings;
    settings.mode = WatermarkMode::hidden;
    OptimizePlanner::Plan skip;
    skip.shouldSkip = true;

    // The flag is set anew on every call, since the lambda shares one settings object; the order
    // of the calls below does not matter.
    const auto run = [&](bool flag, const std::optional<OptimizePlanner::Plan>& optimizePlan) {
        settings.hiddenSmartOptimizeEnabled = flag;
        return WatermarkRouteEstimator::estimate(info, plan, timeline, settings, optimizePlan);
    };
    const WatermarkRouteEstimate approved = run(true, skip);
    EXPECT_EQ(approved.routeType, WatermarkHiddenRouteType::fastSegmentCopy);
    EXPECT_EQ(approved.reason, QStringLiteral("planner approved fast route"));
    // Seven stretches over 18, then the logo share: 7 + 2 + 2 = 11 s of 1800 s.
    EXPECT_NEAR(approved.estimatedRisk, 7.0 / 18 + (11.0 / 1800) * 0.35 + 0.16, 1e-9);
    EXPECT_EQ(run(false, skip).reason, QStringLiteral("single-pass favored for stability"))
        << "the plan counts only with the mode's flag on";
    // The reverse case: the flag without a plan widens nothing either.
    EXPECT_EQ(run(true, std::nullopt).reason, QStringLiteral("single-pass favored for stability"));
}
