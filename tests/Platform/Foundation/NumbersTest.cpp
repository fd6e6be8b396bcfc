/*
 * Checks that numbers are turned into text without regard to the user's locale, and that text is
 * turned into numbers strictly. The parsers return an optional, so rejected text gives nullopt
 * instead of a zero that could pass for a real value. Input tables cover most of the rejections,
 * including stray spaces, trailing characters and values out of range.
 */
#include "Platform/Foundation/Numbers.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <clocale>

using namespace kivo;

TEST(Numbers, FormatsIgnoreTheUserLocale) {
    // German writes a decimal comma and groups thousands with a point. Both Qt's default locale
    // and the C library's are switched, since formatting code could pick up either.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // may be missing; the check holds either way
    EXPECT_EQ(Numbers::describe(0.2), "0.2");
    EXPECT_EQ(Numbers::describe(25), "25.0");
    EXPECT_EQ(Numbers::shortest(25), "25");
    EXPECT_EQ(Numbers::shortest(29.97), "29.97");
    EXPECT_EQ(Numbers::fixed(0.2, 3), "0.200");
    EXPECT_EQ(Numbers::fixed(1234.5678, 2), "1234.57");
    EXPECT_EQ(Numbers::describe(1e-7), "1e-07");
    // Both settings apply to the whole process, so they are put back for the tests that run
    // afterwards.
    std::setlocale(LC_ALL, "C");
    QLocale::setDefault(QLocale::c());
}

TEST(Numbers, WholeTextConversion) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"1", 1.0},        {"0.5", 0.5},         {"-2.25", -2.25}, {"+3", 3.0},    {"1e3", 1000.0},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1x", std::nullopt}, {"", std::nullopt},
        {"N/A", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}, {"+-1", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Numbers::parseDouble(QString::fromLatin1(c.text)), c.expected) << c.text;
    }
    EXPECT_EQ(Numbers::parseInt(u"42"), 42);
    EXPECT_EQ(Numbers::parseInt(u"4.2"), std::nullopt);
    EXPECT_EQ(Numbers::parseInt(u" 4"), std::nullopt);
}

TEST(Numbers, Ratios) {
    EXPECT_NEAR(*Numbers::parseRatio(u"30000/1001"), 29.97, 0.001);
    EXPECT_EQ(Numbers::parseRatio(u"25/1"), 25.0);
    EXPECT_EQ(Numbers::parseRatio(u"0/0"), std::nullopt);
    EXPECT_EQ(Numbers::parseRatio(u"25"), 25.0);
    // A negative denominator is accepted by default and gives -0.5; passing true as the second
    // argument makes the same text fail.
    EXPECT_EQ(Numbers::parseRatio(u"1/-2"), -0.5);
    EXPECT_EQ(Numbers::parseRatio(u"1/-2", true), std::nullopt);
    EXPECT_EQ(Numbers::parseRatio(u"a/2"), std::nullopt);
}

TEST(Numbers, ClockTimes) {
    EXPECT_DOUBLE_EQ(*Numbers::parseClockTime(u"00:00:05.023000000"), 5.023);
    // 1 × 3600 + 2 × 60 + 3.5 = 3723.5 seconds; the hours may have a single digit.
    EXPECT_DOUBLE_EQ(*Numbers::parseClockTime(u"1:02:03.5"), 3723.5);
    EXPECT_DOUBLE_EQ(*Numbers::parseClockTime(u"00:00:00"), 0.0);
    // Three fields are required, so "5.0" and "00:05.0" fail. Minutes of 61 and seconds of 60.0
    // are refused rather than carried over.
    for (const char16_t* text : {u"", u"5.0", u"00:05.0", u"00:61:00", u"00:00:60.0", u"a:00:01", u"00:00:-1",
                                 u"00:00:01 ", u"-1:00:00", u"00:00:nan"}) {
        EXPECT_EQ(Numbers::parseClockTime(text), std::nullopt) << QString::fromUtf16(text).toStdString();
    }
}
