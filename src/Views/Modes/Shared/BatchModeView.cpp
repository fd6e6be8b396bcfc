/*
 * Gives batch screens their layout, refresh timing and drop handling. A controller's change signal
 * marks a refresh as pending and a zero timer runs it, while a change of drag highlight refreshes
 * at once. The show methods carry state to the widgets; the card and the dock each have a
 * remembered last state, and equal state is not sent again. Dropped files go through the shared
 * route and come back to the controller as a file list. One build method is to be called, once,
 * since each installs the view's root layout.
 */
#include "Views/Modes/Shared/BatchModeView.h"

#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/FileDropAction.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Shell/GlobalFileDrop.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace kivo {

// The controller must not be null. One without a parent is handed to the application object, so it
// outlives this view and can serve a later one.
BatchModeView::BatchModeView(AppMode mode, ModeController* controller, QWidget* parent)
    : QWidget(parent), mode_(mode), controller_(controller), dropCard_(new DropStageCard) {
    // A controller its owner keeps (one for the whole session) stays with that owner.
    if (!controller->parent()) controller->setParent(QCoreApplication::instance());
    controller->viewOpened();
    setAcceptDrops(true);
    // A batch's engine reports many events per turn of the loop: the view shows them once.
    connect(controller, &ModeController::changed, this, &BatchModeView::refreshOnNextTurn);
}

BatchModeView::~BatchModeView() {
    if (controller_) {
        // Cut before viewClosed, so that a change signalled while closing can't reach a view that
        // is being destroyed.
        disconnect(controller_, nullptr, this, nullptr);
        controller_->viewClosed();
    }
}

// Settings may be null, and the footer then stands alone in the column; the footer itself is
// required.
void BatchModeView::buildScaffold(QWidget* settings, QWidget* footer) {
    auto* detail = new QWidget;
    auto* column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    if (settings) column->addWidget(settings);
    column->addWidget(footer);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ModuleWorkspaceScaffold(mode_, dropCard_, detail));
}

void BatchModeView::buildResultsScaffold(QWidget* stage, QWidget* results, QWidget* compact) {
    auto* detail = new QWidget;
    auto* detailColumn = new QVBoxLayout(detail);
    detailColumn->setContentsMargins(0, 0, 0, 0);
    // No gap is added between the two panels. A hidden widget takes no room in a box layout, so
    // whichever one is visible alone gets the whole column.
    detailColumn->setSpacing(0);
    detailColumn->addWidget(results);
    detailColumn->addWidget(compact);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ModuleWorkspaceScaffold(mode_, stage, detail, 18));
}

namespace {

// Compares field by field. A new field of the card state has to be added here too, or a change in
// that field alone would never reach the card.
bool sameCard(const DropStageCardState& a, const DropStageCardState& b) {
    return a.icon == b.icon && a.title == b.title && a.subtitle == b.subtitle && a.detail == b.detail &&
           a.chips == b.chips && a.isTargeted == b.isTargeted && a.isReceiving == b.isReceiving &&
           a.queueCount == b.queueCount && a.isProcessing == b.isProcessing && a.accent == b.accent;
}

}  // namespace

void BatchModeView::showDropCard(const DropStageCardState& state) {
    // shownCard_ starts empty, so the first state is always sent.
    if (shownCard_ && sameCard(*shownCard_, state)) return;
    shownCard_ = state;
    dropCard_->setState(state);
}

// The caller's copy supplies the icon, texts and chips; the live fields are overwritten here from
// the view and the queue, so values set in them beforehand are lost.
void BatchModeView::showQueueDropCard(DropStageCardState card, const BatchQueueController& queue, const QColor& accent) {
    card.isTargeted = isTargeted();
    card.isReceiving = queue.isReceivingDrop();
    card.queueCount = queue.queueCount();
    card.isProcessing = queue.isProcessing();
    card.accent = accent;
    showDropCard(card);
}

