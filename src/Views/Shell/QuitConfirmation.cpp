#include "Views/Shell/QuitConfirmation.h"

#include "Library/JoinQueueCoordinator.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

namespace kivo {

QuitConfirmation::QuitConfirmation(DesktopServices& services, std::chrono::milliseconds stopTimeout)
    : services_(services), stopTimeout_(stopTimeout) {}

QuitConfirmation::Reply QuitConfirmation::shouldTerminate(QWidget* parent) {
    if (!joinQueue_ || !joinQueue_->hasActiveWork()) return Reply::terminateNow;
    if (services_.askQuitWhileJoining(parent) != QuitChoice::quitAndCancel) return Reply::cancel;
    if (joinQueue_) {
        joinQueue_->shutdown();
        waitUntilStopped();
    }
    return Reply::terminateNow;
}

// The running job ends (and removes its partial output) when its executor returns; the queue
// reports it through jobsChanged on this thread, so the event loop keeps running meanwhile.
void QuitConfirmation::waitUntilStopped() {
    if (!joinQueue_ || !joinQueue_->runningJob()) return;
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(joinQueue_.data(), &JoinQueueCoordinator::jobsChanged, &loop, [this, &loop] {
        if (!joinQueue_ || !joinQueue_->runningJob()) loop.quit();
    });
    QObject::connect(joinQueue_.data(), &QObject::destroyed, &loop, &QEventLoop::quit);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    timeout.start(stopTimeout_);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    QApplication::restoreOverrideCursor();
}

}  // namespace kivo
