#pragma once

// What the two contact-sheet screens share: the drop card, and the footer card with their own
// panel on top of the batch status, the editable list of waiting files and the last error. The
// batch logic lives in the ContactSheetController the screen shows.

#include "Modes/Thumb/ContactSheetController.h"
#include "Views/Modes/Shared/BatchModeParts.h"
#include "Views/Modes/Shared/BatchModeView.h"

class QLabel;

namespace kivo {

class ContactSheetModeView : public BatchModeView {
    Q_OBJECT
public:
    ContactSheetController* controller() const;
    BatchFooterCard* footer() const { return footer_; }

protected:
    // `mode` names the screen's scaffold and accent. The screen puts its own panel on top of the
    // footer's content.
    ContactSheetModeView(AppMode mode, ContactSheetController* controller, QWidget* parent);
    void refresh() override;
    // The screen's own panel, after the shared parts were refreshed.
    virtual void refreshPanel(const ContactSheetController&) {}

    // A label in the screen's type (rounded, by pixel size).
    static QLabel* textLabel(const QString& text, double size, QFont::Weight weight, bool secondary);

private:
    BatchFooterCard* footer_;
};

}  // namespace kivo