void BatchModeView::showDock(QueueActionDock* dock, const QStringList& items, const ModeController& controller) {
    // The items are part of the key although they are not passed on: going from two waiting files
    // to three with no failure still has to make the dock read its list again. The key doesn't
    // record which dock was updated, so it suits one dock per view.
    auto shown = std::make_tuple(items, controller.failedURL(), controller.failedReason());
    if (shownDock_ == shown) return;
    shownDock_ = std::move(shown);
    dock->setFailedItem(controller.failedURL(), controller.failedReason());  // re-reads the items too
}

void BatchModeView::refreshOnNextTurn() {
    // With 50 change signals in one turn, the first starts the timer, the other 49 return here,
    // and refresh runs once.
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // A direct refreshNow may have run since the timer was started; the flag is then clear and
        // a second refresh is skipped. Using the view as context also drops the call if the view
        // is destroyed first.
        if (refreshPending_) refreshNow();
    });
}

void BatchModeView::refreshNow() {
    // Cleared before refreshing, so that a change signalled during refresh schedules another one
    // and isn't lost.
    refreshPending_ = false;
    refresh();
}

void BatchModeView::setTargeted(bool targeted) {
    // Refreshes only when the highlight flips, and does so without waiting for the timer.
    if (targeted_ == targeted) return;
    targeted_ = targeted;
    refresh();
}

void BatchModeView::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls()) return;
    // The highlight follows acceptance: a drag that is refused leaves the card as it was.
    if (FileDropAction::acceptAsCopy(event)) setTargeted(true);
}

void BatchModeView::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls()) FileDropAction::acceptAsCopy(event);
}

void BatchModeView::dragLeaveEvent(QDragLeaveEvent*) { setTargeted(false); }

void BatchModeView::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so the highlight is cleared here, ahead of the early
    // return.
    setTargeted(false);
    if (!event->mimeData()->hasUrls() || !FileDropAction::acceptAsCopy(event)) return;
    // Local files and folders, in drop order, through the one drop route: folders are scanned off
    // the GUI thread, then the controller decides which files it takes.
    const QPointer<ModeController> controller = controller_;
    GlobalFileDrop::route(event->mimeData()->urls(), GlobalFileDrop::Keep::asDropped, this,
                          [controller](const QStringList& files) {
                              // The scan can finish late; the guarded pointer is null once the
                              // controller is gone, and the files are then dropped.
                              if (controller) controller->acceptViewDrop(files);
                          });
}

// The dock reads and writes the queue's own waiting list through this pair of callbacks. Each
// holds a guarded pointer, so once the queue is destroyed reads give an empty list, and writes and
// retries do nothing.
BatchFooterCard* BatchModeView::makeQueueFooter(BatchQueueController* queue, AppMode mode) {
    const QPointer<BatchQueueController> c(queue);
    auto* footer = new BatchFooterCard(
        {[c] { return c ? c->waitingURLs() : QStringList(); }, [c](const QStringList& urls) {
             if (c) c->setWaitingURLs(urls);
         }});
    footer->dock()->setAccent(KivoV2::accent(mode));
    footer->dock()->setRetry([c](const QString& url) {
        if (c) c->retry(url);
    });
    return footer;
}

BatchQueueStatusState BatchModeView::queueStatus(const BatchQueueController& queue, const QColor& accent) {
    BatchQueueStatusState status;
    status.status = queue.statusText();
    status.currentFile = queue.currentFileName();
    status.current = queue.statusCurrent();
    status.total = queue.statusTotal();
    status.progress = queue.statusProgress();
    status.isProcessing = queue.isProcessing();
    status.isReceiving = queue.isReceivingDrop();
    status.accent = accent;
    status.failedCount = queue.errorCount();
    status.failedFiles = queue.failedPositions();
    return status;
}

void BatchModeView::showQueueFooter(BatchFooterCard* footer, const BatchQueueController& queue, const QColor& accent) {
    // The status and the error are set on every call; only the dock is skipped when its state is
    // unchanged.
    footer->statusView()->setState(queueStatus(queue, accent));
    showDock(footer->dock(), queue.waitingURLs(), queue);
    footer->setErrorMessage(queue.errorMessage());
}

}  // namespace kivo
