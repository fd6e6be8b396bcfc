/*
 * Turns run counts, probe facts, routes and stages into the wording, colours and log lines of the
 * watermark screens. Every function works from its arguments alone and keeps no run state, so the
 * caller must pass counts that belong to the same moment. Small helpers for whole numbers,
 * decimals and file names feed the public functions, which keeps the number format the same across
 * them. The route title links several functions: the colour and the fill opacity are picked by
 * comparing its exact text. One function goes the other way and reads the estimated seconds back
 * out of an engine log line.
 */
#include "Modes/Watermark/WatermarkPresenters.h"

#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace kivo::WatermarkPresenters {

namespace {

// Half away from zero, to a whole number.
long long roundedWhole(double value) { return std::llround(value); }

QString number(long long value) { return QString::number(value); }

// "c/t" with the total never below the count.
QString ofTotal(int completed, int total) {
    // A count above the total raises the total with it: 3 finished of 2 reads "3/3".
    return number(completed) + QLatin1Char('/') + number(std::max(total, completed));
}

// The shortest decimal that reads back as the same number, always with a fraction ("12.0").
QString shortestDecimal(double value) {
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // A value in exponent form must not get ".0", since the suffix would land after the exponent;
    // infinity and NaN also keep their bare text.
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) {
        text += QStringLiteral(".0");
    }
    return text;
}

QString fileName(const QString& path) { return QFileInfo(path).fileName(); }

}  // namespace

QString watermarkingText(int current, int total) {
    return QStringLiteral("Watermarking ") + number(current) + QLatin1Char('/') + number(total);
}

QString queueStatusText(int remaining, int completed, int total) {
    // Below two files the completed count is ignored, so only the remaining files are named.
    if (total < 2) return QStringLiteral("Queued ") + number(remaining) + QStringLiteral(" video(s)");
    return QStringLiteral("Queued ") + number(remaining) + QStringLiteral(" left • ") + number(completed) +
           QLatin1Char('/') + number(total) + QStringLiteral(" done");
}

QString dropBatchLogLine(int count, WatermarkMode mode) {
    return QStringLiteral("drop batch: ") + number(count) + QStringLiteral(" file(s) [") + title(mode).toLower() +
           QLatin1Char(']');
}

QStringList dropLogLines(const QStringList& accepted, WatermarkMode mode) {
    QStringList lines{dropBatchLogLine(static_cast<int>(accepted.size()), mode)};
    if (accepted.size() == 1) {
        lines << QStringLiteral("drop: ") + fileName(accepted.front());
        return lines;
    }
    // The index starts at zero but the label at one, so accepted[0] is logged as "drop[1]".
    for (qsizetype i = 0; i < accepted.size(); ++i) {
        lines << QStringLiteral("drop[") + number(i + 1) + QStringLiteral("]: ") + fileName(accepted[i]);
    }
    return lines;
}

QString queueAddedLogLine(int count) { return QStringLiteral("queue +") + number(count) + QStringLiteral(" file(s)"); }

QString startLogLine(int current, int total, const QString& input) {
    return QStringLiteral("ui: watermark start ") + number(current) + QLatin1Char('/') + number(total) +
           QLatin1Char(' ') + fileName(input);
}

QString inspectLogLine(const WatermarkSourceInfo& info) {
    return QStringLiteral("ui: inspect duration=") + shortestDecimal(info.duration) + QStringLiteral(" size=") +
           number(static_cast<long long>(info.size.width())) + QLatin1Char('x') +
           number(static_cast<long long>(info.size.height())) + QStringLiteral(" fps=") + shortestDecimal(info.fps);
}

QString quickPresetLogLine(double duration) {
    return QStringLiteral("ui: Quick preset applied for ") + number(roundedWhole(duration)) + QStringLiteral("s video");
}

QString finishedLogLine(int completed, int total, const QString& output) {
    return QStringLiteral("ui: watermark finished ") + ofTotal(completed, total) + QLatin1Char(' ') + fileName(output);
}

QString failedLogLine(int completed, int total, const QString& description) {
    return QStringLiteral("ui: watermark failed ") + ofTotal(completed, total) + QLatin1Char(' ') + description;
}

QString routeDisplayTitle(WatermarkMode initialMode, const std::optional<QString>& routeText, bool quickMode) {
    if (initialMode != WatermarkMode::hidden) return QStringLiteral("Full watermark");
    // An empty route counts as none, so the badge falls back to the quick mode and never goes
    // blank.
    if (routeText && !routeText->isEmpty()) return *routeText;
    return quickMode ? QStringLiteral("Quick") : QStringLiteral("Full");
}

QColor routeColor(const QString& routeTitle) {
    // The match is exact and case-sensitive. Rewording "Quick" in routeDisplayTitle without
    // changing it here and in routeFillOpacity would turn that badge blue and lower its fill to
    // 0.18.
    if (routeTitle == QLatin1String("Fast Segment Copy")) return QColor::fromRgbF(0.06f, 0.62f, 0.22f);
    if (routeTitle == QLatin1String("Quick")) return QColor::fromRgbF(0.9f, 0.5f, 0.05f);
    return QColor::fromRgbF(0.15f, 0.35f, 0.95f);
}

double routeFillOpacity(const QString& routeTitle) { return routeTitle == QLatin1String("Quick") ? 0.2 : 0.18; }

QString secondLine(bool isProcessing, const std::optional<QString>& stageText, WatermarkMode initialMode, bool quickMode) {
    // Idle is tested first, so a stage text left from an earlier file can't show once processing
    // stops.
    if (!isProcessing) return QStringLiteral("Settings and logs live in the inspector.");
    if (stageText) return *stageText;
    if (initialMode == WatermarkMode::hidden && quickMode) return QStringLiteral("Full encode fallback");
    return QStringLiteral("Processing");
}

QString estimateText(double seconds) {
    // The floor applies after rounding: 0.4 rounds to 0 and shows "Est 1s", while 2.5 shows "Est
    // 3s".
    return QStringLiteral("Est ") + number(std::max<long long>(1, roundedWhole(seconds))) + QLatin1Char('s');
}

std::optional<QString> queueChip(int completed, int total, int remaining) {
    if (total < 2) return std::nullopt;
    return number(completed) + QLatin1Char('/') + number(total) + QStringLiteral(" • ") + number(remaining) +
           QStringLiteral(" left");
}

// The fraction is not clamped, and rounding can show "100%" before the end: 0.996 gives 99.6, then
// 100.
QString percentText(double fraction) { return number(roundedWhole(fraction * 100)) + QLatin1Char('%'); }

QString logChip(int lines) { return number(lines) + QStringLiteral(" log"); }

std::optional<double> estimateFromRouteLine(const QString& line) {
    static const QString key = QStringLiteral(", estimate=");
    if (!line.contains(QStringLiteral("route="))) return std::nullopt;
    // The key includes the comma and space before the name, so an estimate that opens the line is
    // not found.
    const qsizetype at = line.indexOf(key);
    if (at < 0) return std::nullopt;
    QString value = line.mid(at + key.size());
    const qsizetype comma = value.indexOf(QLatin1Char(','));
    // Later fields must go before the conversion, which fails on trailing text. "12.3s, ..."
    // becomes "12.3s", then "12.3" once the unit is removed.
    if (comma >= 0) value.truncate(comma);
    value.remove(QLatin1Char('s'));
    bool ok = false;
    const double seconds = value.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

}  // namespace kivo::WatermarkPresenters
