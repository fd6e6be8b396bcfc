#pragma once

// The Encode mode's screen: the drop card with the preset, queue size and current file; the
// settings card with one pill per preset; the footer with the batch status, the editable queue
// and the last error. All batch logic lives in its EncodeController.

#include "Modes/Encode/EncodeController.h"
#include "Views/Modes/Shared/BatchModeParts.h"
#include "Views/Modes/Shared/BatchModeView.h"

#include <vector>

namespace kivo {

class EncodeModuleState;
class SelectionPill;

class EncodeModeView : public BatchModeView {
    Q_OBJECT
public:
    // An empty engine means the real encoder. With a shared state the controller's preset is that
    // state's (the inspector shows the preset's encoder).
    explicit EncodeModeView(AppChromeState& chrome, EncodeController::Engine engine = {}, QWidget* parent = nullptr,
                            EncodeModuleState* shared = nullptr);

    EncodeController* controller() const;
    SettingsDisclosureCard* settingsCard() const { return settings_; }
    BatchFooterCard* footer() const { return footer_; }
    const std::vector<SelectionPill*>& presetPills() const { return pills_; }

protected:
    void refresh() override;

private:
    SettingsDisclosureCard* settings_;
    BatchFooterCard* footer_;
    std::vector<SelectionPill*> pills_;
};

}  // namespace kivo
