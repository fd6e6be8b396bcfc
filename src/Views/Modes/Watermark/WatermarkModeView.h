#pragma once

// The screen of both watermark modes: the drop card, and one compact status card with the status
// line, the stage, the route badge and estimate, the queue, percent and log chips, the batch
// status and the editable queue. The settings and the logo are edited in the inspector; all batch
// logic and the sync with the module state live in its WatermarkController.

#include "Modes/Watermark/WatermarkController.h"
#include "Views/DesignSystem/WrappedTextLines.h"
#include "Views/Modes/Shared/BatchModeView.h"

class QLabel;
class QHBoxLayout;

namespace kivo {

class BatchQueueStatusView;
class QueueActionDock;
class TinyChipView;

class WatermarkModeView : public BatchModeView {
    Q_OBJECT
public:
    // `mode` is watermarkFull or watermarkHidden. Empty engines mean the real ones.
    WatermarkModeView(AppMode mode, AppChromeState& chrome, WatermarkModuleState& module, UserDefaults& defaults,
                      WatermarkController::Inspect inspect = {}, WatermarkController::Render render = {},
                      QWidget* parent = nullptr);

    WatermarkController* controller() const;
    QLabel* statusLabel() const { return status_; }
    QLabel* secondLineLabel() const { return secondLine_; }
    QLabel* routeBadge() const { return route_; }
    QLabel* estimateBadge() const { return estimate_; }
    TinyChipView* queueChip() const { return queueChip_; }
    TinyChipView* percentChip() const { return percent_; }
    TinyChipView* logChip() const { return log_; }
    BatchQueueStatusView* statusView() const { return statusView_; }
    QueueActionDock* dock() const { return dock_; }
    // The red line under the queue with the last failure and its cause; shown only while there is one.
    QLabel* errorLabel() const { return error_; }

protected:
    void refresh() override;

private:
    QLabel* status_;
    QLabel* secondLine_;
    QLabel* route_;
    QLabel* estimate_;
    TinyChipView* queueChip_;
    TinyChipView* percent_;
    TinyChipView* log_;
    BatchQueueStatusView* statusView_;
    QueueActionDock* dock_;
    FailureLabel* error_;
};

}  // namespace kivo
