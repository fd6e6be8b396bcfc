#pragma once

// The texts the Thumb and Face Find screens and queues show, apart from their widgets.

#include "Modes/Thumb/ContactSheetController.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kivo::ContactSheetPresenters {

using ModeChoice = ContactSheetController::ModeChoice;

// "Thumb", "Face", "Adult".
QString choiceTitle(ModeChoice choice);
// The choice's line under its title ("Best frames, spaced across the video", ...).
QString choiceSubtitle(ModeChoice choice);
// The choice's detail line in the mode panel ("Grided by best frames", "Preset: Showcase", ...).
QString choiceDetail(ModeChoice choice, ContactSheetController::AdultModePreset preset);
QString icon(bool faceFind);
// "Drop videos", or while a drag is over the view "Drop to build thumbs" / "Drop to find faces".
QString dropTitle(bool faceFind, bool isTargeted);
// Face Find's "Auto 3x3 face-sheet export.", else the choice's subtitle.
QString subtitle(bool faceFind, ModeChoice choice);
// The drop card's chips: the sheet, its grid ("3x3") and "Batch".
QStringList chips(bool faceFind, ModeChoice choice, int gridSide);
// "Scanned N video(s)" after a drop; before any, the first file of the batch, or none.
std::optional<QString> scanDetail(int lastScanCount, const QStringList& batch);

// "Drop videos to build thumbs", or "Drop videos to find faces" for Face Find.
QString initialStatus(bool faceFind);
// The queue's texts: "Building thumbs..." / "Finding faces..." when a batch starts,
// "Building <i>/<n>" / "Finding <i>/<n>", and at its end "Saved thumbs" / "Saved face sheets", or
// "Done with errors".
BatchQueueController::Texts queueTexts(bool faceFind);

}  // namespace kivo::ContactSheetPresenters
