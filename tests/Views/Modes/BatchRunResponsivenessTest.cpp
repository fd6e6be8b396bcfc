// test-label: ui
// test-run: serial
// A batch stays usable while it runs: a chatty engine (thousands of log lines and hundreds of
// progress values per file) reaches the window a bounded number of events per turn of the GUI
// thread's loop, even with the queue dock open and the inspector following the run, and the
// dock's edits made meanwhile take effect. What those turns cost in time depends on the machine:
// bench/BatchRunResponsivenessBench measures it.
#include "Library/ModuleInspectorStates.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/ModeRun.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/Inspector/InspectorColumn.h"
#include "Views/Modes/Watermark/WatermarkModeView.h"
#include "support/FakeDesktopServices.h"
#include "support/PostedTurns.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <mutex>
#include <thread>

using namespace kivo;
using namespace kivo::test;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// The engine's log lines the window handled in each turn of the GUI thread's loop, read from the
// run's log as each turn begins: the last line's number against the last turn's.
struct LinesPerTurn {
    PostedTurns turns;
    int lastLine = -1;
    int most = 0;
    int turnsWithLines = 0;

    explicit LinesPerTurn(const WatermarkController& controller) {
        static const QRegularExpression frameLine(QStringLiteral("^frame=(\\d+) "));
        turns.onTurn = [this, &controller] {
            const QStringList& log = controller.logLines();
            const QRegularExpressionMatch match = log.isEmpty() ? QRegularExpressionMatch() : frameLine.match(log.last());
            const int line = match.hasMatch() ? match.captured(1).toInt() : -1;
            // A new file starts its numbers again: that turn is not counted.
            if (line >= 0 && lastLine >= 0 && line > lastLine) {
                most = std::max(most, line - lastLine);
                ++turnsWithLines;
            }
            lastLine = line;
        };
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
    WatermarkController* c = view->controller();
    LinesPerTurn perTurn(*c);
    c->acceptDroppedURLs(files);
    ASSERT_TRUE(processEventsUntil([&] { return engine.seen().size() == 1; }));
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
    EXPECT_EQ(engine.seen(), (QStringList{files[0], files[2], files[1], files[3], files[5], files[6]}));
    view->refreshNow();
    EXPECT_EQ(c->statusText(), QStringLiteral("Saved"));
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("Saved"));
    EXPECT_EQ(c->hiddenQueueCompletedCount(), 6);
    EXPECT_EQ(c->hiddenQueueTotalCount(), 6);
    EXPECT_EQ(view->queueChip()->value(), QStringLiteral("6/6 • 0 left"));
    // Every file's 2,000 lines came over many turns, none of which handled more than a turn may.
    EXPECT_LE(perTurn.most, ModeRun::eventsPerTurn) << "one turn handled too many of the engine's events";
    EXPECT_GE(perTurn.turnsWithLines, ChattyRender::logLines / ModeRun::eventsPerTurn);
}
