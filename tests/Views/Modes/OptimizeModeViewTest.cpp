// test-label: ui
// The Smart Optimize screen: what its two panels show for a given state, and the view on the
// real shell with a fake batch engine (panel switching, the creep ticker, the log toggle, and
// leaving the mode during a batch).
#include "Library/ModuleInspectorStates.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Modes/Optimize/OptimizeModeView.h"
#include "Views/Shell/MainShellView.h"
#include "Views/Shell/MainWindow.h"
#include "support/FakeDesktopServices.h"
#include "support/FakeOptimizeBatch.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QUrl>

#include <algorithm>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::test;
using OptimizePresenters::RouteTone;

// The panel tests fill an OptimizePanelState by hand, give it to setState and read the widgets
// back at once, with no controller and no event loop. The mode tests build a Window whose
// OptimizeController runs on FakeOptimizeBatch: a drop enters through the shell, the controller
// queues the files, and the test ends each one with succeed or fail. What follows a drop arrives
// through the event loop, so these tests wait with settle before they read, and call refreshNow
// where the panels must match the controller at that moment.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Both closures hold a reference to the caller's list, so the list has to outlive the panel; the
// tests declare the queue before the panel for that reason.
QueueActionDock::ItemsBinding binding(QStringList& items) {
    return {[&items] { return items; }, [&items](const QStringList& urls) { items = urls; }};
}

// Only the name and the sizes vary. The fixed values give the texts checked below: 75.4 seconds
// reads as "01:15", the bit rates as "8.0 Mbps" and "2.5 Mbps", and the codecs, left unset, as
// "-".
VideoOptimizer::Result result(const QString& name, std::int64_t original, std::int64_t optimized) {
    VideoOptimizer::Result r;
    r.inputURL = QStringLiteral("/q/") + name;
    r.outputURL = QStringLiteral("/q/out-") + name;
    r.originalSize = original;
    r.optimizedSize = optimized;
    r.processingTime = 75.4;
    r.originalBitRate = 8000000;
    r.optimizedBitRate = 2500000;
    return r;
}

QStringList numbered(int count) {
    QStringList lines;
    for (int i = 1; i <= count; ++i) lines << QStringLiteral("line ") + QString::number(i);
    return lines;
}

// Reads the widget's own hidden flag, because the panels under test are never put on screen:
// isVisible would be false for each of their children, shown or not.
bool shown(const QWidget* widget) { return !widget->isHidden(); }

}  // namespace

