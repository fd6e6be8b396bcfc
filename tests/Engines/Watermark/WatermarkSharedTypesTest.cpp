/*
 * Pins the two raw strings of a timeline stretch's kind in both directions: each kind gives its
 * lower-case word and parses back from it, while other capitals such as "Copy" give no kind at
 * all.
 */
#include "Engines/Watermark/WatermarkSharedTypes.h"

#include <gtest/gtest.h>

using namespace kivo;

TEST(HiddenTimelineTest, KindRawValuesAreExact) {
    EXPECT_EQ(rawValue(HiddenTimelineKind::copy), QStringLiteral("copy"));
    EXPECT_EQ(rawValue(HiddenTimelineKind::watermark), QStringLiteral("watermark"));
    EXPECT_EQ(hiddenTimelineKindFromRawValue(u"watermark"), HiddenTimelineKind::watermark);
    EXPECT_EQ(hiddenTimelineKindFromRawValue(u"copy"), HiddenTimelineKind::copy);
    EXPECT_FALSE(hiddenTimelineKindFromRawValue(u"Copy"));
    EXPECT_FALSE(hiddenTimelineKindFromRawValue(u"WATERMARK"));
    const HiddenTimelineSegment segment{1.5, 0.5, HiddenTimelineKind::watermark, 3};
    EXPECT_EQ(segment.burstIndex, 3);
}
