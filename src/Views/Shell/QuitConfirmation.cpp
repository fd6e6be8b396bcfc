#include "Views/Shell/QuitConfirmation.h"

#include "Library/JoinQueueCoordinator.h"

#include <QApplication>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>

namespace kivo {

QuitConfirmation::QuitConfirmation(DesktopServices& services, std::chrono::milliseconds stopTimeout)
    : services_(services), stopTimeout_(stopTimeout) {}

QuitConfirmation::Reply QuitConfirmation::shouldTerminate(QWidget* parent) {
    if (busy_) return Reply::cancel;
    if (!joinQueue_ || !joinQueue_->hasActiveWork()) return Reply::terminateNow;
    busy_ = true;
    const auto done = qScopeGuard([this] { busy_ = false; });
    if (!terminating_ && !ask(parent)) return Reply::cancel;
    if (joinQueue_) {
        joinQueue_->shutdown();
        waitUntilStopped();
    }
    return Reply::terminateNow;
}

bool QuitConfirmation::terminateWithoutAsking() {
    terminating_ = true;
    if (joinQueue_) joinQueue_->shutdown();
    if (question_) question_->answer(QuitChoice::quitAndCancel);
    return busy_;
}

// True for "Quit and Cancel", also when the queue ended (or went away) while the question was
// shown: nothing is left to ask about, so the quit goes on as if confirmed.
bool QuitConfirmation::ask(QWidget* parent) {
    QuitQuestion question;
    const auto ended = [this, &question] {
        if (!joinQueue_ || !joinQueue_->hasActiveWork()) question.answer(QuitChoice::quitAndCancel);
    };
    QObject::connect(joinQueue_.data(), &JoinQueueCoordinator::jobsChanged, &question, ended);
    QObject::connect(joinQueue_.data(), &QObject::destroyed, &question,
                     [&question] { question.answer(QuitChoice::quitAndCancel); });
    question_ = &question;
    const QuitChoice choice = services_.askQuitWhileJoining(parent, question);
    question_ = nullptr;
    return choice == QuitChoice::quitAndCancel;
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
