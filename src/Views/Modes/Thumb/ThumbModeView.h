#pragma once

// The Thumb mode's screen (shown for the Thumb and Face Find modes): the drop card with the sheet
// kind, its grid and the batch; the footer with the mode panel (Thumb / Face / Adult), the adult
// preset pills while Adult is chosen, the batch status, the waiting files and the last error.
// The choice and the preset are stored settings; the batch logic lives in its controller.

#include "Views/Modes/Thumb/ContactSheetModeView.h"

#include <vector>

namespace kivo {

class SelectionPill;

class ThumbModeView : public ContactSheetModeView {
    Q_OBJECT
public:
    // `defaults` holds the choice, the preset and the grid settings; an empty exporter means the
    // real exporters.
    ThumbModeView(AppChromeState& chrome, UserDefaults& defaults, ContactSheetController::Exporter exporter = {},
                  QWidget* parent = nullptr);

    const std::vector<SelectionPill*>& choicePills() const { return choicePills_; }
    const std::vector<SelectionPill*>& presetPills() const { return presetPills_; }
    QWidget* presetSection() const { return presetSection_; }
    QLabel* choiceTitle() const { return choiceTitle_; }
    QLabel* choiceDetail() const { return choiceDetail_; }
    QLabel* choiceSubtitle() const { return choiceSubtitle_; }
    QLabel* presetTitle() const { return presetTitle_; }
    QLabel* presetSubtitle() const { return presetSubtitle_; }

protected:
    void refreshPanel(const ContactSheetController& c) override;

private:
    QWidget* makePanel();

    std::vector<SelectionPill*> choicePills_;
    std::vector<SelectionPill*> presetPills_;
    QWidget* presetSection_ = nullptr;
    QLabel* choiceTitle_ = nullptr;
    QLabel* choiceDetail_ = nullptr;
    QLabel* choiceSubtitle_ = nullptr;
    QLabel* presetTitle_ = nullptr;
    QLabel* presetSubtitle_ = nullptr;
};

}  // namespace kivo
