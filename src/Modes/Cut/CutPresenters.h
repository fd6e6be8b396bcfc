#pragma once

// The texts the Cut screen and its queue show, apart from its widgets.

#include "Modes/Shared/BatchQueueController.h"

#include <QString>
#include <QStringList>

namespace kivo::CutPresenters {

// "Drop videos".
QString initialStatus();
// The queue's texts: "Processing..." when a batch starts, "Cutting <i>/<n>", and at its end
// "Saved <n> video(s)" or "Completed with <n> error(s)".
BatchQueueController::Texts queueTexts();
// "First 20 seconds, batch export." for a cut of `seconds` whole seconds.
QString subtitle(qint64 seconds);
// The drop card's chips: "Auto", "20s", "Batch".
QStringList chips(qint64 seconds);

}  // namespace kivo::CutPresenters
