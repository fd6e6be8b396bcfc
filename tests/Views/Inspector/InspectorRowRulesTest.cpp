// test-label: unit
#include "Views/Inspector/InspectorRowRules.h"

#include "Library/IntroOutroModuleState.h"
#include "Library/OptimizeModuleState.h"
#include "Library/WatermarkModuleState.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <limits>

using namespace kivo;

// Checks the text rules behind the inspector rows: how sizes, qualities, numbers and logo paths
// are shown, and how typed text becomes a stored setting. An edit goes through
// commitNumberRowText, which takes a module state and one row rule, and the tests then read the
// result back through the rule's shown function or straight from the settings. rowTitled picks the
// rule by its title from a list that has to stay alive while the rule is in use. PrintTo makes a
// failed comparison print a QString as quoted, readable text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Returns a reference into the caller's vector, so the vector must be a named variable that
// outlives the row. With two equal titles the first one wins.
template <typename Settings>
const InspectorNumberRowRule<Settings>& rowTitled(const std::vector<InspectorNumberRowRule<Settings>>& rows, const char* title) {
    for (const auto& row : rows) {
        if (row.title == QLatin1String(title)) return row;
    }
    // ADD_FAILURE marks the test failed but lets it go on, because a function that returns a value
    // cannot use the ASSERT macros. Falling back to the front row needs a list that is not empty.
    ADD_FAILURE() << "no row " << title;
    return rows.front();
}

}  // namespace

TEST(InspectorRowRules, CompactBytes) {
    // Units are 1024-based. 1572864000 bytes are 1500 MB, which is 1.46 GB and shows as "1.5 GB".
    // The unit is chosen before rounding, so 1023.6 MB reads "1024 MB" and not "1.0 GB".
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 MB"},
        {1048576, "1 MB"},
        {1073741824, "1.0 GB"},     // exactly 1024 MB
        {1073322394, "1024 MB"},    // about 1023.6 MB, still under the GB line
        {524288000, "500 MB"},
        {1572864000, "1.5 GB"},
        {5 * 1073741824LL, "5.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatCompactBytes(bytes), text) << bytes;
    EXPECT_EQ(formatCompactBytes(1572864000) + " -> " + formatCompactBytes(524288000), "1.5 GB -> 500 MB");
}

TEST(InspectorRowRules, QualityOptionsShowAsWholePercentAndCompareByValue) {
    const std::vector<QualityOption>& options = minimumVisualQualityOptions();
    // Stops the test here on a wrong size, since the next lines index the first three options.
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0].displayText(), "95%");
    EXPECT_EQ(options[1].displayText(), "97%");
    EXPECT_EQ(options[2].displayText(), "99%");
    // A value set elsewhere shows on the label but matches none of the items.
    const QualityOption elsewhere{0.98};
    EXPECT_EQ(elsewhere.displayText(), "98%");
    EXPECT_EQ(std::count(options.begin(), options.end(), elsewhere), 0);
    EXPECT_EQ(QualityOption{0.97}, options[1]);
    EXPECT_EQ(qualityPercentText(0.82), "82%");
    EXPECT_EQ(gridPresetTitle(2), "2x2");
    EXPECT_EQ(gridPresetTitle(7), "7x7");
}

TEST(InspectorRowRules, NumberTextOnlyFiniteNumbersAreTaken) {
    const QLocale c = QLocale::c();
    // Surrounding spaces and the C locale's group commas are accepted, so "1,000" is 1000. "1e999"
    // is too large for a double and counts as no number, and "12abc" shows that a numeric start is
    // not enough.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"42", 42.0},      {" 2.5 ", 2.5},           {"-5", -5.0},
        {"1,000", 1000.0}, {"nan", std::nullopt},    {"NaN", std::nullopt},
        {"inf", std::nullopt}, {"-inf", std::nullopt}, {"1e999", std::nullopt},
        {"", std::nullopt}, {"abc", std::nullopt},   {"12abc", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseNumberRowText(QString(text), c), expected) << text;
    // The locale decides what a comma means: here it is the decimal sign, while in the C locale
    // above it groups thousands.
    EXPECT_EQ(parseNumberRowText(u"2,5", QLocale(QLocale::German)), 2.5);
}

