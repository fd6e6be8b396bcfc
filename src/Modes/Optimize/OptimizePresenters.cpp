/*
 * Turns numbers, settings and optional labels into the short texts and positions the screen shows.
 * Each function depends on its arguments alone, so the same state gives the same display. The
 * number formatters share two small helpers, and the position from currentIndex is what
 * currentFile expects in order to pick a name.
 */
#include "Modes/Optimize/OptimizePresenters.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace kivo::OptimizePresenters {

namespace {

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

// Two is a minimum width: 5 becomes "05", while 100 stays "100".
QString twoDigits(qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

}  // namespace

QString queueChipLabel(int queued) {
    if (queued < 2) return QStringLiteral("1 file");
    return QString::number(queued) + QStringLiteral(" files");
}

QStringList dropCardChips(const VideoOptimizer::Settings& settings, int queued) {
    // The quality is a fraction, so 0.95 reads "95%".
    return {VideoOptimizer::title(settings.mode), fixed(settings.minimumVisualQuality * 100, 0) + QLatin1Char('%'),
            VideoOptimizer::title(settings.outputPolicy), queueChipLabel(queued)};
}

std::optional<QString> dropCardDetail(const QStringList& inputURLs) {
    if (inputURLs.isEmpty()) return std::nullopt;
    return QFileInfo(inputURLs.front()).fileName();
}

QString dropCardTitle(bool isTargeted) {
    return isTargeted ? QStringLiteral("Drop to optimize") : QStringLiteral("Video Optimizer");
}

QString formatBytes(std::int64_t bytes) {
    const double megabytes = static_cast<double>(bytes) / 1048576.0;
    // The unit is chosen before rounding: 1536 MB reads "1.50 GB", but 1023.7 MB still reads "1024
    // MB".
    if (megabytes >= 1024) return fixed(megabytes / 1024, 2) + QStringLiteral(" GB");
    return fixed(megabytes, 0) + QStringLiteral(" MB");
}

QString savedText(double savedPercent) { return fixed(savedPercent, 0) + QStringLiteral("% saved"); }

QString durationText(double seconds) {
    // Infinite, NaN and negative durations all become zero.
    const double rounded = std::isfinite(seconds) ? std::max(std::round(seconds), 0.0) : 0.0;
    // The cap comes before the cast because converting a double beyond the integer's range is
    // undefined. 75.4 seconds round to 75 and read "01:15"; 6000 read "100:00".
    const auto whole = static_cast<qint64>(std::min(rounded, 9.0e15));
    return twoDigits(whole / 60) + QLatin1Char(':') + twoDigits(whole % 60);
}

QString bitRateText(std::int64_t bitsPerSecond) {
    // Bit rates use decimal millions, unlike the 1024-based file sizes.
    return fixed(static_cast<double>(bitsPerSecond) / 1000000.0, 1) + QStringLiteral(" Mbps");
}

QString codecLine(const VideoOptimizer::Result& result) {
    const QString dash = QStringLiteral("-");
    return QStringLiteral("Codec ") + result.originalCodec.value_or(dash) + QStringLiteral(" → ") +
           result.newCodec.value_or(dash) + QStringLiteral("  |  ") + bitRateText(result.originalBitRate) +
           QStringLiteral(" → ") + bitRateText(result.optimizedBitRate);
}

QString finishedItemsText(int count) { return QString::number(count) + QStringLiteral(" finished item(s)"); }

QString queuedText(int queued) { return QString::number(queued) + QStringLiteral(" clip(s) queued"); }

QString optimizingText(const QString& item) { return QStringLiteral("Optimizing ") + item; }

QString batchEndText(int waiting, bool hadErrors) {
    // Waiting files take precedence, so errors are mentioned only once the queue is empty.
    if (waiting > 0) return QStringLiteral("Queued ") + QString::number(waiting) + QStringLiteral(" more");
    return hadErrors ? QStringLiteral("Done with errors") : QStringLiteral("Done");
}

QString logCountText(int count) { return QString::number(count) + QStringLiteral(" log"); }

QString compactStageLine(bool isProcessing, const std::optional<QString>& stageText) {
    if (!isProcessing) return QStringLiteral("Settings live in the center card.");
    return stageText.value_or(QStringLiteral("Processing"));
}

QString percentText(double fraction) {
    // A value that is not finite shows as 0%. Others are not clamped: 1.2 reads "120%".
    const double percent = std::isfinite(fraction) ? std::round(fraction * 100) : 0.0;
    return QString::number(static_cast<qint64>(percent)) + QLatin1Char('%');
}

QStringList lastLogLines(const QStringList& logs, int count) {
    if (logs.size() <= count) return logs;
    return logs.mid(logs.size() - count);
}

int currentIndex(const std::optional<QString>& currentItemText, int queued, int finished, bool isProcessing) {
    if (queued <= 0) return 0;
    if (currentItemText) {
        const QStringList pieces = currentItemText->split(u'/', Qt::SkipEmptyParts);
        bool isNumber = false;
        const qint64 k = pieces.isEmpty() ? 0 : pieces.front().toLongLong(&isNumber);
        // Clamped as a 64-bit number before narrowing to int. With five files queued, "7/5" gives
        // 5 and "0/5" gives 1; text without a leading number falls through to the count below.
        if (isNumber) return static_cast<int>(std::min<qint64>(std::max<qint64>(k, 1), queued));
    }
    // With five queued and two finished, a running batch is at 3.
    return isProcessing ? std::min(queued, finished + 1) : queued;
}

std::optional<QString> currentFile(int currentIndex, const QStringList& inputURLs) {
    if (inputURLs.isEmpty()) return std::nullopt;
    // Positions 0 and 1 both mean the first file, and one past the end falls back to the last.
    const qsizetype i = std::max(currentIndex - 1, 0);
    return QFileInfo(i < inputURLs.size() ? inputURLs[i] : inputURLs.back()).fileName();
}

// Matches the labels in the log classifier's route table exactly, so rewording one there without
// changing it here turns its badge to the standard tone.
RouteTone routeTone(const std::optional<QString>& routeText) {
    const QString route = routeText.value_or(QString());
    if (route == QLatin1String("Maximum Compression")) return RouteTone::maximumCompression;
    if (route == QLatin1String("Off")) return RouteTone::off;
    return RouteTone::standard;
}

}  // namespace kivo::OptimizePresenters
