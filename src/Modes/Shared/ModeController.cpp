/*
 * Carries a mode's controller from its construction to its own deletion. Changes of the run state
 * come out as the controller's changed(), which also runs reportBusy(), so the chrome's count of
 * running batches follows isBusy(). While listening, the controller passes global drops and
 * retries to the subclass's virtual methods. Registered controllers can be found again by mode and
 * chrome, which lets a new view take up a batch still going.
 */
#include "Modes/Shared/ModeController.h"

#include "Library/DroppedURLResolver.h"
#include "Models/KivoVideoNotifications.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace kivo {

namespace {

// Every controller registered for its mode, while it lives.
std::vector<QPointer<ModeController>>& registered() {
    static std::vector<QPointer<ModeController>> controllers;
    return controllers;
}

}  // namespace

ModeController::ModeController(AppChromeState& chrome, QString initialStatus, Lifetime lifetime)
    : chrome_(chrome), chromeAlive_(&chrome), lifetime_(lifetime), ownState_(std::move(initialStatus)), state_(&ownState_) {
    start();
}

ModeController::ModeController(AppChromeState& chrome, ModeRunState& state, Lifetime lifetime)
    : chrome_(chrome), chromeAlive_(&chrome), lifetime_(lifetime), state_(&state) {
    // A controller still finishing its batch may outlive the state it ran on (its owner went
    // first, as at quit): from then on it works on its own, never on the freed one.
    connect(&state, &QObject::destroyed, this, [this] {
        // The old state's connection dies with it, so changed() has to be wired anew to the own
        // state, which this constructor left without an initial status.
        state_ = &ownState_;
        connect(state_, &ModeRunState::changed, this, &ModeController::changed);
    });
    start();
}

void ModeController::start() {
    connect(state_, &ModeRunState::changed, this, &ModeController::changed);
    connect(this, &ModeController::changed, this, &ModeController::reportBusy);
    if (lifetime_ == Lifetime::view) {
        listen();
    } else {
        viewClosed_ = true;  // no view yet
    }
}

ModeController::~ModeController() {
    // The subclass is already destroyed here and isBusy() is pure virtual, so the remembered flag
    // tells whether a batchStarted() still needs its batchEnded().
    if (reportedBusy_ && chromeAlive_) chromeAlive_->batchEnded();
}

ModeController* ModeController::running(AppMode mode, const AppChromeState& chrome) {
    auto& controllers = registered();
    // Deleted controllers leave null pointers behind; they go first because the loop dereferences
    // each entry.
    std::erase_if(controllers, [](const QPointer<ModeController>& c) { return c.isNull(); });
    for (const QPointer<ModeController>& c : controllers) {
        // The address alone would not do: a new chrome can be created where a destroyed one stood,
        // so chromeAlive_ is asked too.
        if (c->mode_ == mode && &c->chrome_ == &chrome && c->chromeAlive_ && c->isBusy()) return c.data();
    }
    return nullptr;
}

void ModeController::registerAs(AppMode mode) {
    mode_ = mode;
    registered().emplace_back(this);
}

void ModeController::reportBusy() {
    const bool busy = isBusy();
    // changed() fires far more often than busyness turns. Only a difference is reported, which
    // keeps the calls paired: busy, busy, idle gives one start and one end.
    if (busy == reportedBusy_) return;
    reportedBusy_ = busy;
    if (!chromeAlive_) return;
    if (busy) {
        chromeAlive_->batchStarted();
    } else {
        chromeAlive_->batchEnded();
    }
}

void ModeController::listen() {
    if (listening_) return;
    listening_ = true;
    auto& center = NotificationCenter::defaultCenter();
    // The callbacks hold a guarded pointer instead of this, so a notification arriving after the
    // deletion does nothing.
    const QPointer<ModeController> self(this);
    dropObserver_ = center.addObserver(KivoVideoNotifications::kivoVideoGlobalFileDrop(), [self](const Notification& n) {
        if (!self) return;
        if (const std::optional<QStringList> urls = KivoVideoNotifications::droppedURLs(n.userInfo)) {
            self->acceptDroppedURLs(*urls);
        }
    });
    retryObserver_ = center.addObserver(KivoVideoNotifications::kivoVideoRetryCurrent(), [self](const Notification&) {
        if (self) self->retryFailedItem();
    });
}

void ModeController::viewOpened() {
    ++openViews_;
    viewClosed_ = false;
    listen();
}

void ModeController::viewClosed() {
    // A controller of Lifetime::view listens without any viewOpened(), so its first viewClosed()
    // would count to -1; the floor of 0 lets it pass as the last view closing.
    openViews_ = std::max(openViews_ - 1, 0);
    if (openViews_ > 0) return;
    viewClosed_ = true;
    listening_ = false;
    dropObserver_.reset();
    retryObserver_.reset();
    runEnded();
}

void ModeController::runEnded() {
    reportBusy();
    // Deferred to the event loop, because callers such as viewClosed() and endBatch() are still
    // inside the controller at this point.
    if (lifetime_ == Lifetime::view && viewClosed_ && !isBusy()) deleteLater();
}

void ModeController::endBatch(const QString& endText, bool nothingWaits, OutputNames::Run& outputNames,
                              const std::optional<QString>& lastOutput) {
    state().setStatusText(endText);
    emit changed();
    if (!nothingWaits) return;
    outputNames.end();
    if (lastOutput) postExport(*lastOutput);
    runEnded();
}

QStringList ModeController::videoFiles(const QStringList& urls) {
    QStringList kept;
    for (const QString& url : urls) {
        if (DroppedURLResolver::supportedVideoExtensions().contains(QFileInfo(url).suffix().toLower())) kept << url;
    }
    return kept;
}

QString ModeController::folderOf(const QString& path) { return QFileInfo(path).absolutePath(); }

void ModeController::setFailedURL(std::optional<QString> url, QString reason) {
    // A reason never stays behind without its file, and clearing an already empty failure then
    // compares equal and emits nothing.
    if (!url) reason.clear();
    if (failedURL_ == url && failedReason_ == reason) return;
    failedURL_ = std::move(url);
    failedReason_ = std::move(reason);
    emit changed();
}

void ModeController::flashReceiving() {
    receiving_ = true;
    emit changed();
    // With this as its context, the timer's callback is dropped if the controller is deleted
    // first.
    QTimer::singleShot(receivingFlashMilliseconds, this, [this] {
        receiving_ = false;
        emit changed();
    });
}

void ModeController::postExport(const QString& output) {
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoDidExport(), QVariant(output));
}

}  // namespace kivo