TEST(InspectorRowRules, NumberFieldsShowWholeOrOneFractionDigit) {
    const QLocale c = QLocale::c();
    struct Case {
        double value;
        NumberRowFormat format;
        const char* text;
    };
    // Integer rows round, so 99.6 reads "100", and -0.2 reads "0" without a minus sign. Decimal
    // rows drop an empty fraction (5 stays "5") and round a half up, so 2.25 reads "2.3".
    const Case cases[] = {
        {40, NumberRowFormat::integer, "40"},   {99.6, NumberRowFormat::integer, "100"},
        {-0.2, NumberRowFormat::integer, "0"},  {5, NumberRowFormat::decimal, "5"},
        {2.25, NumberRowFormat::decimal, "2.3"}, {0.5, NumberRowFormat::decimal, "0.5"},
        {1234.5, NumberRowFormat::decimal, "1234.5"},
    };
    for (const Case& k : cases) EXPECT_EQ(formatNumberRowValue(k.value, k.format, c), k.text) << k.value;
    EXPECT_EQ(formatNumberRowValue(2.5, NumberRowFormat::decimal, QLocale(QLocale::German)), "2,5");
    EXPECT_EQ(formatNumberRowValue(1234.5, NumberRowFormat::decimal, QLocale(QLocale::English, QLocale::UnitedStates)),
              "1,234.5");
}

TEST(InspectorRowRules, ClampTakesTheUpperBoundFirstAndNotANumberAsLower) {
    EXPECT_EQ(clampToRange(5, 1, 8), 5);
    EXPECT_EQ(clampToRange(12, 1, 8), 8);
    EXPECT_EQ(clampToRange(0, 1, 8), 1);
    // NaN compares false with both bounds, so a clamp built from plain comparisons could let it
    // through. It has to land on the lower bound.
    EXPECT_EQ(clampToRange(std::numeric_limits<double>::quiet_NaN(), 1, 8), 1);
}

TEST(InspectorRowRules, WatermarkRowsClampAtTheirBounds) {
    struct Case {
        const char* row;
        const char* entered;
        double shown;  // what the row shows after the edit
    };
    // Bursts is a whole number: "2.5" rounds to 3 and "3.4" to 3, while Burst length keeps its
    // 2.5. "1e300" must be limited to 6 before it becomes an int, because converting a double that
    // large to int is undefined.
    const Case cases[] = {
        {"Opacity", "0", 10},     {"Opacity", "150", 100}, {"Opacity", "55", 55},
        {"Scale", "2", 5},        {"Scale", "250", 100},   {"Scale", "33", 33},
        {"Bursts", "2.5", 3},     {"Bursts", "0", 1},      {"Bursts", "9", 6},
        {"Bursts", "3.4", 3},     {"Bursts", "1e300", 6},  {"Burst length", "0", 0},
        {"Burst length", "100", 100}, {"Burst length", "2.5", 2.5},
    };
    const auto rows = watermarkHiddenNumberRows();
    for (const Case& c : cases) {
        // A fresh state per case keeps one edit from hiding the outcome of the next.
        WatermarkModuleState state;
        const auto& row = rowTitled(rows, c.row);
        // Text outside the range still counts as taken: the commit returns true and stores the
        // nearest bound.
        ASSERT_TRUE(commitNumberRowText(state, row, QString(c.entered), QLocale::c())) << c.row << " " << c.entered;
        EXPECT_DOUBLE_EQ(row.shown(state.settings()), c.shown) << c.row << " " << c.entered;
    }
    WatermarkModuleState state;
    commitNumberRowText(state, rowTitled(rows, "Opacity"), u"0", QLocale::c());
    // The row shows percent but the setting holds a fraction: "0" is limited to 10 percent and
    // stored as 0.1.
    EXPECT_DOUBLE_EQ(state.settings().appearance.opacity, 0.1);
    commitNumberRowText(state, rowTitled(rows, "Opacity"), u"150", QLocale::c());
    EXPECT_EQ(state.settings().appearance.opacity, 1.0);
    commitNumberRowText(state, rowTitled(rows, "Bursts"), u"2.5", QLocale::c());
    EXPECT_EQ(state.settings().hidden.occurrences, 3);

    // The full card shows only opacity and scale, bound to the same fields.
    const auto full = watermarkFullNumberRows();
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0].title, "Opacity");
    EXPECT_EQ(full[1].title, "Scale");
    EXPECT_EQ(full[0].suffix, "%");
    EXPECT_EQ(rowTitled(rows, "Burst length").suffix, "s");
}

