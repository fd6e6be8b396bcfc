#include "App/KivoVideoApp.h"

#include "Platform/Media/LibavLog.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Task.h"
#include "Headless/SmokeTestHarness.h"
#include "Library/ModuleInspectorStates.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Shell/DesktopServices.h"
#include "Views/Modes/Join/PreviewPanelWindow.h"
#include "Views/Shell/MainWindow.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>

extern "C" {
#include <libavutil/log.h>
}

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

static void initResources() { Q_INIT_RESOURCE(resources); }

namespace kivo::KivoVideoApp {

namespace {

int signalPipe[2] = {-1, -1};

// What a termination signal does, on the GUI thread; until the window exists, a plain quit.
std::function<void()> terminationRequested;

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM / SIGINT / SIGHUP close the app through the event loop, so it shuts down cleanly.
void installTerminationHandlers(QApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
        if (terminationRequested) {
            terminationRequested();
        } else {
            QApplication::quit();
        }
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// Nothing may outlive the window: cancels every running task and child process, then waits a
// bounded time. False (with a log line per task) when something did not stop.
bool stopBackgroundWork() {
    Task::cancelAll();
    ChildProcess::terminateAll();
    if (Task::waitAll(std::chrono::seconds(5))) return true;
    for (const std::string& name : Task::liveTaskNames()) {
        Log::system(lcApp(), QStringLiteral("Still running at quit: ") + QString::fromStdString(name));
    }
    return false;
}

}  // namespace

int exec(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    // Encoders chat at info level; keep warnings and errors only, in the media log area.
    av_log_set_level(AV_LOG_WARNING);
    LibavLog::install();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kivo video"));
    QApplication::setOrganizationName(QStringLiteral("kivo-video"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(VedeTheme::applicationPalette());
    installTerminationHandlers(app);
    // Work folders left by an earlier run that was killed (its children died with it).
    FileOps::removeStaleTemporaryFolders();
    // Outputs in progress of such a run: never finished, so never renamed into place.
    FileOps::removeStalePartialOutputs();

    initResources();

    // A headless run still builds and shows the window, but holds its animations still: nobody
    // watches it, and repainting a pulsing halo every frame takes the CPU from the case it times.
    if (SmokeTestHarness::isEnabled(SmokeTestHarness::processEnvironment())) setMotionReducedForProcess(true);

    // The long-lived state every screen shares, made once and kept until the process ends.
    VideoLibraryViewModel joinModel;
    AppChromeState chromeState;
    // The watermark, optimize and intro/outro states the mode views and the inspector share.
    ModuleInspectorStates moduleStates;
    LinuxDesktopServices services;
    MainWindow window(joinModel, chromeState, moduleStates, UserDefaults::standard(), services);
    window.resize(1460, 900);
    window.show();
    // The Join workspace's preview opens in a tool window of this window.
    PreviewPanelWindow::installAsSharedPanel(&window);
    // A logout or shutdown asks nothing: the joins are cancelled as "Quit and Cancel" does, a
    // quit question being shown is answered that way, and the app quits.
    terminationRequested = [&window] {
        if (!window.quitConfirmation().terminateWithoutAsking()) QApplication::quit();
    };

    // Once the window is up: the headless smoke runner, when its environment switches it on. It
    // runs off the GUI thread and quits the app with its status when its case has ended.
    TaskGroup smokeRunner("smoke runner");
    QTimer::singleShot(0, &app, [&smokeRunner] { smokeRunner.start([] { SmokeTestHarness::runIfEnabled(); }); });

    const int status = QApplication::exec();
    terminationRequested = nullptr;
    const bool stopped = stopBackgroundWork();
    // A smoke run stopped by a signal wrote its failure line while the app was shutting down.
    const int exitStatus = (status == 0 && SmokeTestHarness::failureReported()) ? 1 : status;
    if (!stopped) {
        // Work that ignores its cancellation would touch the window and the application as
        // they are destroyed: leave without destroying them.
        std::fflush(nullptr);
        std::_Exit(exitStatus);
    }
    return exitStatus;
}

}  // namespace kivo::KivoVideoApp
