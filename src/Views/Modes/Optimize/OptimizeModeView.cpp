/*
 * Connects the optimize controller to the drop card and to the two panels that take turns below
 * it. User actions in the panels go to the controller through callbacks and signals; state comes
 * back through refresh(), which copies the controller's values into plain structs and hands them
 * to the widgets. A timer regularly asks the controller to advance the displayed progress.
 */
#include "Views/Modes/Optimize/OptimizeModeView.h"

#include "Views/DesignSystem/Controls.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace kivo {

OptimizeModeView::OptimizeModeView(OptimizeController& controller, QWidget* parent)
    : BatchModeView(AppMode::optimize, &controller, parent) {
    // The callbacks hold a guarded pointer, which turns null when the controller is destroyed.
    // After that the queue reads as empty and the other callbacks do nothing.
    QPointer<OptimizeController> c(&controller);
    const QueueActionDock::ItemsBinding items{[c] { return c ? c->inputURLs() : QStringList(); },
                                              [c](const QStringList& urls) {
                                                  if (c) c->setInputURLs(urls);
                                              }};
    const QueueActionDock::Retry retry = [c](const QString& url) {
        if (c) c->retry(url);
    };
    results_ = new OptimizeResultsPanel(items, retry);
    compact_ = new OptimizeCompactPanel(items, retry);
    // The panels report a click on the log toggle but do not change themselves; the controller
    // holds the open or closed state for both.
    for (OptimizePanelBase* panel : {static_cast<OptimizePanelBase*>(results_), static_cast<OptimizePanelBase*>(compact_)}) {
        connect(panel, &OptimizePanelBase::logsToggled, this, [c] {
            if (c) c->toggleLogsExpanded();
        });
    }

    // The drop card, 6 points below the top, centred in a frame at least 320 points high.
    auto* stage = new QWidget;
    stage->setMinimumHeight(320);
    auto* stageColumn = new QVBoxLayout(stage);
    stageColumn->setContentsMargins(0, 6, 0, 0);
    stageColumn->setSpacing(0);
    stageColumn->addStretch();
    stageColumn->addWidget(dropCard_);
    stageColumn->addStretch();

    buildResultsScaffold(stage, results_, compact_);

    // Owned by the view, so the ticks end with it.
    ticker_ = new QTimer(this);
    ticker_->setInterval(OptimizeController::creepTickMilliseconds);
    connect(ticker_, &QTimer::timeout, this, [c] {
        if (c) c->advanceDisplayedProgress();
    });
    ticker_->start();

    // Left until both panels exist, because refresh() uses them without a null check.
    controller.viewAppeared();
    refreshNow();
}

// The cast holds because the constructor gives the base class an OptimizeController. Null once
// that controller is gone.
OptimizeController* OptimizeModeView::controller() const { return static_cast<OptimizeController*>(controller_.data()); }

// Takes one snapshot for whichever panel is showing. Without a controller it returns the struct's
// defaults.
OptimizePanelState OptimizeModeView::panelState() const {
    OptimizePanelState s;
    const OptimizeController* c = controller();
    if (!c) return s;
    s.statusText = c->statusText();
    s.stageText = c->stageText();
    s.routeText = c->routeText();
    s.currentItemText = c->currentItemText();
    s.displayedProgress = c->displayedProgress();
    s.isProcessing = c->isProcessing();
    s.logs = c->logs();
    s.failedURL = c->failedURL();
    s.failedReason = c->failedReason();
    s.failedCount = c->errorCount();
    s.isLogsExpanded = c->isLogsExpanded();
    s.queueChipLabel = c->queueChipLabel();
    s.stats = c->stats();
    s.currentIndex = c->currentIndex();
    s.currentFile = c->currentFile();
    s.total = static_cast<int>(c->inputURLs().size());
    s.errorMessage = c->errorMessage();
    s.tone = c->routeTone();
    return s;
}

void OptimizeModeView::refresh() {
    const OptimizeController* c = controller();
    if (!c) return;

    DropStageCardState card;
    card.icon = QStringLiteral("archivebox.fill");
    card.title = OptimizePresenters::dropCardTitle(isTargeted());
    card.subtitle = QStringLiteral("Smart gate, Telegram-ready fast start.");
    card.detail = c->dropCardDetail();
    card.chips = c->dropCardChips();
    card.isTargeted = isTargeted();
    card.queueCount = static_cast<int>(c->inputURLs().size());
    card.isProcessing = c->isProcessing();
    card.accent = KivoV2::accent(AppMode::optimize);
    showDropCard(card);

    const OptimizePanelState state = panelState();
    // The first finished result switches panels, and an emptied result list switches back. Only
    // the visible panel is given the state; the hidden one keeps its old contents until a refresh
    // shows it, and that same refresh updates it.
    const bool showsResults = !state.stats.empty();
    results_->setVisible(showsResults);
    compact_->setVisible(!showsResults);
    if (showsResults) {
        results_->setState(state);
    } else {
        compact_->setState(state);
    }
}

}  // namespace kivo