TEST(OptimizeStatusPanels, ResultsPanelShowsRowsSizesAndBadgesOnlyWithTheLogOpen) {
    QStringList queue{QStringLiteral("/q/1.mp4"), QStringLiteral("/q/2.mp4")};
    OptimizeResultsPanel panel(binding(queue), {});
    OptimizePanelState state;
    state.statusText = QStringLiteral("Optimizing 2/5");
    state.stageText = QStringLiteral("Encoding");
    state.routeText = QStringLiteral("Off");
    state.tone = RouteTone::off;
    state.isProcessing = true;
    state.logs = numbered(40);
    state.queueChipLabel = QStringLiteral("2 files");
    // The first result has no sizes, which makes the share saved a division by zero unless it is
    // guarded; the second has sizes that test the rounding.
    state.stats = {result(QStringLiteral("a.mp4"), 0, 0), result(QStringLiteral("b.mp4"), 1073741824, 1572864)};
    state.currentIndex = 2;
    state.currentFile = QStringLiteral("2.mp4");
    state.total = 2;
    state.displayedProgress = 0.46;
    panel.setState(state);

    EXPECT_EQ(panel.subtitle()->text(), QStringLiteral("2 finished item(s)"));
    EXPECT_EQ(panel.queueChip()->value(), QStringLiteral("2 files"));
    EXPECT_FALSE(shown(panel.stageBadge())) << "closed log box: no badges in the header";
    EXPECT_FALSE(shown(panel.routeBadge()));
    EXPECT_FALSE(shown(panel.logBox()));
    EXPECT_TRUE(shown(panel.logToggle()));
    EXPECT_EQ(panel.logToggle()->countText(), QStringLiteral("40"));
    EXPECT_EQ(panel.logToggle()->chevronSymbol(), QStringLiteral("chevron.down"));
    EXPECT_EQ(panel.statusView()->state().current, 2);
    EXPECT_EQ(panel.statusView()->state().currentFile, QStringLiteral("2.mp4"));
    EXPECT_EQ(panel.statusView()->state().status, QStringLiteral("Optimizing 2/5"));
    const auto rows = panel.rows();
    ASSERT_EQ(rows.size(), 2u);
    // With an original size of 0 the row falls back to "0% saved" instead of dividing.
    EXPECT_EQ(rows[0]->chipValues(), (QStringList{"0% saved", "0 MB", "0 MB", "01:15"}));
    // 1073741824 bytes are 1024 * 1024 * 1024, so 1.00 GB. 1572864 bytes are 1.5 MB and round to 2
    // MB. The share saved is 1 - 1572864 / 1073741824, about 99.85%, and rounds to 100%.
    EXPECT_EQ(rows[1]->chipValues(), (QStringList{"100% saved", "1.00 GB", "2 MB", "01:15"}));
    EXPECT_EQ(rows[0]->codecLine(), QStringLiteral("Codec - → -  |  8.0 Mbps → 2.5 Mbps"));

    state.isLogsExpanded = true;
    panel.setState(state);
    EXPECT_TRUE(shown(panel.stageBadge()));
    EXPECT_TRUE(shown(panel.routeBadge()));
    EXPECT_EQ(panel.stageBadge()->title(), QStringLiteral("Encoding"));
    // Every badge takes the route's colour, whatever its own title.
    EXPECT_EQ(panel.stageBadge()->colours().foreground, VedeTheme::textSecondary());
    // The tone is still RouteTone::off, so the base colour is textSecondary. The fill is 0.14
    // opaque here, while the compact panel's route badge uses 0.2.
    EXPECT_EQ(panel.routeBadge()->colours().fill, withOpacity(VedeTheme::textSecondary(), 0.14));
    EXPECT_EQ(panel.logToggle()->chevronSymbol(), QStringLiteral("chevron.up"));
    ASSERT_TRUE(shown(panel.logBox()));
    // The box shows only the tail of the log: of forty lines the last ten, 31 to 40.
    EXPECT_EQ(panel.logBox()->shownLines(), numbered(40).mid(30));
    EXPECT_EQ(panel.logBox()->statusWord(), QStringLiteral("Live"));

    // Idle: "Done"; with no log lines the results panel shows no box and no toggle.
    state.isProcessing = false;
    panel.setState(state);
    EXPECT_EQ(panel.logBox()->statusWord(), QStringLiteral("Done"));
    // isLogsExpanded stays true, so it is the empty log alone that hides the box here. The compact
    // panel does the opposite and opens an empty box.
    state.logs.clear();
    panel.setState(state);
    EXPECT_FALSE(shown(panel.logBox()));
    EXPECT_FALSE(shown(panel.logToggle()));
    EXPECT_FALSE(shown(panel.errorLabel()));
    state.errorMessage = QStringLiteral("b.mp4: it broke");
    panel.setState(state);
    EXPECT_TRUE(shown(panel.errorLabel()));
    EXPECT_EQ(panel.errorLabel()->text(), QStringLiteral("b.mp4: it broke"));
}

