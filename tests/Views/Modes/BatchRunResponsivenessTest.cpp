// test-label: ui
// test-run: serial
// A batch stays usable while it runs: a chatty engine (thousands of log lines and hundreds of
// progress values per file) reaches the window a bounded number of events per turn of the GUI
// thread's loop, even with the queue dock open and the inspector following the run, and the
// dock's edits made meanwhile take effect. What those turns cost in time depends on the machine:
// bench/BatchRunResponsivenessBench measures it.
#include "Platform/Foundation/ModeRun.h"
#include "Views/DesignSystem/Controls.h"
#include "support/ChattyWatermarkWindow.h"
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

}  // namespace

TEST(BatchRunResponsiveness, AChattyWatermarkBatchWithTheDockOpenKeepsTheWindowResponsive) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    ChattyWatermarkWindow shown(makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/settings.ini"));
    WatermarkModeView* view = shown.view;
    ChattyRender& engine = shown.engine;
    processPostedEvents();  // the shown window lays itself out

    const QStringList files = ChattyWatermarkWindow::files();
    WatermarkController* c = view->controller();
    LinesPerTurn perTurn(*c);
    c->acceptDroppedURLs(files);
    ASSERT_TRUE(processEventsUntil([&] { return engine.seen().size() == 1; }));
    // Every report of the first file has reached the window: its last line is the log's last.
    const QString lastLineOfAFile = QStringLiteral("frame=%1 ").arg(ChattyRender::logLines - 1);
    ASSERT_TRUE(processEventsUntil([&] { return !c->logLines().isEmpty() && c->logLines().last().startsWith(lastLineOfAFile); }))
        << "the first file's reports did not all arrive";

    // While the first file runs: the second waiting file moves down one place, the fifth goes.
    ASSERT_TRUE(processEventsUntil([&] { return view->dock()->rowButtons().size() == 6; }));
    view->dock()->rowButtons()[0][1]->click();
    ASSERT_EQ(c->waitingURLs().mid(0, 2), (QStringList{files[2], files[1]}));
    ASSERT_TRUE(processEventsUntil([&] { return view->dock()->rowFiles() == c->waitingURLs(); }))
        << "the dock did not show the moved file";
    ASSERT_EQ(view->dock()->rowButtons().size(), 6u);
    view->dock()->rowButtons()[3][2]->click();
    ASSERT_FALSE(c->waitingURLs().contains(files[4]));
    engine.firstReleased = true;

    ASSERT_TRUE(processEventsUntil([&] { return !c->isBusy(); }));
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
