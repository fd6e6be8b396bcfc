#pragma once

// The frame of a batch mode's screen: the workspace scaffold with the drop card on its stage and
// the settings and footer cards below, a drop target for files (taken as a copy), and the
// controller it shows. The controller outlives the view while its run goes on: the view tells it
// when it goes (ModeController::viewClosed) and never touches the run itself.

#include "Models/AppMode.h"
#include "Modes/Shared/BatchQueueController.h"
#include "Modes/Shared/ModeController.h"
#include "Views/DesignSystem/BatchQueueStatusView.h"
#include "Views/DesignSystem/DropStageCard.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/Modes/Shared/BatchModeParts.h"

#include <optional>
#include <tuple>

#include <QPointer>
#include <QWidget>

namespace kivo {

class BatchModeView : public QWidget {
    Q_OBJECT
public:
    ~BatchModeView() override;

    DropStageCard* dropCard() const { return dropCard_; }
    bool isTargeted() const { return targeted_; }
    // The controller shown (null once it is gone).
    ModeController* modeController() const { return controller_.data(); }
    // Shows the controller at once, answering a refresh asked for with refreshOnNextTurn (tests and
    // screenshots call it too).
    void refreshNow();

protected:
    // Takes ownership of `controller` (it is re-parented to the application so it can outlive
    // the view), unless it already has an owner (a controller kept for the whole session); builds
    // the scaffold from the given parts.
    BatchModeView(AppMode mode, ModeController* controller, QWidget* parent);
    void buildScaffold(QWidget* settings, QWidget* footer);
    // The scaffold of a screen with a stage of its own and, below it, a results panel over its
    // compact form, with no space between them.
    void buildResultsScaffold(QWidget* stage, QWidget* results, QWidget* compact);
    // Shows the controller: on the next turn of the loop after any number of its changes (see
    // refreshOnNextTurn), at once after a change of `isTargeted` or by refreshNow.
    virtual void refresh() = 0;
    // Asks for one refresh() on the next turn of the loop, however often it is asked in between.
    void refreshOnNextTurn();
    // Hand the drop card and the dock what they show; each is updated only when it changes (a
    // progress tick repaints the status card alone, not the card's shadows or the dock's rows).
    void showDropCard(const DropStageCardState& state);
    // The drop card of a queue's screen: `card` with the words the screen chose, and the drop
    // target, the queue's drop, count and run state and the accent filled in here.
    void showQueueDropCard(DropStageCardState card, const BatchQueueController& queue, const QColor& accent);
    // The dock of `controller`'s waiting files, its failed file with the reason.
    void showDock(QueueActionDock* dock, const QStringList& items, const ModeController& controller);
    // The footer of a queue's screen, its dock bound to the queue's waiting files and retry row.
    static BatchFooterCard* makeQueueFooter(BatchQueueController* queue, AppMode mode);
    // The footer of a queue's screen: its status card, the files waiting with the failed one,
    // and the red error text.
    void showQueueFooter(BatchFooterCard* footer, const BatchQueueController& queue, const QColor& accent);
    // The status card of a queue: its status, file, counters, progress, run and receiving state,
    // and its failed files as the run counts them.
    static BatchQueueStatusState queueStatus(const BatchQueueController& queue, const QColor& accent);

    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

    AppMode mode_;
    QPointer<ModeController> controller_;
    DropStageCard* dropCard_;

private:
    void setTargeted(bool targeted);
    bool targeted_ = false;
    bool refreshPending_ = false;
    std::optional<DropStageCardState> shownCard_;
    std::optional<std::tuple<QStringList, std::optional<QString>, QString>> shownDock_;
};

}  // namespace kivo
