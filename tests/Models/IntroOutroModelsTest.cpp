/*
 * Checks the value types of the intro/outro overlay: the choice enumerations, the settings and the
 * result record. The enumerations share one template that walks a full list of cases and converts
 * each to its raw value and back. Settings compare by their contents, while results also carry an
 * identity of their own, so two results built from the same facts are not equal.
 */
#include "Models/IntroOutroOverlayResult.h"
#include "Models/IntroOutroOverlaySettings.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <set>

using namespace kivo;

namespace {

// Every case round-trips through its raw value, raw values are unique, and near misses make nothing.
template <typename Enum, typename FromRaw>
void expectRawValuesRoundTrip(const std::vector<Enum>& all, FromRaw fromRaw) {
    std::set<QString> seen;
    for (Enum value : all) {
        const QString raw = rawValue(value);
        // The insert reports false for a value already in the set, which is how a duplicate raw
        // value is caught.
        EXPECT_TRUE(seen.insert(raw).second) << raw.toStdString();
        EXPECT_EQ(fromRaw(raw), value) << raw.toStdString();
        QString capitalised = raw;
        // Needs a raw value that is not empty and starts with a lower-case letter. With another
        // first character the text would stay the same, still match, and fail the check below.
        capitalised[0] = capitalised[0].toUpper();
        EXPECT_FALSE(fromRaw(capitalised).has_value()) << capitalised.toStdString();
        EXPECT_FALSE(fromRaw(raw + u' ').has_value());
    }
}

}  // namespace

TEST(IntroOutroModels, ChoiceEnumerationsRoundTripTheirRawValues) {
    // The list and the parser passed in must belong to the same enumeration; rawValue is then
    // chosen by the type of the elements.
    expectRawValuesRoundTrip(allIntroOutroLogoSizes(), introOutroLogoSizeFromRawValue);
    expectRawValuesRoundTrip(allIntroOutroLogoPositions(), introOutroLogoPositionFromRawValue);
    expectRawValuesRoundTrip(allIntroOutroOutputModes(), introOutroOutputModeFromRawValue);
    EXPECT_EQ(introOutroLogoSizeFromRawValue(u"medium"), IntroOutroLogoSize::medium);
    EXPECT_FALSE(introOutroLogoSizeFromRawValue(u"Medium").has_value());
}

TEST(IntroOutroModels, PickersListCasesInOrderWithTheirTitles) {
    QStringList positions;
    for (auto position : allIntroOutroLogoPositions()) positions << title(position);
    // The order is part of the check, since it is the order in which a picker built from this list
    // shows its entries.
    EXPECT_EQ(positions, QStringList({"Top Left", "Top Right", "Bottom Left", "Bottom Right", "Center"}));
    QStringList modes;
    for (auto mode : allIntroOutroOutputModes()) modes << title(mode);
    EXPECT_EQ(modes, QStringList({"Create Copy", "Overwrite Original", "Move Original to Backup"}));
    QStringList sizes;
    std::vector<double> ratios;
    for (auto size : allIntroOutroLogoSizes()) {
        sizes << title(size);
        ratios.push_back(widthRatio(size));
    }
    EXPECT_EQ(sizes, QStringList({"Small", "Medium", "Large"}));
    // Exact comparison of doubles works here because the ratios are plain constants and not
    // results of arithmetic.
    EXPECT_EQ(ratios, (std::vector<double>{0.08, 0.12, 0.16}));
}

TEST(IntroOutroModels, SettingsEqualityNoticesEveryChange) {
    const IntroOutroOverlaySettings defaults;
    EXPECT_EQ(defaults, IntroOutroOverlaySettings());
    EXPECT_TRUE(defaults.isEnabled);
    EXPECT_FALSE(defaults.quickMode);
    EXPECT_EQ(defaults.duration, 5);
    EXPECT_EQ(defaults.size, IntroOutroLogoSize::medium);
    EXPECT_EQ(defaults.position, IntroOutroLogoPosition::bottomRight);
    EXPECT_EQ(defaults.outputMode, IntroOutroOutputMode::copy);
    EXPECT_FALSE(defaults.logoSourcePath.has_value());

    IntroOutroOverlaySettings changed;
    changed.opacity = 0.99;
    EXPECT_NE(changed, defaults);
    IntroOutroOverlaySettings emptyPath;
    // A null QString placed in the optional still makes it present, so it differs from the
    // default, where the optional holds nothing.
    emptyPath.logoSourcePath = QString();
    EXPECT_NE(emptyPath, defaults);  // an empty path is a choice, not the absence of one
}

TEST(IntroOutroModels, SavedPercentNeverNegative) {
    struct Case {
        std::int64_t original;
        std::int64_t output;
        double saved;
    };
    // 1000000 down to 250000 saves 750000, or 75 percent. A larger output would give -20 and is
    // held at 0. An original size of zero or less also gives 0, which avoids dividing by it, and
    // an output of 0 bytes gives the full 100.
    const Case cases[] = {{1000000, 250000, 75.0}, {1000000, 1200000, 0}, {0, 10, 0}, {-5, 10, 0}, {1, 0, 100}};
    for (const Case& c : cases) {
        const IntroOutroOverlayResult result("in.mp4", "out.mp4", c.original, c.output, 1, "full-encode", {}, {}, 0, 0);
        EXPECT_DOUBLE_EQ(result.savedPercent(), c.saved) << c.original << " -> " << c.output;
    }
}

TEST(IntroOutroModels, ResultsFromTheSameFactsAreDistinct) {
    // Identical arguments on both calls, so whatever differs between the two results comes from
    // the constructor itself.
    const auto make = [] {
        return IntroOutroOverlayResult("in.mp4", "out.mp4", 10, 5, 1, "segment-copy", QString("h264"), QString("h264"),
                                       100, 50);
    };
    const auto a = make();
    const auto b = make();
    EXPECT_NE(a.id, b.id);
    EXPECT_FALSE(a.id.isNull());
    // Follows from the ids: equality takes them into account, so a list can hold two runs on the
    // same file as separate entries.
    EXPECT_NE(a, b);
    EXPECT_EQ(a, a);
}
