#pragma once

// The texts the Encode screen and its queue show, apart from its widgets.

#include "Engines/Encode/VideoEncodePreset.h"
#include "Modes/Shared/BatchQueueController.h"

#include <QString>
#include <QStringList>

namespace kivo::EncodePresenters {

// "Drop videos".
QString initialStatus();
// The queue's texts: "Queued <n> video(s)", "Encoding <i>/<n>", "Queued <n> left",
// "Completed <n> video(s)" or "Completed with errors".
BatchQueueController::Texts texts();
// The drop card's chips: the preset's title, "Queue <n>", "Batch".
QStringList chips(VideoEncodePreset preset, int queueCount);

}  // namespace kivo::EncodePresenters
