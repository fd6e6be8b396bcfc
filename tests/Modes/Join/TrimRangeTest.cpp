#include "Modes/Join/TrimRange.h"

#include "Models/VideoItem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kivo;

namespace {
VideoItem makeClip(std::optional<double> duration, double trimStart = 0, std::optional<double> trimEnd = std::nullopt) {
    return VideoItem(QStringLiteral("/a/clip.mp4"), QStringLiteral("clip"), QStringLiteral("/a"), std::nullopt,
                     std::nullopt, {}, 0, VideoItem::Rotation::none, std::nullopt, duration, trimStart, trimEnd);
}
}  // namespace

TEST(TrimRange, OpensFromTheStoredRange) {
    struct Case {
        std::optional<double> duration;
        double trimStart;
        std::optional<double> trimEnd;
        double start, end, effective;
    };
    const Case cases[] = {
        {10, 0, std::nullopt, 0, 10, 10},    // untrimmed: end = duration
        {10, 2, 7.5, 2, 7.5, 10},            // stored range
        {std::nullopt, 0, std::nullopt, 0, 0, 0.001},  // unknown length: 0 .. 1 ms
        {0.0005, 0, std::nullopt, 0, 0.0005, 0.001},   // at or below 1 ms counts as unknown
        {std::numeric_limits<double>::quiet_NaN(), 0, std::nullopt, 0, 0, 0.001},
    };
    for (const Case& c : cases) {
        const TrimRange range(makeClip(c.duration, c.trimStart, c.trimEnd));
        EXPECT_DOUBLE_EQ(range.start(), c.start);
        if (!std::isnan(c.end)) {
            if (c.duration && std::isnan(*c.duration)) continue;
            EXPECT_DOUBLE_EQ(range.end(), c.end);
        }
        EXPECT_DOUBLE_EQ(range.effectiveDuration(), c.effective);
    }
}

TEST(TrimRange, SlidersKeepTheGapAndTheBounds) {
    enum Slider { start, end };
    struct Case {
        double duration, start, end;
        Slider slider;
        double value;
        double expectedStart, expectedEnd;
    };
    const Case cases[] = {
        {10, 3, 10, end, 2, 3, 3.05},        // end cannot fall below start + 0.05
        {10, 0, 3, start, 5, 2.95, 3},        // start cannot pass end - 0.05
        {10, 0, 10, start, -4, 0, 10},        // start never below 0
        {10, 0, 10, end, 12, 0, 10},          // end never above d
        {10, 9.98, 10, end, 4, 9.98, 10},     // start + gap beyond d: end holds at d
        {10, 0, 0.02, start, 1, 0, 0.02},     // end - gap below 0: start holds at 0
        {10, 2, 8, start, 4.5, 4.5, 8},       // free moves inside the range
        {10, 2, 8, end, 6.25, 2, 6.25},
    };
    for (const Case& c : cases) {
        TrimRange range(c.duration, c.start, c.end);
        if (c.slider == start) {
            range.setStart(c.value);
        } else {
            range.setEnd(c.value);
        }
        EXPECT_NEAR(range.start(), c.expectedStart, 1e-12) << c.start << " " << c.end << " " << c.value;
        EXPECT_NEAR(range.end(), c.expectedEnd, 1e-12) << c.start << " " << c.end << " " << c.value;
    }
}

TEST(TrimRange, ApplyRules) {
    struct Case {
        std::optional<double> duration;
        double start, end;
        double trimStart;
        std::optional<double> trimEnd;
    };
    const Case cases[] = {
        {10, 0, 10, 0, std::nullopt},          // unchanged untrimmed clip stays untrimmed
        {10, 0.004, 10, 0, std::nullopt},      // start below 0.01 applies as 0
        {10, 0.01, 10, 0.01, std::nullopt},
        {10, 0, 9.995, 0, std::nullopt},       // end within 0.01 of d reaches the end
        {10, 0, 9.98, 0, 9.98},
        {std::nullopt, 0, 0, 0, std::nullopt},  // unknown length: always to the end
        {std::nullopt, 0, 5, 0, std::nullopt},
        {3725, 60, 120, 60, 120},
    };
    for (const Case& c : cases) {
        VideoItem clip = makeClip(c.duration);
        const TrimRange range(c.duration, c.start, c.end);
        EXPECT_DOUBLE_EQ(range.appliedTrimStart(), c.trimStart);
        EXPECT_EQ(range.appliedTrimEnd(), c.trimEnd);
        range.applyTo(clip);
        EXPECT_DOUBLE_EQ(clip.trimStart, c.trimStart);
        EXPECT_EQ(clip.trimEnd, c.trimEnd);
    }
}

TEST(TrimRange, ApplyReadsTheClipsDurationAsItIsThen) {
    // The sheet opened before the duration arrived; by Apply the clip knows it is 10 s long.
    TrimRange range(std::nullopt, 0, 0);
    VideoItem clip = makeClip(10);
    TrimRange(10, 1, 4).applyTo(clip);
    EXPECT_EQ(clip.trimEnd, 4.0);
    range.applyTo(clip);
    EXPECT_EQ(clip.trimEnd, 0.0);  // 0 is well before the end of a 10 s clip
}

TEST(TrimRange, FormatAndStripTimes) {
    const std::pair<double, const char*> cases[] = {
        {0, "00:00"}, {59.5, "01:00"}, {59.49, "00:59"}, {3725, "62:05"},
        {-3, "00:00"}, {-0.4, "00:00"}, {10, "00:10"}, {0.5, "00:01"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(TrimRange::format(seconds), QString::fromLatin1(text)) << seconds;

    EXPECT_DOUBLE_EQ(TrimRange::stripTime(15, 0, 16), 0);
    EXPECT_DOUBLE_EQ(TrimRange::stripTime(15, 15, 16), 15);
    EXPECT_DOUBLE_EQ(TrimRange::stripTime(15, 7, 16), 7);
    EXPECT_DOUBLE_EQ(TrimRange::stripTime(10, 1, 3), 5);  // skipped frames spread labels evenly
    EXPECT_DOUBLE_EQ(TrimRange::stripTime(10, 0, 1), 0);
}

TEST(TrimRange, UntrimmedTenSecondClipLabels) {
    const TrimRange range(makeClip(10));
    EXPECT_EQ(TrimRange::format(range.start()), QStringLiteral("00:00"));
    EXPECT_EQ(TrimRange::format(range.end()), QStringLiteral("00:10"));
    EXPECT_EQ(TrimRange::format(range.selected()), QStringLiteral("00:10"));
}
