// test-label: ui
// test-run: serial
// A batch stays usable while it runs: a chatty engine (thousands of log lines and hundreds of
// progress values per file) never holds the GUI thread long, even with the queue dock open and
// the inspector following the run, and the dock's edits made meanwhile take effect.
#include "Library/ModuleInspectorStates.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/Inspector/InspectorColumn.h"
#include "Views/Modes/Watermark/WatermarkModeView.h"
#include "support/FakeDesktopServices.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

using namespace kivo;
using namespace kivo::test;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// The GUI thread's budget per turn of its loop. A sanitizer build runs every instruction a few
// times slower: there the same budget is scaled.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double stallLimitMs = 150.0;
#else
constexpr double stallLimitMs = 50.0;
#endif

// The longest time the GUI thread spent away from its event loop: a 2 ms timer, and between two
// of its ticks the GUI thread's own CPU time (the work it did instead of turning the loop) and
// the wall time beyond those 2 ms. The CPU time is what the window's code costs; the wall time
// also holds the moments a busy machine gave the thread no processor, and is only reported.
struct StallMeter {
    QTimer ticker;
    QElapsedTimer sinceTick;
    double cpuAtTick = 0;
    double longestMs = 0;
    double longestWallMs = 0;
    bool measuring = false;

    static double threadCpuMs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    }

    StallMeter() {
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(2);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            const double cpu = threadCpuMs();
            const double wall = static_cast<double>(sinceTick.nsecsElapsed()) / 1e6 - 2;
            if (measuring) {
                longestMs = std::max(longestMs, cpu - cpuAtTick);
                longestWallMs = std::max(longestWallMs, wall);
            }
            cpuAtTick = cpu;
            sinceTick.restart();
        });
        cpuAtTick = threadCpuMs();
        sinceTick.start();
        ticker.start();
    }
};

// A watermark render that reports like a busy ffmpeg: 2,000 log lines and 500 progress values
// per file. The first file then waits until the test lets it finish.
struct ChattyRender {
    static constexpr int logLines = 2000;
    static constexpr int progressValues = 500;
    std::mutex mutex;
    QStringList calls;
    std::atomic<bool> firstReleased{false};

    WatermarkController::Render render() {
        return [this](const QString& input, const WatermarkSettings&, const RunEvents& events,
                      const WatermarkRenderEngine::RenderOptions&) {
            bool first = false;
            {
                std::lock_guard lock(mutex);
                calls << input;
                first = calls.size() == 1;
            }
            for (int i = 0; i < logLines; ++i) {
                events.reportLog(QStringLiteral("frame=%1 fps=240 q=23.0 size=%2kB time=00:00:01.00 speed=8x")
                                     .arg(i)
                                     .arg(i * 3));
                if (i % (logLines / progressValues) == 0) events.reportProgress(double(i) / logLines);
                if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            while (first && !firstReleased) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return input + QStringLiteral(".out.mp4");
        };
    }
    QStringList seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

}  // namespace

TEST(BatchRunResponsiveness, AChattyWatermarkBatchWithTheDockOpenKeepsTheWindowResponsive) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    UserDefaults defaults{makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/settings.ini")};
    AppChromeState chrome;
    ModuleInspectorStates states;
    FakeDesktopServices services;
    ChattyRender engine;
    const auto inspect = [](const QString&) {
        WatermarkSourceInfo info;
        info.duration = 2;
        info.size = QSizeF(320, 240);
        return info;
    };

    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* view = new WatermarkModeView(AppMode::watermarkHidden, chrome, states.watermark, defaults, inspect,
                                       engine.render());
    row->addWidget(view, 1);
    row->addWidget(new InspectorColumn(states, chrome, defaults, services, QStringLiteral("watermarkHidden")));
    window.resize(1500, 1000);
    window.show();
    view->dock()->setExpanded(true);
    processEventsFor(std::chrono::milliseconds(50));

    QStringList files;
    for (int i = 1; i <= 7; ++i) files << QStringLiteral("/v/clip %1.mp4").arg(i);
    StallMeter meter;
    WatermarkController* c = view->controller();
    c->acceptDroppedURLs(files);
    ASSERT_TRUE(processEventsUntil([&] { return engine.seen().size() == 1; }));
    meter.measuring = true;
    processEventsFor(std::chrono::milliseconds(200));  // the first file's reports arrive

    // While the first file runs: the second waiting file moves down one place, the fifth goes.
    ASSERT_TRUE(processEventsUntil([&] { return view->dock()->rowButtons().size() == 6; }));
    view->dock()->rowButtons()[0][1]->click();
    ASSERT_EQ(c->waitingURLs().mid(0, 2), (QStringList{files[2], files[1]}));
    processEventsFor(std::chrono::milliseconds(20));
    ASSERT_EQ(view->dock()->rowButtons().size(), 6u);
    view->dock()->rowButtons()[3][2]->click();
    ASSERT_FALSE(c->waitingURLs().contains(files[4]));
    engine.firstReleased = true;

    ASSERT_TRUE(processEventsUntil([&] { return !c->isBusy(); }, std::chrono::seconds(60)));
    meter.measuring = false;
    EXPECT_EQ(engine.seen(), (QStringList{files[0], files[2], files[1], files[3], files[5], files[6]}));
    view->refreshNow();
    EXPECT_EQ(c->statusText(), QStringLiteral("Saved"));
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Saved"));
    EXPECT_EQ(c->hiddenQueueCompletedCount(), 6);
    EXPECT_EQ(c->hiddenQueueTotalCount(), 6);
    EXPECT_EQ(view->queueChip()->value(), QStringLiteral("6/6 • 0 left"));
    RecordProperty("longest_stall_ms", QString::number(meter.longestMs, 'f', 1).toStdString());
    RecordProperty("longest_wall_gap_ms", QString::number(meter.longestWallMs, 'f', 1).toStdString());
    EXPECT_LT(meter.longestMs, stallLimitMs) << "the GUI thread stalled while the batch ran";
}
