#pragma once

// The Face Find screen: a 3x3 face sheet per dropped video, written by the face-find exporter
// with the contact-sheet settings as stored. Its drop card, a fixed header ("Face Find",
// "Active preset: 3x3 face-sheet", "Face-first"), the batch status, the waiting files and the
// last error. The batch logic lives in its controller.

#include "Views/Modes/Thumb/ContactSheetModeView.h"

namespace kivo {

class FaceFindModeView : public ContactSheetModeView {
    Q_OBJECT
public:
    // An empty exporter means the real face-find exporter.
    FaceFindModeView(AppChromeState& chrome, UserDefaults& defaults, ContactSheetController::Exporter exporter = {},
                     QWidget* parent = nullptr);
};

}  // namespace kivo
