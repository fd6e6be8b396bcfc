#pragma once

// The Smart Optimize screen: the drop card with the mode, quality, output policy and queue
// chips, and below it the results panel once any file has finished, else the compact status
// panel. It has no settings of its own (the inspector edits them). It shows the session's one
// OptimizeController, which outlives it; while the view is shown a ticker lets the progress creep.

#include "Modes/Optimize/OptimizeController.h"
#include "Views/Modes/Optimize/OptimizeStatusPanels.h"
#include "Views/Modes/Shared/BatchModeView.h"

class QTimer;

namespace kivo {

class OptimizeModeView : public BatchModeView {
    Q_OBJECT
public:
    explicit OptimizeModeView(OptimizeController& controller, QWidget* parent = nullptr);

    OptimizeController* controller() const;
    OptimizeResultsPanel* resultsPanel() const { return results_; }
    OptimizeCompactPanel* compactPanel() const { return compact_; }
    // What both panels are given now.
    OptimizePanelState panelState() const;

protected:
    // A batch changes many fields per log line: one repaint of the screen per turn of the loop.
    void refresh() override;

private:
    OptimizeResultsPanel* results_;
    OptimizeCompactPanel* compact_;
    QTimer* ticker_;
};

}  // namespace kivo
