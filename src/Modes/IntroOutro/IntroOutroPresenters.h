#pragma once

// The texts the Intro/Outro screen shows, apart from its widgets.

#include "Models/IntroOutroOverlayResult.h"
#include "Models/IntroOutroOverlaySettings.h"
#include "Modes/Shared/BatchQueueController.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace kivo::IntroOutroPresenters {

// The status before any drop: "Drop videos to add intro/outro logo".
QString initialStatus();
// The queue's texts: "Processing <n> video(s)" when a batch starts; nothing else (each file's
// "Item i/n" is its stage line, and the batch's end is batchEndText).
BatchQueueController::Texts queueTexts();
// "Item 2/5".
QString itemText(int position, int count);
// "[2] ": the beginning of every log line of the batch's second file.
QString logTag(int position);
// The three log line beginnings that set the route line.
bool isRouteLine(const QString& line);
// The stage line of a batch with a completed file: "Done".
QString doneStage();
// "Completed <n> video(s)", or "No completed overlay" when none completed; with failed files,
// "Completed 1 video(s), 2 failed" or "No completed overlay, 2 failed".
QString batchEndText(int completed, int failed = 0);
// The chip of a failed file's row: "Failed".
QString failedChip();

// The drop card's chips: "On"/"Off", the duration in whole seconds ("5s"; halves away from zero),
// the logo size's title and the position's title.
QStringList dropCardChips(const IntroOutroOverlaySettings& settings);
QString dropCardTitle(bool isTargeted);
// The name of the first waiting file; none when nothing waits.
std::optional<QString> dropCardDetail(const QStringList& inputURLs);

// A file size in decimal units (1 kB = 1000 bytes, 1 MB = 1 000 000 bytes): "512 bytes",
// "1 byte", "12 KB", "2.5 MB", "1.23 GB", "4.56 TB". Negative sizes read as 0 bytes.
QString byteCountText(std::int64_t bytes);
// "37% saved" (whole percent, halves away from zero).
QString savedText(const IntroOutroOverlayResult& result);
// "01:15": whole minutes and seconds, never negative; minutes are not capped.
QString timeText(double seconds);
// "Codec h264 → h264  |  8.0 Mbps → 2.5 Mbps"; a missing codec reads "-".
QString codecLine(const IntroOutroOverlayResult& result);
// The compact panel's second line: the route or error line, else the stage (or "Processing")
// while a batch runs, else a hint.
QString compactSecondLine(const std::optional<QString>& routeText, bool isProcessing,
                          const std::optional<QString>& stageText);
// "62%" (halves away from zero).
QString percentText(double progress);
// "12 log".
QString logCountText(int count);

}  // namespace kivo::IntroOutroPresenters