// One panel is taken through four states in turn: idle, idle with the log open, running without a
// route, and running with one. Each step changes the same state object, so fields set earlier
// carry over.
TEST(OptimizeStatusPanels, CompactPanelShowsStageBadgesAndTintedProgressWhileRunning) {
    QStringList queue;
    OptimizeCompactPanel panel(binding(queue), {});
    OptimizePanelState state;
    state.statusText = QStringLiteral("Drop videos to optimize");
    panel.setState(state);
    EXPECT_EQ(panel.stageLine()->text(), QStringLiteral("Settings live in the center card."));
    EXPECT_FALSE(shown(panel.progressRow()));
    EXPECT_FALSE(shown(panel.itemBadge()));
    EXPECT_FALSE(shown(panel.logToggle()));
    EXPECT_EQ(panel.logChip()->value(), QStringLiteral("0 log"));
    // An open box shows even before the first line, with the line count as its word.
    state.isLogsExpanded = true;
    panel.setState(state);
    ASSERT_TRUE(shown(panel.logBox()));
    EXPECT_EQ(panel.logBox()->statusWord(), QStringLiteral("0"));
    EXPECT_TRUE(panel.logBox()->shownLines().isEmpty());

    state.isProcessing = true;
    state.isLogsExpanded = false;
    state.statusText = QStringLiteral("Optimizing 1/3");
    state.logs = numbered(3);
    state.currentItemText = QStringLiteral("1/3");
    // Chosen to sit on a rounding edge: the label rounds 45.5 up to 46%, while the bar keeps the
    // exact 0.455.
    state.displayedProgress = 0.455;
    panel.setState(state);
    EXPECT_EQ(panel.statusLabel()->text(), QStringLiteral("Optimizing 1/3"));
    // No stage has been reported yet, so the line falls back to "Processing"; when idle it pointed
    // to the center card instead.
    EXPECT_EQ(panel.stageLine()->text(), QStringLiteral("Processing"));
    EXPECT_TRUE(shown(panel.itemBadge()));
    EXPECT_EQ(panel.itemBadge()->title(), QStringLiteral("1/3"));
    EXPECT_FALSE(shown(panel.routeBadge())) << "no route yet";
    EXPECT_TRUE(shown(panel.progressRow()));
    EXPECT_EQ(panel.percentLabel()->text(), QStringLiteral("46%"));
    EXPECT_DOUBLE_EQ(panel.progressBar()->value(), 0.455);
    const QColor blue = QColor::fromRgbF(0.15f, 0.35f, 0.95f, 1.0f);
    EXPECT_EQ(panel.progressBar()->colour(), blue) << "blue before any route";
    EXPECT_EQ(panel.itemBadge()->colours().border, withOpacity(blue, 0.45));
    EXPECT_EQ(panel.logChip()->value(), QStringLiteral("3 log"));

    state.stageText = QStringLiteral("Encoding");
    state.routeText = QStringLiteral("Maximum Compression");
    state.tone = RouteTone::maximumCompression;
    panel.setState(state);
    const QColor orange = QColor::fromRgbF(0.9f, 0.5f, 0.05f, 1.0f);
    EXPECT_EQ(panel.stageLine()->text(), QStringLiteral("Encoding"));
    EXPECT_TRUE(shown(panel.routeBadge()));
    EXPECT_EQ(panel.progressBar()->colour(), orange);
    EXPECT_EQ(panel.routeBadge()->colours().fill, withOpacity(orange, 0.2));
    // The item badge changes with the route as well: its border was a shade of blue before, and
    // now its text is orange.
    EXPECT_EQ(panel.itemBadge()->colours().foreground, orange);
}

