/*
 * Checks how a pixel aspect ratio is read from text, and how it turns a stored frame size into the
 * size shown.
 */
#include "Platform/Foundation/PixelShape.h"

#include <gtest/gtest.h>

using kivo::PixelShape;

// A colon or a slash may separate the numbers, and the result is in lowest terms: 128:90 becomes
// 64:45. A zero, a sign or trailing text gives 1:1.
TEST(PixelShape, ParsesWhatProbesWriteAndTakesAnythingElseAsSquare) {
    struct Case {
        const char* text;
        int num;
        int den;
    };
    const Case cases[] = {
        {"64:45", 64, 45}, {"16/15", 16, 15}, {"128:90", 64, 45}, {"1:1", 1, 1},  {"0:1", 1, 1},
        {"N/A", 1, 1},     {"", 1, 1},        {"-4:3", 1, 1},     {"4:0", 1, 1},  {"4:3:2", 1, 1},
    };
    for (const Case& c : cases) {
        const PixelShape aspect = PixelShape::parse(QString::fromLatin1(c.text));
        EXPECT_EQ(aspect.num, c.num) << c.text;
        EXPECT_EQ(aspect.den, c.den) << c.text;
    }
}

// Only the width is scaled: 720 * 64 / 45 = 1024. For 10:11 the result, 654.5, becomes 654, and 3
// / 1000 is raised to 2.
TEST(PixelShape, ShownSizeKeepsTheHeightAndAnEvenWidth) {
    struct Case {
        PixelShape aspect;
        QSize stored;
        QSize shown;
    };
    const Case cases[] = {
        {{64, 45}, {720, 576}, {1024, 576}},   // PAL 16:9
        {{16, 15}, {720, 576}, {768, 576}},    // PAL 4:3
        {{4, 3}, {1440, 1080}, {1920, 1080}},  // HDV
        {{8, 9}, {720, 480}, {640, 480}},      // NTSC 4:3
        {{10, 11}, {720, 480}, {654, 480}},    // NTSC DV, rounded to even
        {{1, 1}, {641, 361}, {641, 361}},      // square: unchanged, odd sizes too
        {{0, 0}, {720, 576}, {720, 576}},      // missing: square
        {{1, 1000}, {3, 100}, {2, 100}},       // never below 2
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.aspect.shown(c.stored), c.shown) << c.aspect.num << ':' << c.aspect.den;
    }
}
