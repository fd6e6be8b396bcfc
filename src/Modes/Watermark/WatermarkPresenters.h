#pragma once

// The texts and colours the Full and Hidden Watermark screens show and the lines their runs log,
// apart from the controller and its widgets. Counts are whole numbers in plain decimal; "total"
// is the size of the current run, "completed" its finished files (saved or failed) and
// "remaining" the waiting files plus the running one.

#include "Engines/Watermark/WatermarkSettings.h"

#include <QColor>
#include <QString>
#include <QStringList>

#include <optional>

namespace kivo::WatermarkPresenters {

// "Watermarking 2/5" while file 2 of 5 runs.
QString watermarkingText(int current, int total);
// "Queued 1 video(s)" for a run below two files, else "Queued 3 left • 1/4 done".
QString queueStatusText(int remaining, int completed, int total);
// "drop batch: 3 file(s) [hidden]".
QString dropBatchLogLine(int count, WatermarkMode mode);
// The acceptance lines while idle: the batch line, then "drop: a.mp4" for one file or
// "drop[1]: a.mp4", "drop[2]: b.mov", ... for several.
QStringList dropLogLines(const QStringList& accepted, WatermarkMode mode);
// "queue +2 file(s)" for files accepted while one runs.
QString queueAddedLogLine(int count);
// "ui: watermark start 2/5 a.mp4".
QString startLogLine(int current, int total, const QString& input);
// "ui: inspect duration=12.0 size=1920x1080 fps=29.97" (the size's fractions dropped).
QString inspectLogLine(const WatermarkSourceInfo& info);
// "ui: Quick preset applied for 61s video".
QString quickPresetLogLine(double duration);
// "ui: watermark finished 4/4 a copy.mp4" and "ui: watermark failed 2/4 <reason>".
QString finishedLogLine(int completed, int total, const QString& output);
QString failedLogLine(int completed, int total, const QString& description);

// The route badge: "Full watermark" for a view of the full mode; otherwise the engine's route,
// else "Quick" or "Full" by the quick mode.
QString routeDisplayTitle(WatermarkMode initialMode, const std::optional<QString>& routeText, bool quickMode);
// Green for "Fast Segment Copy", orange for "Quick", blue for every other route.
QColor routeColor(const QString& routeTitle);
double routeFillOpacity(const QString& routeTitle);
// "Settings and logs live in the inspector." while idle; else the stage, or "Full encode
// fallback" (hidden view in quick mode) or "Processing" without one.
QString secondLine(bool isProcessing, const std::optional<QString>& stageText, WatermarkMode initialMode, bool quickMode);
// "Est 12s" (halves away from zero, at least 1).
QString estimateText(double seconds);
// "1/4 • 3 left" for a run of two or more files, else none.
std::optional<QString> queueChip(int completed, int total, int remaining);
// "42%" (halves away from zero).
QString percentText(double fraction);
// "7 log".
QString logChip(int lines);

// The seconds of the route line's "estimate=" field ("1/2 route=fastSegmentCopy, estimate=12.3s,
// ..."), or none.
std::optional<double> estimateFromRouteLine(const QString& line);

}  // namespace kivo::WatermarkPresenters
