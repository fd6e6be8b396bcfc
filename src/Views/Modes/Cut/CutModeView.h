#pragma once

// The Cut mode's screen: the drop card with the cut length and the batch; the settings card with
// a number field and a slider for the cut length; the footer with the batch status, the editable
// list of waiting files and the last error. All batch logic lives in its CutController.

#include "Modes/Cut/CutController.h"
#include "Views/Modes/Shared/BatchModeParts.h"
#include "Views/Modes/Shared/BatchModeView.h"

class QLabel;
class QLineEdit;
class QSlider;

namespace kivo {

class CutModeView : public BatchModeView {
    Q_OBJECT
public:
    // An empty engine means the real cutter.
    explicit CutModeView(AppChromeState& chrome, CutController::Engine engine = {}, QWidget* parent = nullptr);

    CutController* controller() const;
    SettingsDisclosureCard* settingsCard() const { return settings_; }
    BatchFooterCard* footer() const { return footer_; }
    QLineEdit* lengthField() const { return field_; }
    QSlider* lengthSlider() const { return slider_; }
    QLabel* lengthValue() const { return value_; }

protected:
    void refresh() override;

private:
    void commitField();

    SettingsDisclosureCard* settings_;
    BatchFooterCard* footer_;
    QLabel* value_;
    QLineEdit* field_;
    QSlider* slider_;
};

}  // namespace kivo