namespace {

// The real window, with the session's optimize controller made beforehand on a fake engine (the
// stage's view table then finds it beside the module state).
struct Window {
    // Members are built from top to bottom and destroyed in reverse, so the variable is set before
    // any widget exists, and the window goes before everything it refers to.
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    UserDefaults defaults{makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/settings.ini")};
    // The join engine only hands back the output path; it writes nothing, since no join runs in
    // these tests.
    VideoLibraryViewModel joinModel{[](const JoinRequest& r, const RunEvents&) { return r.outputURL; }};
    AppChromeState chrome;
    FakeOptimizeBatch fake;  // outlives the controller, which the module states own
    ModuleInspectorStates moduleStates;
    FakeDesktopServices services;
    // Runs before the window member is built, so the view made for the stage meets this controller
    // instead of one on a real engine.
    OptimizeController* controller = [this] {
        auto* c = new OptimizeController(chrome, moduleStates.optimize, fake.engine());
        // The module state becomes the QObject parent and deletes the controller, so the member is
        // a borrowed pointer. The chrome and the fake are declared earlier and still exist at that
        // point.
        c->setParent(&moduleStates.optimize);
        return c;
    }();
    MainWindow window{joinModel, chrome, moduleStates, defaults, services};

    Window() {
        window.resize(1600, 1000);
        window.shell()->setSelectedModeRaw(QStringLiteral("optimize"));
        window.show();
    }
    // Null while another mode is on the stage. Ask again after each change of mode, because a
    // pointer from before may belong to a deleted view.
    OptimizeModeView* view() { return qobject_cast<OptimizeModeView*>(window.shell()->stageView()); }
    // A true answer from handleGlobalDrop means only that the drop was accepted; the files reach
    // the controller later, so callers wait for them. A failed ASSERT here leaves this helper but
    // not the test that called it.
    void drop(const QStringList& paths) {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
        data.setUrls(urls);
        ASSERT_TRUE(window.shell()->handleGlobalDrop(&data));
    }
};

// The paths have to exist on disk for the drop to find them, but empty files will do, as the fake
// engine's outcome is set by the test. EXPECT is used because ASSERT cannot stand in a function
// that returns a value.
QStringList emptyClips(const QStringList& names) {
    const QString folder = makeTempFolder(QStringLiteral("optimize-view"));
    QStringList paths;
    for (const QString& name : names) {
        paths << QDir(folder).filePath(name);
        QFile f(paths.last());
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    }
    return paths;
}

// Keeps timers and queued calls running while it waits. The returned bool says whether the
// condition came true, so callers have to assert it.
bool settle(const std::function<bool()>& done) { return processEventsUntil(done); }

}  // namespace

TEST(OptimizeModeView, DropsRunABatchAndResultsReplaceTheCompactPanel) {
    Window w;
    OptimizeModeView* view = w.view();
    ASSERT_TRUE(view);
    // If the shared lookup made a second controller, the view would run on that one and the fake
    // would have no effect on the screen.
    EXPECT_EQ(&OptimizeController::shared(w.chrome, w.moduleStates.optimize), w.controller);
    EXPECT_EQ(view->controller(), w.controller);
    EXPECT_TRUE(shown(view->compactPanel()));
    EXPECT_FALSE(shown(view->resultsPanel()));
    EXPECT_EQ(view->dropCard()->state().chips, (QStringList{"Smart", "97%", "Create Optimized Copy", "1 file"}));
    EXPECT_EQ(view->dropCard()->state().title, QStringLiteral("Video Optimizer"));

    // The inspector's edit shows at once on the drop card.
    w.moduleStates.optimize.updateSettings([](VideoOptimizer::Settings& s) { s.minimumVisualQuality = 0.9; });
    // Chip 1 is the minimum visual quality, 97% before the edit. value(1) gives an empty string
    // when the index is missing, so the wait cannot read out of range.
    ASSERT_TRUE(settle([&] { return view->dropCard()->state().chips.value(1) == QStringLiteral("90%"); }));

    const QStringList clips = emptyClips({QStringLiteral("a.mp4"), QStringLiteral("b.mp4")});
    w.drop(clips);
    ASSERT_TRUE(settle([&] { return view->dropCard()->state().isProcessing; }));
    EXPECT_EQ(view->dropCard()->state().detail, QStringLiteral("a.mp4"));
    EXPECT_EQ(view->dropCard()->state().queueCount, 2);
    // The route is waited for on its own, because a batch can be running before any route is
    // known.
    ASSERT_TRUE(settle([&] { return view->compactPanel()->routeBadge()->title() == QStringLiteral("Balanced motion"); }));
    EXPECT_TRUE(shown(view->compactPanel()->progressRow()));

    // The ticker lets the bar creep past the last report while the engine is quiet.
    const double reported = w.controller->progress();
    ASSERT_TRUE(settle([&] { return w.controller->displayedProgress() > reported; }));

    // The toggle opens the box and is mirrored for the next view.
    view->compactPanel()->logToggle()->click();
    // The click changes the controller and the module state at once; the box itself follows with a
    // later refresh and is waited for.
    EXPECT_TRUE(w.controller->isLogsExpanded());
    EXPECT_TRUE(w.moduleStates.optimize.isLogsExpanded());
    ASSERT_TRUE(settle([&] { return shown(view->compactPanel()->logBox()); }));
    EXPECT_EQ(view->compactPanel()->logBox()->statusWord(), QStringLiteral("Live"));

    w.fake.succeed(clips[0]);
    w.fake.fail(clips[1]);
    ASSERT_TRUE(settle([&] { return !w.controller->isProcessing(); }));
    // The controller has finished, but the view may not have redrawn yet; this brings the panels
    // up to date before they are read.
    view->refreshNow();
    EXPECT_TRUE(shown(view->resultsPanel()));
    EXPECT_FALSE(shown(view->compactPanel()));
    // Only a.mp4 gets a row. The failed b.mp4 appears in the error label, and its message goes to
    // the module state as well.
    EXPECT_EQ(view->resultsPanel()->rows().size(), 1u);
    EXPECT_EQ(view->resultsPanel()->statusView()->state().status, QStringLiteral("Done with errors"));
    EXPECT_TRUE(shown(view->resultsPanel()->errorLabel()));
    EXPECT_TRUE(view->resultsPanel()->errorLabel()->text().startsWith(QStringLiteral("b.mp4: ")));
    EXPECT_EQ(w.moduleStates.optimize.errorMessage(), view->resultsPanel()->errorLabel()->text());
}

TEST(OptimizeModeView, LeavingAndComingBackDuringABatchShowsItAndRunsWhatWaits) {
    Window w;
    const QStringList clips = emptyClips({QStringLiteral("a.mp4"), QStringLiteral("b.mp4"), QStringLiteral("c.mp4")});
    // The first clip goes in alone so that it forms a batch of its own; the second, dropped while
    // that runs, has to wait.
    w.drop({clips[0]});
    ASSERT_TRUE(settle([&] { return w.controller->isProcessing(); }));
    w.drop({clips[1]});
    ASSERT_TRUE(settle([&] { return w.controller->inputURLs() == QStringList{clips[0], clips[1]}; }));

    // Another mode: its drops do not reach the optimizer. The drop is one notification to every
    // listener at once, so once the Join screen holds the file the optimizer has had its chance.
    w.window.shell()->setSelectedModeRaw(QStringLiteral("join"));
    // Deletion through deleteLater happens only when its event is delivered. Sending it now makes
    // sure that the rest of this part runs with the batch alive and no optimize view around.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the old view goes
    EXPECT_FALSE(w.view());
    w.drop({clips[2]});
    ASSERT_TRUE(settle([&] {
        const auto& items = w.joinModel.items();
        return std::any_of(items.begin(), items.end(), [&](const VideoItem& item) { return item.url == clips[2]; });
    })) << "the drop did not reach the Join screen";
    // Anything still queued for the optimizer is delivered first; otherwise the unchanged list
    // below could merely be early.
    processPostedEvents();
    EXPECT_EQ(w.controller->inputURLs(), (QStringList{clips[0], clips[1]}));

    // Back during the batch: the new view shows it.
    w.window.shell()->setSelectedModeRaw(QStringLiteral("optimize"));
    ASSERT_TRUE(processEventsUntil([&] { return w.view() != nullptr; }));
    OptimizeModeView* view = w.view();
    view->refreshNow();
    EXPECT_TRUE(view->dropCard()->state().isProcessing);
    // The count takes in the running file and the waiting one.
    EXPECT_EQ(view->dropCard()->state().queueCount, 2);
    EXPECT_TRUE(shown(view->compactPanel()->progressRow()));

    // The file dropped before leaving runs when the batch ends, and the screen follows.
    w.fake.succeed(clips[0]);
    // The waiting file is not added to the running batch but starts a second one, and that must
    // exist before clips[1] can be finished.
    ASSERT_TRUE(settle([&] { return w.fake.batches().size() == 2u; }));
    w.fake.succeed(clips[1]);
    ASSERT_TRUE(settle([&] { return !w.controller->isBusy(); }));
    view->refreshNow();
    // Rows are kept across batches: one from each of the two runs.
    EXPECT_EQ(view->resultsPanel()->rows().size(), 2u);
    EXPECT_EQ(view->resultsPanel()->statusView()->state().status, QStringLiteral("Done"));
    EXPECT_EQ(w.chrome.lastExportedURL(), FakeOptimizeBatch::resultFor(clips[1]).outputURL);
}
