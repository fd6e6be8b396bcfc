// test-label: unit
#include "Engines/Watermark/WatermarkSettings.h"

#include "Platform/Foundation/VideoErrors.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kivo;

namespace {

// Checks starts to four decimals and one common length for all bursts. The size check is fatal
// because the loop indexes both lists, but it ends only this helper; the calling test goes on.
void expectStarts(const WatermarkPlan& plan, const std::vector<double>& starts, double length) {
    ASSERT_EQ(plan.segments.size(), starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        EXPECT_NEAR(plan.segments[i].start, starts[i], 1e-4) << "burst " << i;
        EXPECT_NEAR(plan.segments[i].duration, length, 1e-9) << "burst " << i;
    }
}

}  // namespace

TEST(WatermarkSettingsTest, NamesParseOnlyFromRawValues) {
    EXPECT_EQ(watermarkPlacementFromRawValue(u"topLeft"), WatermarkPlacement::topLeft);
    // Titles are for display and do not parse, nor does a raw value with different capitals.
    EXPECT_EQ(watermarkPlacementFromRawValue(u"Top Left"), std::nullopt);
    EXPECT_EQ(watermarkModeFromRawValue(u"Hidden"), std::nullopt);
    // A title need not follow the raw name: centerLeft reads "Middle Left", while center reads
    // "Center".
    EXPECT_EQ(title(WatermarkPlacement::centerLeft), QStringLiteral("Middle Left"));
    EXPECT_EQ(title(WatermarkPlacement::center), QStringLiteral("Center"));
    EXPECT_EQ(allWatermarkPlacements().size(), 9u);
    // The round trip would catch two placements sharing a raw value, or one whose raw value the
    // parser does not know.
    for (const WatermarkPlacement placement : allWatermarkPlacements()) {
        EXPECT_EQ(watermarkPlacementFromRawValue(rawValue(placement)), placement);
    }
    EXPECT_EQ(title(WatermarkHiddenRouteType::singlePassFullEncode), QStringLiteral("Single-Pass Hardware Encode"));
}

TEST(WatermarkSettingsTest, DerivedSourceFacts) {
    struct Case {
        std::optional<double> rotation;
        bool clean;
    };
    // Multiples of 180 degrees in either direction are clean, and so is a source without a
    // rotation; 540 is three half turns. Quarter turns are not.
    for (const Case& c : std::vector<Case>{{std::nullopt, true}, {-180, true}, {540, true}, {90, false}, {270, false}}) {
        WatermarkSourceInfo info;
        info.rotation = c.rotation;
        EXPECT_EQ(info.isRotationClean(), c.clean) << c.rotation.value_or(0);
    }
    WatermarkSourceInfo info;
    info.fps = 25;
    EXPECT_TRUE(info.isLikelyCFR());
    info.frameRateDrift = 0.59;
    EXPECT_TRUE(info.isLikelyCFR());
    // The limit is exclusive: a drift of 0.59 still counts as constant, 0.6 does not.
    info.frameRateDrift = 0.6;
    EXPECT_FALSE(info.isLikelyCFR());
    // The drift is cleared as well, so the unknown frame rate alone must give the answer.
    info.fps = 0;
    info.frameRateDrift.reset();
    EXPECT_FALSE(info.isLikelyCFR());
    // A codec name is enough for hasAudio(); the separate track flag is not set here.
    info.audioCodecName = QStringLiteral("aac");
    EXPECT_TRUE(info.hasAudio());
}

TEST(WatermarkSettingsTest, SummaryTextAndSegmentIdentity) {
    EXPECT_EQ(WatermarkPlan{}.summaryText(), QStringLiteral("No hidden bursts"));
    const WatermarkPlan plan{1, 60, {WatermarkSegment(10, 2, 0), WatermarkSegment(40, 2, 1)}};
    // Bursts are numbered from 1 in the text although zone indexes start at 0, and each end is the
    // start plus the length.
    EXPECT_EQ(plan.summaryText(), QStringLiteral("burst 1: 10.0s - 12.0s \u2022 burst 2: 40.0s - 42.0s"));
    // Segments built from equal values still differ, because each gets its own id. Compare starts
    // and lengths, not whole segments, when checking that two plans match.
    EXPECT_NE(WatermarkSegment(1, 2, 0), WatermarkSegment(1, 2, 0));
}

// Known results for fixed seeds. Any change to the random generator, to the order in which values
// are drawn or to the zones moves these starts, and with them the bursts of every stored seed.
TEST(WatermarkBurstPlannerTest, SeededPlansMatchKnownVectors) {
    WatermarkHiddenSettings settings;  // 3 bursts of 5 s
    const WatermarkPlan plan = settings.buildPlan(60, false, 42);
    EXPECT_EQ(plan.seed, 42u);
    EXPECT_EQ(plan.duration, 60);
    expectStarts(plan, {9.7089, 23.8270, 45.5089}, 5);
    for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(plan.segments[static_cast<std::size_t>(i)].zoneIndex, i);

    // Zero is a seed like any other and does not mean "choose one".
    const WatermarkPlan zero = settings.buildPlan(60, false, 0);
    EXPECT_EQ(zero.seed, 0u);
    expectStarts(zero, {6.3605, 22.3855, 52.9855}, 5);

    WatermarkHiddenSettings six;
    six.occurrences = 6;
    // Six bursts of 5 s do not fit into 10 s, so each is shortened to 1 s.
    expectStarts(six.buildPlan(10, false, 3), {0.4578, 2.0205, 3.4808, 5.0166, 6.8463, 8.3044}, 1);

    // Too short for a 1 s burst between the margins in normal mode; pulled back and overlapping in quick mode.
    EXPECT_TRUE(settings.buildPlan(1.5, false, 1).segments.empty());
    // The last two starts are both held at 0.3 s, so a 1 s burst ends at 1.3 s, 0.2 s before the
    // end of the clip.
    expectStarts(settings.buildPlan(1.5, true, 1), {0.2567, 0.3, 0.3}, 1);
    const WatermarkPlan tiny = settings.buildPlan(0.5, false, 1);
    EXPECT_TRUE(tiny.segments.empty());
    // A plan without bursts still reports the length it was made for.
    EXPECT_EQ(tiny.duration, 0.5);
}

