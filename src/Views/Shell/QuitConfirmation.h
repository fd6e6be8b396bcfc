#pragma once

// The check every quit request goes through (Quit, closing the window): with the join queue
// still working the user is asked first. "Quit and Cancel" cancels the running join and every
// waiting one and lets the app quit only once the running work has stopped, so no partial
// output, temporary folder or child process outlives it (the wait is bounded).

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
    // work left (or the timeout passed), keeping the GUI responsive meanwhile.
    Reply shouldTerminate(QWidget* parent);

private:
    void waitUntilStopped();

    DesktopServices& services_;
    std::chrono::milliseconds stopTimeout_;
    QPointer<JoinQueueCoordinator> joinQueue_;
};

}  // namespace kivo
