// Writes PNGs of the whole window with the Smart Optimize view: the compact status panel while a
// batch runs (log closed and open) and the results panel with the log open during a second batch,
// at the wide (1600 x 1000) and narrow (980 x 680) sizes. The batch engine is a fake the gallery
// decides. Usage: kivo-optimize-gallery [output folder] (default: ./optimize-gallery).

#include "Library/ModuleInspectorStates.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Modes/Optimize/OptimizeModeView.h"
#include "Views/Shell/DesktopServices.h"
#include "Views/Shell/MainShellView.h"
#include "Views/Shell/MainWindow.h"
#include "support/FakeOptimizeBatch.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStyleFactory>
#include <QTemporaryDir>

#include <cstdio>

static void initResources() { Q_INIT_RESOURCE(resources); }

using namespace kivo;

namespace {

class NoDesktop : public DesktopServices {
public:
    void playCompletionSound() override {}
    void revealInFileManager(const QString&) override {}
    void openFolder(const QString&) override {}
    void chooseVideoFiles(QWidget*, std::function<void(const QStringList&)> done) override { done({}); }
    void chooseImageFile(QWidget*, std::function<void(std::optional<QString>)> done) override { done(std::nullopt); }
    QuitChoice askQuitWhileJoining(QWidget*) override { return QuitChoice::keepWorking; }
};

void pump(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

const QStringList kFiles{QStringLiteral("/Volumes/Shoot/Day 1/A001_beach_sunset.mp4"),
                         QStringLiteral("/Volumes/Shoot/Day 1/A002_portrait_interview.mov"),
                         QStringLiteral("/Volumes/Shoot/Day 1/A003_drone_pass_long_name_for_layout.mkv")};
const QString kLater = QStringLiteral("/Volumes/Shoot/Day 2/B001_city_timelapse.mp4");

}  // namespace

int main(int argc, char* argv[]) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    initResources();
    setMotionReducedForProcess(true);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("optimize-gallery");
    QDir().mkpath(folder);

    test::FakeOptimizeBatch engine;
    VideoLibraryViewModel joinModel;
    AppChromeState chrome;
    ModuleInspectorStates moduleStates;
    // The session's controller, on the fake engine; the stage's view table finds it.
    auto* controller = new OptimizeController(chrome, moduleStates.optimize, engine.engine());
    controller->setParent(&moduleStates.optimize);
    NoDesktop services;
    MainWindow window(joinModel, chrome, moduleStates, UserDefaults::standard(), services);
    window.shell()->setSelectedModeRaw(QStringLiteral("optimize"));
    window.show();

    int written = 0;
    QString size = QStringLiteral("wide");
    const auto shot = [&](const char* state) {
        pump(300);
        if (auto* view = qobject_cast<OptimizeModeView*>(window.shell()->stageView())) view->refreshNow();
        pump(100);
        const QString path = folder + QStringLiteral("/optimize-%1-%2.png").arg(QLatin1String(state), size);
        if (window.grab().save(path)) ++written;
    };
    const auto details = [&](const QString& prefix) {
        controller->handleLogLine(prefix + QStringLiteral("optimize start file=clip.mp4"));
        controller->handleLogLine(prefix + QStringLiteral("stage inspect source=done t=0.04"));
        controller->handleLogLine(prefix + QStringLiteral("stage inspect motion=done t=0.61 scene=0.031 complexity=0.42"));
        controller->handleLogLine(prefix + QStringLiteral("decision route=Balanced motion reason=encode target=2.4Mbps cq=22"));
        controller->handleLogLine(prefix + QStringLiteral("stage encode=running t=0.00"));
    };

    window.resize(1600, 1000);
    shot("idle");

    // First batch, at its second file.
    controller->acceptDroppedURLs(kFiles);
    engine.succeed(kFiles[0]);
    pump(200);
    details(QStringLiteral("[2/3] "));
    controller->handleProgress(0.46);
    shot("compact-running");
    controller->toggleLogsExpanded();
    shot("compact-running-log-open");
    controller->toggleLogsExpanded();
    size = QStringLiteral("narrow");
    window.resize(980, 680);
    shot("compact-running");
    window.resize(1600, 1000);
    size = QStringLiteral("wide");

    // The batch ends with the third file failed; a file dropped meanwhile starts the next.
    controller->acceptDroppedURLs({kLater});
    engine.succeed(kFiles[1]);
    engine.fail(kFiles[2]);
    pump(300);
    details(QStringLiteral("[1/1] "));
    controller->handleProgress(0.3);
    if (!controller->isLogsExpanded()) controller->toggleLogsExpanded();
    shot("results-log-open");
    size = QStringLiteral("narrow");
    window.resize(980, 680);
    shot("results-log-open");

    engine.succeed(kLater);
    pump(300);
    window.resize(1600, 1000);
    size = QStringLiteral("wide");
    shot("results-done");

    std::printf("%d pictures in %s\n", written, qPrintable(folder));
    return written == 7 ? 0 : 1;
}
