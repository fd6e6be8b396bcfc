#pragma once

// The check every quit request goes through (Quit, closing the window, a termination signal):
// with the join queue still working the user is asked first. "Quit and Cancel" cancels the
// running join and every waiting one and lets the app quit only once the running work has
// stopped, so no partial output, temporary folder or child process outlives it (the wait is
// bounded). The question closes by itself, as if confirmed, when the queue ends while it is
// shown. A termination signal (a logout, a shutdown) asks nothing: it cancels the joins the
// same way and quits.

#include "Library/JoinQueueCoordinator.h"
#include "Views/Shell/DesktopServices.h"

#include <QPointer>

#include <chrono>

class QWidget;

namespace kivo {

class QuitConfirmation {
public:
    enum class Reply { terminateNow, cancel };

    QuitConfirmation(DesktopServices& services, std::chrono::milliseconds stopTimeout = std::chrono::seconds(20));

    // Handed over each time the window's content is shown; never kept alive by this object.
    void setJoinQueue(JoinQueueCoordinator* queue) { joinQueue_ = queue; }

    // Asks when needed; after "Quit and Cancel" it returns only when the queue has no running
    // work left (or the timeout passed), keeping the GUI responsive meanwhile. A quit request
    // that comes while an earlier one is still being answered is refused: the earlier one goes
    // on.
    Reply shouldTerminate(QWidget* parent);

    // A termination signal came: cancels the running join and every waiting one now, answers a
    // question being asked with "Quit and Cancel", and lets every later quit request through
    // without asking. True when a quit request is under way (its close goes on and quits the
    // app); false when the caller has to request the quit.
    bool terminateWithoutAsking();

    bool isTerminating() const { return terminating_; }

private:
    bool ask(QWidget* parent);
    void waitUntilStopped();

    DesktopServices& services_;
    std::chrono::milliseconds stopTimeout_;
    QPointer<JoinQueueCoordinator> joinQueue_;
    // The question being asked, if any.
    QuitQuestion* question_ = nullptr;
    // A quit request is being answered (asked, or waiting for the cancelled join).
    bool busy_ = false;
    bool terminating_ = false;
};

}  // namespace kivo
