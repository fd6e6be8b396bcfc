#pragma once

// The rules behind the inspector's rows: the compact size text, the minimum-visual-quality
// options, how number rows show, read and clamp each setting they edit, the logo row's text and
// the grid preset titles. Pure functions; the row widgets only draw what these give them.

#include "Engines/Optimize/VideoOptimizerTypes.h"
#include "Engines/Watermark/WatermarkSettings.h"
#include "Models/IntroOutroOverlaySettings.h"

#include <QLocale>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kivo {

class WatermarkModuleState;
class OptimizeModuleState;
class IntroOutroModuleState;

// Under 1024 MB (of 1,048,576 bytes) "%.0f MB", else "%.1f GB": 1,073,741,824 reads "1.0 GB",
// 1,073,322,394 reads "1024 MB".
QString formatCompactBytes(std::int64_t bytes);

// One entry of the minimum-visual-quality menu; equal when the values are.
struct QualityOption {
    double value = 0;  // a fraction, 0.97

    // "97%" for 0.97.
    QString displayText() const;
    friend bool operator==(const QualityOption&, const QualityOption&) = default;
};
// 0.95, 0.97, 0.99.
const std::vector<QualityOption>& minimumVisualQualityOptions();

// Number fields show through one of two formats: no fraction digits, or at most one. Grouping
// and separators follow the given locale.
enum class NumberRowFormat { integer, decimal };
QString formatNumberRowValue(double value, NumberRowFormat format, const QLocale& locale = QLocale());
// A typed number, or none when the text is not one. Only finite numbers count: "nan" and "inf"
// give none, so the bound setting keeps its value.
std::optional<double> parseNumberRowText(QStringView text, const QLocale& locale = QLocale());

// Above upper gives upper, then below lower gives lower; a value that is not a number gives lower.
double clampToRange(double value, double lower, double upper);

// One number row of a setup card: how it shows its setting and how an entered number is stored.
template <typename Settings>
struct InspectorNumberRowRule {
    QString title;
    NumberRowFormat format;
    QString suffix;  // empty: none
    std::function<double(const Settings&)> shown;
    std::function<void(Settings&, double entered)> store;
};

// Opacity (percent, 10...100) and Scale (5...100).
std::vector<InspectorNumberRowRule<WatermarkSettings>> watermarkFullNumberRows();
// The full card's two, then Bursts (rounded, halves away from zero, 1...6) and Burst length
// (seconds, stored as entered).
std::vector<InspectorNumberRowRule<WatermarkSettings>> watermarkHiddenNumberRows();
// Duration (2...10 s), Opacity (percent, 20...100), Margin (1...8 %).
std::vector<InspectorNumberRowRule<IntroOutroOverlaySettings>> introOutroNumberRows();
// Min size (0...500 MB), Bitrate gate (0.5...30 Mbps).
std::vector<InspectorNumberRowRule<VideoOptimizer::Settings>> optimizeNumberRows();

// Stores the typed text through the row into the state's settings as one in-place edit. Text that
// is not a finite number changes nothing; returns whether it was taken.
bool commitNumberRowText(WatermarkModuleState& state, const InspectorNumberRowRule<WatermarkSettings>& row,
                         QStringView text, const QLocale& locale = QLocale());
bool commitNumberRowText(IntroOutroModuleState& state, const InspectorNumberRowRule<IntroOutroOverlaySettings>& row,
                         QStringView text, const QLocale& locale = QLocale());
bool commitNumberRowText(OptimizeModuleState& state, const InspectorNumberRowRule<VideoOptimizer::Settings>& row,
                         QStringView text, const QLocale& locale = QLocale());

// The logo row's value: the file name of the logo path, or emptyText when no logo is chosen.
QString logoRowValue(const QString& logoSourcePath, const QString& emptyText);
inline QString watermarkBuiltInLogoText() { return QStringLiteral("KivoLogo"); }
inline QString introOutroNoLogoText() { return QStringLiteral("Pick image"); }

// "3x3" for 3.
QString gridPresetTitle(std::int64_t sideCount);
// "%.0f%%" of the quality × 100: "82%" for 0.82.
QString qualityPercentText(double quality);

}  // namespace kivo
