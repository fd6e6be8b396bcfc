/*
 * Turns settings into row text and typed text back into settings. Each rule pairs a `shown`
 * function, giving the value in the unit on screen, with a `store` function that converts back to
 * the stored unit and clamps where the row has limits. Typed text goes through commitNumberRowText
 * to commitText, which parses it and runs the row's `store` inside the state's updateSettings.
 * formatNumberRowValue serves the other direction, rounding a value for display.
 */
#include "Views/Inspector/InspectorRowRules.h"

#include "Library/IntroOutroModuleState.h"
#include "Library/OptimizeModuleState.h"
#include "Library/WatermarkModuleState.h"

#include <QFileInfo>

#include <cmath>

namespace kivo {

namespace {

constexpr double bytesPerMegabyte = 1048576.0;

// The shared body of the three public overloads. Parsing comes first, so text that is not a number
// returns before updateSettings is called and the state sees no edit.
template <typename State, typename Settings>
bool commitText(State& state, const InspectorNumberRowRule<Settings>& row, QStringView text, const QLocale& locale) {
    const std::optional<double> entered = parseNumberRowText(text, locale);
    if (!entered) return false;
    state.updateSettings([&](Settings& settings) { row.store(settings, *entered); });
    return true;
}

// The setting is a fraction while the row shows a percentage, so the limits are in the stored
// unit: typing 5 gives 0.05, which is raised to 0.1 and shows as 10.
InspectorNumberRowRule<WatermarkSettings> watermarkOpacityRow() {
    return {QStringLiteral("Opacity"), NumberRowFormat::integer, QStringLiteral("%"),
            [](const WatermarkSettings& s) { return s.appearance.opacity * 100; },
            [](WatermarkSettings& s, double entered) { s.appearance.opacity = clampToRange(entered / 100, 0.1, 1.0); }};
}

// Unlike opacity, scale is already stored as a percentage, so nothing is converted and the limits
// read as typed.
InspectorNumberRowRule<WatermarkSettings> watermarkScaleRow() {
    return {QStringLiteral("Scale"), NumberRowFormat::integer, QStringLiteral("%"),
            [](const WatermarkSettings& s) { return s.appearance.scalePercent; },
            [](WatermarkSettings& s, double entered) { s.appearance.scalePercent = clampToRange(entered, 5, 100); }};
}

InspectorNumberRowRule<WatermarkSettings> watermarkBurstsRow() {
    return {QStringLiteral("Bursts"), NumberRowFormat::integer, QString(),
            [](const WatermarkSettings& s) { return static_cast<double>(s.hidden.occurrences); },
            [](WatermarkSettings& s, double entered) {
                // std::round rounds halves away from zero; clamping first keeps the cast in range.
                s.hidden.occurrences = static_cast<std::int64_t>(clampToRange(std::round(entered), 1, 6));
            }};
}

InspectorNumberRowRule<WatermarkSettings> watermarkBurstLengthRow() {
    return {QStringLiteral("Burst length"), NumberRowFormat::decimal, QStringLiteral("s"),
            [](const WatermarkSettings& s) { return s.hidden.burstDuration; },
            [](WatermarkSettings& s, double entered) { s.hidden.burstDuration = entered; }};
}

}  // namespace

QString formatCompactBytes(std::int64_t bytes) {
    // The unit is chosen on the unrounded value, so 1,610,612,736 bytes are 1536 MB and read "1.5
    // GB". QString::number ignores the locale, so the decimal separator here is a point
    // everywhere, unlike in the number rows.
    const double megabytes = static_cast<double>(bytes) / bytesPerMegabyte;
    if (megabytes < 1024) return QString::number(megabytes, 'f', 0) + QStringLiteral(" MB");
    return QString::number(megabytes / 1024, 'f', 1) + QStringLiteral(" GB");
}

QString QualityOption::displayText() const { return qualityPercentText(value); }

// The list is built on the first call and kept, so the returned reference stays valid.
const std::vector<QualityOption>& minimumVisualQualityOptions() {
    static const std::vector<QualityOption> options{{0.95}, {0.97}, {0.99}};
    return options;
}

// Rounds before formatting, so halves go away from zero and the whole-number test sees the value
// as shown. In decimal format 2.25 becomes 22.5, then 23, and shows as 2.3 with a point locale;
// 4.96 becomes 5.0 and shows as 5.
QString formatNumberRowValue(double value, NumberRowFormat format, const QLocale& locale) {
    const int digits = format == NumberRowFormat::integer ? 0 : 1;
    const double scale = format == NumberRowFormat::integer ? 1 : 10;
    // + 0.0 turns a rounded -0 into 0.
    const double rounded = std::round(value * scale) / scale + 0.0;
    QString text = locale.toString(rounded, 'f', digits);
    // At most one fraction digit: 5.0 shows as 5.
    if (digits > 0 && rounded == std::trunc(rounded)) text = locale.toString(rounded, 'f', 0);
    return text;
}

// The locale decides the separators, so a comma can be the decimal sign. Empty or blank text fails
// the conversion and gives none.
std::optional<double> parseNumberRowText(QStringView text, const QLocale& locale) {
    bool ok = false;
    const double value = locale.toDouble(text.trimmed(), &ok);
    // QLocale reads "inf" and "nan" as valid numbers, so the ok flag alone would let them through.
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
}

double clampToRange(double value, double lower, double upper) {
    // Each comparison with NaN is false, so without this test NaN would pass both limits and be
    // returned.
    if (std::isnan(value)) return lower;
    if (value > upper) value = upper;
    if (value < lower) value = lower;
    return value;
}

std::vector<InspectorNumberRowRule<WatermarkSettings>> watermarkFullNumberRows() {
    return {watermarkOpacityRow(), watermarkScaleRow()};
}

std::vector<InspectorNumberRowRule<WatermarkSettings>> watermarkHiddenNumberRows() {
    return {watermarkOpacityRow(), watermarkScaleRow(), watermarkBurstsRow(), watermarkBurstLengthRow()};
}

// Duration and Margin are stored in the unit shown, but Opacity is a fraction: typing 15 gives
// 0.15, which is raised to 0.2.
std::vector<InspectorNumberRowRule<IntroOutroOverlaySettings>> introOutroNumberRows() {
    using S = IntroOutroOverlaySettings;
    return {
        {QStringLiteral("Duration"), NumberRowFormat::decimal, QStringLiteral("s"),
         [](const S& s) { return s.duration; },
         [](S& s, double entered) { s.duration = clampToRange(entered, 2, 10); }},
        {QStringLiteral("Opacity"), NumberRowFormat::integer, QStringLiteral("%"),
         [](const S& s) { return s.opacity * 100; },
         [](S& s, double entered) { s.opacity = clampToRange(entered / 100, 0.2, 1.0); }},
        {QStringLiteral("Margin"), NumberRowFormat::integer, QStringLiteral("%"),
         [](const S& s) { return s.marginPercent; },
         [](S& s, double entered) { s.marginPercent = clampToRange(entered, 1, 8); }},
    };
}

// Both settings are stored in the unit shown. Min size may be 0, while a Bitrate gate of 0 is
// raised to 0.5 and one of 40 is cut to 30.
std::vector<InspectorNumberRowRule<VideoOptimizer::Settings>> optimizeNumberRows() {
    using S = VideoOptimizer::Settings;
    return {
        {QStringLiteral("Min size"), NumberRowFormat::decimal, QStringLiteral("MB"),
         [](const S& s) { return s.minimumSizeMB; },
         [](S& s, double entered) { s.minimumSizeMB = clampToRange(entered, 0, 500); }},
        {QStringLiteral("Bitrate gate"), NumberRowFormat::decimal, QStringLiteral("Mbps"),
         [](const S& s) { return s.bitrateThresholdMbps; },
         [](S& s, double entered) { s.bitrateThresholdMbps = clampToRange(entered, 0.5, 30); }},
    };
}

// The overloads keep the template in this source file, so the header can manage with forward
// declarations of the state classes.
bool commitNumberRowText(WatermarkModuleState& state, const InspectorNumberRowRule<WatermarkSettings>& row,
                         QStringView text, const QLocale& locale) {
    return commitText(state, row, text, locale);
}

bool commitNumberRowText(IntroOutroModuleState& state, const InspectorNumberRowRule<IntroOutroOverlaySettings>& row,
                         QStringView text, const QLocale& locale) {
    return commitText(state, row, text, locale);
}

bool commitNumberRowText(OptimizeModuleState& state, const InspectorNumberRowRule<VideoOptimizer::Settings>& row,
                         QStringView text, const QLocale& locale) {
    return commitText(state, row, text, locale);
}

QString logoRowValue(const QString& logoSourcePath, const QString& emptyText) {
    if (logoSourcePath.isEmpty()) return emptyText;
    // QFileInfo takes the name from the path text alone, so a logo file that has since been moved
    // still shows its name.
    return QFileInfo(logoSourcePath).fileName();
}

QString gridPresetTitle(std::int64_t sideCount) {
    const QString side = QString::number(sideCount);
    return side + QLatin1Char('x') + side;
}

// Formatting without decimals also hides binary rounding errors: 0.57 times 100 falls just short
// of 57 but still reads "57%".
QString qualityPercentText(double quality) { return QString::number(quality * 100, 'f', 0) + QLatin1Char('%'); }

}  // namespace kivo
