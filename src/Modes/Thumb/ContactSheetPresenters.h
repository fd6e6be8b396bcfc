#pragma once

// The texts the Thumb and Face Find queues show, apart from their widgets.

#include "Modes/Shared/BatchQueueController.h"

#include <QString>

namespace kivo::ContactSheetPresenters {

// "Drop videos to build thumbs", or "Drop videos to find faces" for Face Find.
QString initialStatus(bool faceFind);
// The queue's texts: "Building thumbs..." / "Finding faces..." when a batch starts,
// "Building <i>/<n>" / "Finding <i>/<n>", and at its end "Saved thumbs" / "Saved face sheets", or
// "Done with errors".
BatchQueueController::Texts queueTexts(bool faceFind);

}  // namespace kivo::ContactSheetPresenters
