/*
 * Pins down the arithmetic of a media time held as a count of ticks over a timescale, with
 * infinities and an invalid state beside the ordinary numbers. Values are built directly or from
 * seconds, then checked for rounding, order across timescales, sums and rescaling. Ranges build on
 * the same times, as a start and a duration with the end left out.
 */
#include "Platform/Media/MediaTime.h"

#include <gtest/gtest.h>

#include <cmath>

using kivo::MediaTime;
using kivo::MediaTimeRange;

TEST(MediaTimeTest, FromSecondsRoundsToNearestTickAtTimescale600) {
    struct Case {
        double seconds;
        std::int64_t value;
    };
    // The small values sit on either side of half a tick: 0.0008 * 600 = 0.48 rounds to 0, while
    // 0.00084 * 600 = 0.504 rounds to 1.
    const Case cases[] = {{0.2, 120}, {2.5, 1500}, {0.0008, 0}, {0.00084, 1}, {-0.00084, -1}, {9.999, 5999}, {10.0, 6000}};
    for (const Case& c : cases) {
        const MediaTime t = MediaTime::fromSeconds(c.seconds);
        EXPECT_EQ(t.value, c.value) << c.seconds;
        EXPECT_EQ(t.timescale, 600);
        EXPECT_TRUE(t.isNumeric());
    }
    EXPECT_FALSE(MediaTime::fromSeconds(std::nan("")).isValid());
    EXPECT_EQ(MediaTime::fromSeconds(INFINITY).kind, MediaTime::Kind::positiveInfinity);
    // Finite, but 6e32 ticks do not fit in 64 bits, so the result becomes infinity instead of
    // wrapping round.
    EXPECT_EQ(MediaTime::fromSeconds(1e30).kind, MediaTime::Kind::positiveInfinity);
    EXPECT_EQ(MediaTime::fromSeconds(-INFINITY).kind, MediaTime::Kind::negativeInfinity);
}

TEST(MediaTimeTest, ComparesExactlyAcrossTimescales) {
    EXPECT_EQ(MediaTime(1001, 30000), MediaTime(1001 * 2, 60000));
    EXPECT_LT(MediaTime(1001, 30000), MediaTime(21, 600));  // 0.03336... < 0.035
    EXPECT_GT(MediaTime(1, 1), MediaTime(999999, 1000000));
    EXPECT_LT(MediaTime::negativeInfinity(), MediaTime(-1000000, 1));
    EXPECT_GT(MediaTime::positiveInfinity(), MediaTime(INT64_MAX, 1));
    // Invalid times have a place in the order too, below even negative infinity.
    EXPECT_LT(MediaTime::invalid(), MediaTime::negativeInfinity());
    // A large value times a large scale must not overflow the comparison.
    EXPECT_LT(MediaTime(INT64_MAX / 2, 1000000), MediaTime(INT64_MAX / 2 + 1, 1000000));
}

TEST(MediaTimeTest, ArithmeticKeepsTheFinerTimescaleAndHandlesSpecialTimes) {
    // 120/600 is 18000/90000, so adding one tick of the finer scale gives 18001 with nothing
    // rounded away.
    const MediaTime sum = MediaTime(120, 600) + MediaTime(1, 90000);
    EXPECT_EQ(sum.timescale, 90000);
    EXPECT_EQ(sum.value, 18001);
    EXPECT_EQ(MediaTime(600, 600) - MediaTime(150, 600), MediaTime(450, 600));
    EXPECT_EQ((MediaTime::positiveInfinity() + MediaTime(1, 600)).kind, MediaTime::Kind::positiveInfinity);
    EXPECT_FALSE((MediaTime::positiveInfinity() - MediaTime::positiveInfinity()).isValid());
    EXPECT_FALSE((MediaTime::invalid() + MediaTime(1, 600)).isValid());
    EXPECT_DOUBLE_EQ(MediaTime(1001, 30000).seconds(), 1001.0 / 30000.0);
    EXPECT_TRUE(std::isnan(MediaTime::invalid().seconds()));
    EXPECT_FALSE(MediaTime(5, 0).isValid());
}

TEST(MediaTimeTest, ConvertScaleRoundsHalvesAwayFromZero) {
    EXPECT_EQ(MediaTime(1, 1200).convertScale(600).value, 1);    // 0.5 tick -> 1
    EXPECT_EQ(MediaTime(-1, 1200).convertScale(600).value, -1);  // -0.5 tick -> -1
    // 1001 * 600 / 30000 = 20.02, which rounds to 20.
    EXPECT_EQ(MediaTime(1001, 30000).convertScale(600).value, 20);
}

TEST(MediaTimeTest, RangeEndAndContainment) {
    // The second member is a duration, not an end: 600 + 1200 = 1800 ticks.
    const MediaTimeRange range{MediaTime(600, 600), MediaTime(1200, 600)};
    EXPECT_EQ(range.end(), MediaTime(1800, 600));
    EXPECT_TRUE(range.containsTime(MediaTime(1, 1)));
    // 3/1 equals the end, 1800/600, which is outside the range, whereas the start at 1/1 is
    // inside.
    EXPECT_FALSE(range.containsTime(MediaTime(3, 1)));
    EXPECT_FALSE(range.containsTime(MediaTime(599, 600)));
}
