#pragma once

// The texts and numbers the Smart Optimize screen shows, as pure functions of its state: the drop
// card's chips, the result rows (sizes, saving, time, codecs and bit rates), the status card's
// position and file, the log box and the tone of the stage, route and item badges.

#include "Engines/Optimize/VideoOptimizerTypes.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace kivo::OptimizePresenters {

// "1 file" for none or one queued file, else "<n> files".
QString queueChipLabel(int queued);
// The drop card's chips: mode, minimum visual quality as a percentage, output policy, queue.
QStringList dropCardChips(const VideoOptimizer::Settings& settings, int queued);
// The name of the first queued file; none for an empty queue.
std::optional<QString> dropCardDetail(const QStringList& inputURLs);
QString dropCardTitle(bool isTargeted);

// Megabytes of 1024 × 1024 bytes, whole ("2 MB"); gigabytes with two decimals from 1024 MB on.
QString formatBytes(std::int64_t bytes);
// "37% saved".
QString savedText(double savedPercent);
// Minutes and seconds of a duration rounded to whole seconds ("01:15"; minutes are not capped).
QString durationText(double seconds);
// "2.5 Mbps".
QString bitRateText(std::int64_t bitsPerSecond);
// "Codec h264 → hevc  |  8.0 Mbps → 2.5 Mbps"; a missing codec reads "-".
QString codecLine(const VideoOptimizer::Result& result);
// "4 finished item(s)".
QString finishedItemsText(int count);
// "3 clip(s) queued": the queue after a drop.
QString queuedText(int queued);
// "Optimizing 2/5" for the item label "2/5".
QString optimizingText(const QString& item);
// A batch's end: "Queued <n> more" while files wait, else "Done with errors" when a batch failed
// since files were dropped while idle, else "Done".
QString batchEndText(int waiting, bool hadErrors);
// "12 log".
QString logCountText(int count);
// The compact panel's second line: the stage (or "Processing") while a batch runs, else a hint.
QString compactStageLine(bool isProcessing, const std::optional<QString>& stageText);
// The whole percentage, rounded half away from zero ("46%").
QString percentText(double fraction);
// The newest `count` log lines, oldest first.
QStringList lastLogLines(const QStringList& logs, int count = 10);

// The 1-based position of the file in work for the status card: from the item text ("2/5") held
// within the queue, else the next unfinished file while a batch runs, else the queue size; 0 for
// an empty queue.
int currentIndex(const std::optional<QString>& currentItemText, int queued, int finished, bool isProcessing);
// The name of the file at that position (or of the last queued file); none for an empty queue.
std::optional<QString> currentFile(int currentIndex, const QStringList& inputURLs);

// Every badge and the compact progress bar take their colour from the route label.
enum class RouteTone {
    maximumCompression,  // orange
    off,                 // the secondary text colour
    standard,            // blue, also before any route is known
};
RouteTone routeTone(const std::optional<QString>& routeText);

}  // namespace kivo::OptimizePresenters