TEST(WatermarkBurstPlannerTest, BurstCountIsClampedPerMode) {
    struct Case {
        std::int64_t occurrences;
        bool quick;
        std::size_t bursts;
    };
    // Normal mode allows 1 to 6 bursts and quick mode at most 3. The 600 s length leaves room for
    // all of them, so only the clamp can change the count.
    for (const Case& c : std::vector<Case>{{0, false, 1}, {-4, false, 1}, {10, false, 6}, {5, true, 3}}) {
        WatermarkHiddenSettings settings;
        settings.occurrences = c.occurrences;
        EXPECT_EQ(settings.buildPlan(600, c.quick, 7).segments.size(), c.bursts) << c.occurrences << " quick " << c.quick;
    }
}

// The seed comes from the override if there is one, then from the stored settings, and otherwise
// it is derived. Derived seeds repeat within a run, so two plans for the same length agree in seed
// and starts but not in ids.
TEST(WatermarkBurstPlannerTest, SeedChoice) {
    WatermarkHiddenSettings settings;
    const WatermarkPlan first = settings.buildPlan(60);
    const WatermarkPlan second = settings.buildPlan(60);
    EXPECT_EQ(first.seed, second.seed) << "derived seeds are stable within a run";
    ASSERT_EQ(first.segments.size(), second.segments.size());
    EXPECT_EQ(first.segments[0].start, second.segments[0].start);
    EXPECT_NE(first.segments[0].id, second.segments[0].id);

    settings.seed = 42;
    EXPECT_EQ(settings.buildPlan(60).seed, 42u);
    EXPECT_EQ(settings.buildPlan(60, false, 7).seed, 7u) << "an override wins over the stored seed";
}

TEST(WatermarkBurstPlannerTest, QuickPresetFitsTheDuration) {
    struct Case {
        double duration;
        std::int64_t occurrences;
        double burst;
    };
    // Longer videos get more and longer bursts: one of 1.8 s just below 30 s, two of 2.6 s at 60
    // s, and three from 90 s on, where only the length still grows. At 4 s the burst shrinks to 1
    // s.
    for (const Case& c : std::vector<Case>{{29.9, 1, 1.8}, {4, 1, 1}, {60, 2, 2.6}, {90, 3, 3.4}, {200, 3, 4.2}, {420, 3, 4.8}}) {
        WatermarkHiddenSettings settings;
        settings.seed = 5;
        settings.applyQuickPreset(c.duration);
        EXPECT_TRUE(settings.quickMode);
        EXPECT_EQ(settings.occurrences, c.occurrences) << c.duration;
        EXPECT_NEAR(settings.burstDuration, c.burst, 1e-12) << c.duration;
        // The preset replaces count and length but leaves the stored seed alone.
        EXPECT_EQ(settings.seed, 5u);
    }
}

// The fallback for clips where buildPlan finds no room, such as 1.5 s in normal mode, so that they
// still carry the logo once.
TEST(WatermarkBurstPlannerTest, ShortClipStillGetsOneBurst) {
    struct Case {
        double duration;
        bool quick;
        double start;
        double length;
    };
    // 1.5 s leaves 0.8 s between the 0.35 s paddings (the plan needs 1 s); 0.6 s leaves nothing
    // between them, so the burst covers the clip.
    for (const Case& c : std::vector<Case>{{1.5, false, 0.35, 0.8}, {0.6, false, 0, 0.6}, {0.3, true, 0, 0.3}}) {
        WatermarkHiddenSettings settings;
        const auto burst = settings.shortClipBurst(c.duration, c.quick);
        ASSERT_TRUE(burst.has_value()) << c.duration;
        EXPECT_NEAR(burst->start, c.start, 1e-12) << c.duration;
        EXPECT_NEAR(burst->duration, c.length, 1e-12) << c.duration;
    }
    // A clip of no length has nothing to cover, so there is no burst.
    EXPECT_FALSE(WatermarkHiddenSettings().shortClipBurst(0).has_value());
}

TEST(WatermarkSettingsTest, NonFiniteScaleOrMarginIsRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The constructor throws for a scale or margin that is not finite, whichever of the three it
    // is.
    EXPECT_THROW(WatermarkAppearance(WatermarkPlacement::center, 1, nan), VideoProcessingError);
    EXPECT_THROW(WatermarkAppearance(WatermarkPlacement::center, 1, 40, inf), VideoProcessingError);
    EXPECT_THROW(WatermarkAppearance(WatermarkPlacement::center, 1, 40, 5, -inf), VideoProcessingError);
    EXPECT_EQ(WatermarkAppearance(WatermarkPlacement::topCenter), WatermarkAppearance());

    WatermarkSettings settings;
    EXPECT_EQ(settings.invalidReason(), std::nullopt);
    // Assigning a field directly bypasses the constructor's check, so invalidReason() has to find
    // the bad value afterwards and name it.
    settings.appearance.marginYPercent = nan;
    EXPECT_EQ(settings.invalidReason(), QStringLiteral("the vertical margin is not a finite number"));
}