TEST(InspectorRowRules, IntroOutroAndOptimizeRowsClampAtTheirBounds) {
    struct Case {
        const char* row;
        const char* entered;
        double shown;
    };
    const Case introCases[] = {
        {"Duration", "1", 2},  {"Duration", "30", 10}, {"Duration", "4.5", 4.5},
        {"Opacity", "10", 20}, {"Opacity", "150", 100},
        {"Margin", "0", 1},    {"Margin", "12", 8},
    };
    for (const Case& c : introCases) {
        IntroOutroModuleState state;
        // Kept in a local because row refers into it; calling rowTitled on the temporary would
        // leave the reference dangling.
        const auto rows = introOutroNumberRows();
        const auto& row = rowTitled(rows, c.row);
        ASSERT_TRUE(commitNumberRowText(state, row, QString(c.entered), QLocale::c()));
        EXPECT_DOUBLE_EQ(row.shown(state.settings()), c.shown) << c.row << " " << c.entered;
    }
    // Both rows are tried below, above and inside their range, 0 to 500 for Min size and 0.5 to 30
    // for Bitrate gate.
    const Case optimizeCases[] = {
        {"Min size", "-5", 0},        {"Min size", "900", 500},    {"Min size", "120", 120},
        {"Bitrate gate", "0.1", 0.5}, {"Bitrate gate", "50", 30},  {"Bitrate gate", "8.5", 8.5},
    };
    for (const Case& c : optimizeCases) {
        OptimizeModuleState state;
        const auto rows = optimizeNumberRows();
        const auto& row = rowTitled(rows, c.row);
        ASSERT_TRUE(commitNumberRowText(state, row, QString(c.entered), QLocale::c()));
        EXPECT_DOUBLE_EQ(row.shown(state.settings()), c.shown) << c.row << " " << c.entered;
    }
}

TEST(InspectorRowRules, TextThatIsNoFiniteNumberLeavesTheSettingAndSendsNothing) {
    WatermarkModuleState watermark;
    OptimizeModuleState optimize;
    IntroOutroModuleState introOutro;
    // The spies are attached before the first commit, so a signal from any rejected text would be
    // counted.
    QSignalSpy watermarkSpy(&watermark, &WatermarkModuleState::changed);
    QSignalSpy optimizeSpy(&optimize, &OptimizeModuleState::changed);
    QSignalSpy introSpy(&introOutro, &IntroOutroModuleState::changed);
    for (const char* text : {"nan", "inf", "-inf", "", "x"}) {
        for (const auto& row : watermarkHiddenNumberRows()) EXPECT_FALSE(commitNumberRowText(watermark, row, QString(text)));
        for (const auto& row : optimizeNumberRows()) EXPECT_FALSE(commitNumberRowText(optimize, row, QString(text)));
        for (const auto& row : introOutroNumberRows()) EXPECT_FALSE(commitNumberRowText(introOutro, row, QString(text)));
    }
    EXPECT_EQ(watermark.settings(), WatermarkSettings());
    EXPECT_EQ(optimize.settings(), VideoOptimizer::Settings());
    EXPECT_EQ(introOutro.settings(), IntroOutroOverlaySettings());
    // Counts cannot be negative, so a sum of zero means that none of the three modules sent a
    // change.
    EXPECT_EQ(watermarkSpy.count() + optimizeSpy.count() + introSpy.count(), 0);

    // A taken edit is one change of the settings; retyping the shown value is none.
    commitNumberRowText(optimize, optimizeNumberRows()[1], u"12", QLocale::c());
    commitNumberRowText(optimize, optimizeNumberRows()[1], u"12", QLocale::c());
    // The spy stood at zero, the first "12" adds one and the second adds none. This needs a
    // default for that row other than 12.
    EXPECT_EQ(optimizeSpy.count(), 1);
}

TEST(InspectorRowRules, LogoRowNamesTheFileOrTheModesFallback) {
    // An empty path selects the fallback text passed in; otherwise the folders are dropped and the
    // file name is shown.
    EXPECT_EQ(logoRowValue("", watermarkBuiltInLogoText()), "KivoLogo");
    EXPECT_EQ(logoRowValue("", introOutroNoLogoText()), "Pick image");
    EXPECT_EQ(logoRowValue("/any/folder/mark.png", watermarkBuiltInLogoText()), "mark.png");
    EXPECT_EQ(logoRowValue("/other place/mark.png", introOutroNoLogoText()), "mark.png");
}
