/*
 * Turns the settings, results and run state of the Intro/Outro mode into display text; callers
 * pass in all values and nothing is kept between calls. Percentages and the logo duration go
 * through wholeNumber(), while times and bit rates borrow the formatting of OptimizePresenters.
 * logTag() and isRouteLine() serve the same log lines, but the second must see a line before the
 * first is put in front of it.
 */
#include "Modes/IntroOutro/IntroOutroPresenters.h"

#include "Modes/Optimize/OptimizePresenters.h"

#include <QFileInfo>

#include <cmath>

namespace kivo::IntroOutroPresenters {

namespace {

QString wholeNumber(double value) {
    // NaN and infinity have no integer value and casting them is undefined, so they read as 0.
    if (!std::isfinite(value)) return QStringLiteral("0");
    return QString::number(static_cast<qint64>(std::round(value)));  // std::round: halves away from zero
}

}  // namespace

QString initialStatus() { return QStringLiteral("Drop videos to add intro/outro logo"); }

BatchQueueController::Texts queueTexts() {
    BatchQueueController::Texts texts;
    texts.started = [](int count) {
        return QStringLiteral("Processing ") + QString::number(count) + QStringLiteral(" video(s)");
    };
    // Cleared explicitly, so the queue gets no wording for waiting files, whatever Texts holds by
    // default.
    texts.queued = nullptr;
    return texts;
}

QString itemText(int position, int count) {
    return QStringLiteral("Item ") + QString::number(position) + QLatin1Char('/') + QString::number(count);
}

// The position counts from 1, so callers holding a list index add 1; the closing blank separates
// the tag from the line.
QString logTag(int position) { return QLatin1Char('[') + QString::number(position) + QStringLiteral("] "); }

bool isRouteLine(const QString& line) {
    // Only the beginning counts, so a line already tagged "[2] " would not match. The controller
    // tests the engine's raw line and tags only the copy it logs.
    return line.startsWith(QLatin1String("segment fast-path:")) || line.startsWith(QLatin1String("segment fallback:")) ||
           line.startsWith(QLatin1String("full encode route:"));
}

QString doneStage() { return QStringLiteral("Done"); }

QString batchEndText(int completed, int failed) {
    const QString done = completed < 1 ? QStringLiteral("No completed overlay")
                                       : QStringLiteral("Completed ") + QString::number(completed) + QStringLiteral(" video(s)");
    // The failed part is added from one failure on, so a clean batch of 3 reads just "Completed 3
    // video(s)".
    if (failed < 1) return done;
    return done + QStringLiteral(", ") + QString::number(failed) + QStringLiteral(" failed");
}

QString failedChip() { return QStringLiteral("Failed"); }

QStringList dropCardChips(const IntroOutroOverlaySettings& settings) {
    return {settings.isEnabled ? QStringLiteral("On") : QStringLiteral("Off"),
            wholeNumber(settings.duration) + QStringLiteral("s"), title(settings.size), title(settings.position)};
}

QString dropCardTitle(bool isTargeted) {
    return isTargeted ? QStringLiteral("Drop to overlay") : QStringLiteral("Intro / Outro Logo");
}

std::optional<QString> dropCardDetail(const QStringList& inputURLs) {
    if (inputURLs.isEmpty()) return std::nullopt;
    return QFileInfo(inputURLs.front()).fileName();
}

QString byteCountText(std::int64_t bytes) {
    if (bytes <= 0) return QStringLiteral("0 bytes");
    if (bytes == 1) return QStringLiteral("1 byte");
    // Below 1000 the count is exact, and the units below start at a value of at least 1 KB.
    if (bytes < 1000) return QString::number(bytes) + QStringLiteral(" bytes");
    const double value = static_cast<double>(bytes);
    // Each unit with its decimals; a value that rounds up to 1000 moves to the next unit.
    struct Unit {
        double size;
        int decimals;
        const char* name;
    };
    static constexpr Unit units[] = {{1e3, 0, "KB"}, {1e6, 1, "MB"}, {1e9, 2, "GB"}, {1e12, 2, "TB"}};
    for (std::size_t i = 0; i < std::size(units); ++i) {
        const Unit& unit = units[i];
        const double scaled = value / unit.size;
        const double factor = std::pow(10.0, unit.decimals);
        // Rounding comes before the choice of unit, otherwise "1000 KB" could appear. 999600 bytes
        // are 999.6 KB, which rounds to 1000, so the next unit is tried: 0.9996 MB rounds to "1.0
        // MB".
        const double rounded = std::round(scaled * factor) / factor;
        // TB, the last unit, takes whatever is left, even 1000 and more.
        if (rounded < 1000 || i + 1 == std::size(units)) {
            return QString::number(rounded, 'f', unit.decimals) + QLatin1Char(' ') + QLatin1String(unit.name);
        }
    }
    // Not reached, as the last unit always returns; it only gives the function a value on every
    // path.
    return {};
}

QString savedText(const IntroOutroOverlayResult& result) {
    return wholeNumber(result.savedPercent()) + QStringLiteral("% saved");
}

QString timeText(double seconds) { return OptimizePresenters::durationText(seconds); }

QString codecLine(const IntroOutroOverlayResult& result) {
    const QString dash = QStringLiteral("-");
    return QStringLiteral("Codec ") + result.originalCodec.value_or(dash) + QStringLiteral(" → ") +
           result.outputCodec.value_or(dash) + QStringLiteral("  |  ") +
           OptimizePresenters::bitRateText(result.originalBitRate) + QStringLiteral(" → ") +
           OptimizePresenters::bitRateText(result.outputBitRate);
}

QString compactSecondLine(const std::optional<QString>& routeText, bool isProcessing,
                          const std::optional<QString>& stageText) {
    // A route text that is present wins even when no batch runs, so the last route or error line
    // stays readable after the end.
    if (routeText) return *routeText;
    if (isProcessing) return stageText.value_or(QStringLiteral("Processing"));
    return QStringLiteral("Settings and logs live in the center card.");
}

// Progress is a fraction and is not clamped: 0.625 becomes 62.5 and reads "63%", 1.2 reads "120%".
QString percentText(double progress) { return wholeNumber(progress * 100) + QStringLiteral("%"); }

QString logCountText(int count) { return QString::number(count) + QStringLiteral(" log"); }

}  // namespace kivo::IntroOutroPresenters
