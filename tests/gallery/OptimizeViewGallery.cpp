// Writes PNGs of the whole window with the Smart Optimize view: the compact status panel while a
// batch runs (log closed and open) and the results panel with the log open during a second batch,
// at the wide (1600 x 1000) and narrow (980 x 680) sizes. The batch engine is a fake the gallery
// decides. Usage: kivo-optimize-gallery [output folder] (default: ./optimize-gallery).

#include "Views/Modes/Optimize/OptimizeModeView.h"
#include "gallery/GalleryWindow.h"
#include "support/FakeOptimizeBatch.h"

#include <cstdio>

using namespace kivo;
using namespace kivo::gallery;

namespace {

const QString kLater = QStringLiteral("/Volumes/Shoot/Day 2/B001_city_timelapse.mp4");

}  // namespace

int main(int argc, char* argv[]) {
    const GalleryApplication app(argc, argv, "optimize-gallery");
    test::FakeOptimizeBatch engine;
    GalleryWindow w;
    MainWindow& window = w.window;
    // The session's controller, on the fake engine; the stage's view table finds it.
    auto* controller = new OptimizeController(w.chrome, w.moduleStates.optimize, engine.engine());
    controller->setParent(&w.moduleStates.optimize);
    w.shell()->setSelectedModeRaw(QStringLiteral("optimize"));

    QString size = QStringLiteral("wide");
    const auto shot = [&](const char* state) {
        pump(300);
        if (auto* view = qobject_cast<OptimizeModeView*>(w.shell()->stageView())) view->refreshNow();
        pump(100);
        w.save(app.folder(), QStringLiteral("optimize-%1-%2").arg(QLatin1String(state), size));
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
    controller->acceptDroppedURLs(sampleFiles());
    engine.succeed(sampleFiles()[0]);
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
    engine.succeed(sampleFiles()[1]);
    engine.fail(sampleFiles()[2]);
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

    std::printf("%d pictures in %s\n", w.written, qPrintable(app.folder()));
    return w.written == 7 ? 0 : 1;
}
