// test-label: unit
#include "Modes/Optimize/OptimizeController.h"

#include "Models/KivoVideoNotifications.h"
#include "Platform/Foundation/VideoErrors.h"
#include "support/FakeOptimizeBatch.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QPointer>

#include <gtest/gtest.h>


using namespace kivo;
using namespace kivo::test;
using VideoOptimizer::Result;
using VideoOptimizer::Settings;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Gives the files one folder, /clips, which is what the chrome's last working directory is
// compared with.
QString file(const QString& name) { return QStringLiteral("/clips/") + name; }

// A clock the test moves by hand.
struct FakeClock {
    // An hour past the epoch, so that the first reading differs from a default-made time_point.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    void advance(double seconds) {
        now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }
    // The returned function reads this object, so the FakeClock must outlive the controller; the
    // tests declare it first.
    OptimizeController::Clock clock() {
        return [this] { return now; };
    }
};

// Collects the output path of each export notice. The callback holds this object's address, so it
// must not be copied or moved, and outputs stands before token so that it is built first and
// destroyed last.
struct ExportNotices {
    QStringList outputs;
    ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoDidExport(), [this](const Notification& n) { outputs << n.object.toString(); });
};

// An invalid variant leaves the urls key out altogether, which is a different case from a key with
// an empty list.
void dropOnWindow(const QVariant& urls) {
    QVariantMap info;
    if (urls.isValid()) info.insert(QStringLiteral("urls"), urls);
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoGlobalFileDrop(), {}, info);
}

// The engine's reports reach the controller through the event loop, so a test has to run events
// until the expected state shows; false means it did not come about.
bool settle(const std::function<bool()>& done) { return processEventsUntil(done); }

// What a batch start writes to the log with default settings, before any line from the engine.
const QStringList kStartLines{QStringLiteral("ui: optimize start"), QStringLiteral("mode: Smart"),
                              QStringLiteral("preset: Balanced")};

}  // namespace

// Follows one batch of three from drop to retry. The fake holds each file until the test decides
// its outcome, so the states in between can be checked, on the controller and on the module state
// that mirrors it. A failure ends only its own file: the batch goes on to 3.mp4.
TEST(OptimizeController, ABatchWhoseSecondFileFailsKeepsTheOthersAndShowsTheError) {
    AppChromeState chrome;
    OptimizeModuleState module;
    FakeOptimizeBatch fake;
    ExportNotices notices;
    OptimizeController controller(chrome, module, fake.engine());
    // Window drops arrive as notifications, and the controller takes them only between viewOpened
    // and viewClosed.
    controller.viewOpened();
    controller.viewAppeared();
    dropOnWindow(QStringList{file("1.mp4"), file("2.mp4"), file("3.mp4")});

    // One batch of the whole queue starts at once.
    EXPECT_TRUE(controller.isProcessing());
    EXPECT_EQ(controller.statusText(), QStringLiteral("Optimizing 1/3"));
    EXPECT_EQ(controller.stageText(), QStringLiteral("Preparing"));
    EXPECT_EQ(controller.routeText(), std::nullopt);
    EXPECT_EQ(controller.logs(), kStartLines);
    EXPECT_EQ(controller.currentIndex(), 1);
    EXPECT_EQ(controller.currentFile(), QStringLiteral("1.mp4"));
    EXPECT_EQ(controller.dropCardDetail(), QStringLiteral("1.mp4"));
    EXPECT_EQ(controller.queueChipLabel(), QStringLiteral("3 files"));
    EXPECT_EQ(chrome.lastWorkingDirectory(), QStringLiteral("/clips"));
    // Mirrored for the inspector.
    EXPECT_TRUE(module.isProcessing());
    EXPECT_EQ(module.statusText(), QStringLiteral("Optimizing 1/3"));
    EXPECT_EQ(module.inputURLs(), controller.inputURLs());
    EXPECT_EQ(module.logs(), kStartLines);

    fake.succeed(file("1.mp4"));
    ASSERT_TRUE(settle([&] { return controller.statusText() == QStringLiteral("Optimizing 2/3"); }));
    EXPECT_EQ(controller.stageText(), QStringLiteral("Smart gate"));
    EXPECT_EQ(controller.routeText(), QStringLiteral("Balanced motion"));
    EXPECT_EQ(module.routeText(), QStringLiteral("Balanced motion"));
    EXPECT_EQ(controller.currentFile(), QStringLiteral("2.mp4"));
    // One file done and the second halfway: (1 + 0.5) / 3. The shown value may already have crept
    // ahead of the report, hence the "at least" in the next check.
    ASSERT_TRUE(settle([&] { return controller.progress() == 1.5 / 3; }));
    EXPECT_GE(controller.displayedProgress(), 1.5 / 3);

    fake.fail(file("2.mp4"));
    fake.succeed(file("3.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isProcessing(); }));
    // The failed file leaves no result, so 3.mp4 moves up to index 1.
    ASSERT_EQ(controller.stats().size(), 2u);
    EXPECT_EQ(controller.stats()[0].inputURL, file("1.mp4"));
    EXPECT_EQ(controller.stats()[1].inputURL, file("3.mp4"));
    EXPECT_EQ(controller.failedURL(), file("2.mp4"));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Done with errors"));
    EXPECT_EQ(controller.errorMessage(), QStringLiteral("2.mp4: ") + FakeOptimizeBatch::failureText());
    EXPECT_TRUE(controller.logs().contains(QStringLiteral("failed: 2.mp4 ") + FakeOptimizeBatch::failureText()));
    // The failed row's reason and the status card's failed count.
    EXPECT_EQ(controller.failedReason(), FakeOptimizeBatch::failureText());
    EXPECT_EQ(controller.errorCount(), 1);
    EXPECT_EQ(controller.logs().last(), QStringLiteral("Done"));
    EXPECT_TRUE(controller.inputURLs().isEmpty());
    EXPECT_EQ(controller.currentItemText(), std::nullopt);
    EXPECT_EQ(controller.progress(), 1.0);
    EXPECT_EQ(controller.displayedProgress(), 1.0);
    // One notice for the whole batch, carrying the output of the last file that succeeded.
    EXPECT_EQ(notices.outputs, QStringList{FakeOptimizeBatch::resultFor(file("3.mp4")).outputURL});
    EXPECT_EQ(chrome.lastExportedURL(), FakeOptimizeBatch::resultFor(file("3.mp4")).outputURL);
    // The inspector sees the same ending.
    EXPECT_EQ(module.statusText(), QStringLiteral("Done with errors"));
    EXPECT_EQ(module.errorMessage(), controller.errorMessage());
    EXPECT_EQ(module.failedCount(), 1);
    EXPECT_EQ(module.stats(), controller.stats());
    EXPECT_FALSE(module.isProcessing());
    EXPECT_EQ(module.progress(), 1.0);

    processPostedEvents();  // a late report changes nothing
    EXPECT_EQ(controller.progress(), 1.0);

    // The menu's "Retry Failed Item" does nothing here; the dock's retry runs the file again.
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoRetryCurrent());
    EXPECT_FALSE(controller.isProcessing());
    EXPECT_EQ(fake.batches().size(), 1u);
    // Starts a new session: the old results, error and failed mark are gone before the new batch
    // has ended a file.
    controller.retry(file("2.mp4"));
    EXPECT_EQ(controller.failedURL(), std::nullopt);
    EXPECT_EQ(controller.errorMessage(), std::nullopt) << "a new session starts clean";
    EXPECT_EQ(module.failedCount(), 0);
    EXPECT_TRUE(controller.stats().empty());
    EXPECT_EQ(controller.statusText(), QStringLiteral("Optimizing 1/1"));
    fake.succeed(file("2.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isProcessing(); }));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Done"));
    EXPECT_EQ(controller.failedURL(), std::nullopt);
    EXPECT_EQ(controller.stats().size(), 1u);
}

TEST(OptimizeController, FilesDroppedDuringABatchRunNextAndResultsGatherAcrossBatches) {
    AppChromeState chrome;
    OptimizeModuleState module;
    FakeOptimizeBatch fake;
    ExportNotices notices;
    OptimizeController controller(chrome, module, fake.engine());
    QStringList statuses;
    // Records each text as it changes, because "Queued 1 more" is soon replaced by "Optimizing
    // 1/1" and could be missed by reading the status afterwards.
    QObject::connect(&controller.state(), &ModeRunState::statusTextChanged, [&] { statuses << controller.statusText(); });

    // Called directly, with no view open: dropping and running do not depend on the view.
    controller.acceptDroppedURLs({file("1.mp4")});
    fake.succeed(file("1.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isProcessing(); }));
    ASSERT_EQ(controller.stats().size(), 1u);

    // Dropped while idle: the last results give way; a file twice runs twice.
    controller.acceptDroppedURLs({file("2.mp4"), file("2.mp4")});
    EXPECT_TRUE(controller.stats().empty());
    EXPECT_EQ(controller.statusText(), QStringLiteral("Optimizing 1/2"));
    // Settles only the first of the two runs; the second needs its own call further down.
    fake.succeed(file("2.mp4"));
    ASSERT_TRUE(settle([&] { return controller.statusText() == QStringLiteral("Optimizing 2/2"); }));

    // Dropped during the batch: it waits, is counted, and leaves the results alone.
    statuses.clear();
    controller.acceptDroppedURLs({file("3.mp4")});
    // The list keeps the running batch's files until that batch ends, even the run already
    // finished, and puts the new one behind them.
    EXPECT_EQ(controller.inputURLs(), (QStringList{file("2.mp4"), file("2.mp4"), file("3.mp4")}));
    EXPECT_EQ(controller.statusText(), QStringLiteral("3 clip(s) queued"));
    EXPECT_EQ(controller.queueChipLabel(), QStringLiteral("3 files"));
    EXPECT_EQ(fake.batches().size(), 2u);
    fake.succeed(file("2.mp4"));
    // Two results from the second batch, which the next batch's start must not clear.
    ASSERT_TRUE(settle([&] { return controller.stats().size() == 2u; }));
    // The next batch started at once with the waiting file.
    EXPECT_TRUE(controller.isProcessing());
    EXPECT_EQ(controller.inputURLs(), QStringList{file("3.mp4")});
    EXPECT_TRUE(statuses.contains(QStringLiteral("Queued 1 more")));
    EXPECT_EQ(statuses.last(), QStringLiteral("Optimizing 1/1"));
    EXPECT_EQ(notices.outputs, QStringList{FakeOptimizeBatch::resultFor(file("1.mp4")).outputURL})
        << "a batch with files waiting announces nothing";

    fake.succeed(file("3.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isProcessing(); }));
    // Two runs of 2.mp4 and one of 3.mp4; the result of 1.mp4 went with the drop made while idle.
    EXPECT_EQ(controller.stats().size(), 3u);
    EXPECT_EQ(controller.statusText(), QStringLiteral("Done"));
    EXPECT_EQ(notices.outputs.last(), FakeOptimizeBatch::resultFor(file("3.mp4")).outputURL);
    EXPECT_EQ(fake.batches(), (std::vector<QStringList>{{file("1.mp4")}, {file("2.mp4"), file("2.mp4")}, {file("3.mp4")}}));
}

TEST(OptimizeController, SettingsFollowTheModuleStateAndApplyFromTheNextBatch) {
    AppChromeState chrome;
    OptimizeModuleState module;
    FakeOptimizeBatch fake;
    OptimizeController controller(chrome, module, fake.engine());
    module.updateSettings([](Settings& s) { s.mode = VideoOptimizer::Mode::force; });
    EXPECT_EQ(controller.settings().mode, VideoOptimizer::Mode::force);
    EXPECT_EQ(controller.dropCardChips().front(), QStringLiteral("Maximum Compression"));

    controller.acceptDroppedURLs({file("1.mp4")});
    EXPECT_EQ(controller.logs(), (QStringList{"ui: optimize start", "mode: Maximum Compression", "preset: Balanced"}));
    // Waits for a second batch, so the preset change below has a batch to take effect in.
    controller.acceptDroppedURLs({file("2.mp4")});
    module.updateSettings([](Settings& s) { s.preset = VideoOptimizer::QualityPreset::fast; });
    EXPECT_EQ(controller.settings().preset, VideoOptimizer::QualityPreset::fast);
    // Outcomes may be decided ahead, even for a file whose batch has not started.
    fake.succeed(file("1.mp4"));
    fake.succeed(file("2.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    // One entry for each batch, in starting order. The first still holds balanced, so a batch
    // works on the settings it got at its start.
    const std::vector<Settings> used = fake.settings();
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[0].preset, VideoOptimizer::QualityPreset::balanced) << "a change during a batch waits for the next";
    EXPECT_EQ(used[1].preset, VideoOptimizer::QualityPreset::fast);
    EXPECT_EQ(used[1].mode, VideoOptimizer::Mode::force);
}

// Lines are fed in by hand through handleLogLine, with an empty engine and no batch. Stage and
// failure lines are kept whenever they come, others only when enough time has passed: b is dropped
// 0.1 s after a, c is kept more than a second after a, and d is dropped again 0.1 s after c.
TEST(OptimizeController, LogKeepsStageAndFailureLinesAndThrottlesTheRest) {
    AppChromeState chrome;
    OptimizeModuleState module;
    FakeClock clock;
    OptimizeController controller(chrome, module, {}, clock.clock());

    controller.handleLogLine(QStringLiteral("[1/1] validation a"));
    clock.advance(0.1);
    controller.handleLogLine(QStringLiteral("[1/1] validation b"));
    clock.advance(0.05);
    controller.handleLogLine(QStringLiteral("[2/3] stage encode=running t=0"));
    clock.advance(0.01);
    controller.handleLogLine(QStringLiteral("failed: x.mp4 boom"));
    controller.handleLogLine(QStringLiteral("[2/3] frame=  12 fps=30"));
    clock.advance(1);
    controller.handleLogLine(QStringLiteral("[1/1] validation c"));
    clock.advance(0.1);
    controller.handleLogLine(QStringLiteral("[1/1] validation d"));
    EXPECT_EQ(controller.logs(), (QStringList{"[1/1] validation a", "[2/3] stage encode=running t=0", "failed: x.mp4 boom",
                                              "[1/1] validation c"}));
    EXPECT_EQ(controller.stageText(), QStringLiteral("Encoding"));
    EXPECT_EQ(module.logs(), controller.logs());

    // Labels move with every line, kept or not.
    controller.handleLogLine(QStringLiteral("[1/2] stage smart gate=done t=0 route=Balanced motion"));
    EXPECT_EQ(controller.stageText(), QStringLiteral("Smart gate"));
    EXPECT_EQ(controller.routeText(), QStringLiteral("Balanced motion"));
    // Has a route= as well, but is not a stage line, and leaves the route label as it was.
    controller.handleLogLine(QStringLiteral("[1/2] encoder route=Native HEVC"));
    EXPECT_EQ(controller.routeText(), QStringLiteral("Balanced motion"));
    // A stage line that says skipped leaves the stage label as it was.
    controller.handleLogLine(QStringLiteral("[1/2] stage inspect motion=skipped reason=fast"));
    EXPECT_EQ(controller.stageText(), QStringLiteral("Smart gate"));
    EXPECT_EQ(module.stageText(), QStringLiteral("Smart gate"));
    // The engine's item line moves the position, and the status text follows from it.
    controller.handleLogLine(QStringLiteral("item 2/2: b.mp4"));
    EXPECT_EQ(controller.currentItemText(), QStringLiteral("2/2"));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Optimizing 2/2"));

    for (int i = 0; i < 125; ++i) controller.handleLogLine(QStringLiteral("[1/1] stage line ") + QString::number(i));
    ASSERT_EQ(controller.logs().size(), OptimizeController::maximumLogLines);
    EXPECT_EQ(controller.logs().first(), QStringLiteral("[1/1] stage line 5"));
    EXPECT_EQ(controller.logs().last(), QStringLiteral("[1/1] stage line 124"));
    EXPECT_EQ(module.logs(), controller.logs());
}

// Between reports each tick adds the seconds since the last report times 0.015, at most 0.008. The
// creep goes no further than the last report plus creepLead, nor past creepCeiling, and the shown
// value does not fall. The test calls handleProgress and the tick itself, with a clock moved by
// hand, so the steps can be computed.
TEST(OptimizeController, ShownProgressCreepsBetweenReportsAndNeverGoesBack) {
    AppChromeState chrome;
    OptimizeModuleState module;
    FakeClock clock;
    FakeOptimizeBatch fake;
    // The fake sends no progress of its own, so only the handleProgress calls below count as
    // reports.
    fake.reports = false;
    OptimizeController controller(chrome, module, fake.engine(), clock.clock());

    controller.advanceDisplayedProgress();
    EXPECT_EQ(controller.displayedProgress(), 0.0) << "no creep while idle";
    controller.acceptDroppedURLs({file("1.mp4")});
    ASSERT_TRUE(controller.isProcessing());

    controller.handleProgress(0.40);
    EXPECT_DOUBLE_EQ(controller.displayedProgress(), 0.40);
    clock.advance(0.12);
    controller.advanceDisplayedProgress();
    // 0.12 s after the report: 0.12 * 0.015 = 0.0018, shown 0.4018.
    EXPECT_NEAR(controller.displayedProgress(), 0.40 + 0.12 * 0.015, 1e-12);
    clock.advance(0.12);
    controller.advanceDisplayedProgress();
    // The time counts from the report, not from the previous tick: 0.24 * 0.015 = 0.0036 more,
    // shown 0.4054.
    EXPECT_NEAR(controller.displayedProgress(), 0.40 + 0.12 * 0.015 + 0.24 * 0.015, 1e-12);
    // Brings the time since the report to 1 s, for which the rate alone would add 0.015; the limit
    // cuts it to 0.008, shown 0.4134.
    clock.advance(0.76);
    controller.advanceDisplayedProgress();
    EXPECT_NEAR(controller.displayedProgress(), 0.40 + 0.12 * 0.015 + 0.24 * 0.015 + 0.008, 1e-12)
        << "at most 0.008 a tick";
    // Takes the shown value to 0.43 or above, so that the 0.42 reported next lies below it.
    while (controller.displayedProgress() < 0.43) {
        clock.advance(0.12);
        controller.advanceDisplayedProgress();
    }
    const double shown = controller.displayedProgress();

    // A lower report leaves the bar and restarts the step from the report.
    controller.handleProgress(0.42);
    EXPECT_EQ(controller.displayedProgress(), shown);
    clock.advance(0.12);
    controller.advanceDisplayedProgress();
    EXPECT_NEAR(controller.displayedProgress(), shown + 0.12 * 0.015, 1e-12);
    // A higher one is taken at once.
    controller.handleProgress(0.50);
    EXPECT_EQ(controller.displayedProgress(), 0.50);
    // An engine that stays quiet is never outrun by more than the lead (seen: 74 % shown at 1 %).
    for (int i = 0; i < 200; ++i) {
        clock.advance(0.12);
        controller.advanceDisplayedProgress();
        ASSERT_LE(controller.displayedProgress(), 0.50 + OptimizeController::creepLead + 1e-12);
    }
    // The 200 ticks are 24 s, more than enough to use up the lead, so the value rests on the limit
    // and not just below it.
    EXPECT_NEAR(controller.displayedProgress(), 0.50 + OptimizeController::creepLead, 1e-12);
    // A report below the shown value does not pull the bar back; the lead then counts from it.
    controller.handleProgress(0.52);
    EXPECT_NEAR(controller.displayedProgress(), 0.50 + OptimizeController::creepLead, 1e-12);
    for (int i = 0; i < 200; ++i) {
        clock.advance(0.12);
        controller.advanceDisplayedProgress();
    }
    EXPECT_NEAR(controller.displayedProgress(), 0.52 + OptimizeController::creepLead, 1e-12);
    // Near the end the ceiling holds.
    controller.handleProgress(0.96);
    for (int i = 0; i < 200; ++i) {
        clock.advance(0.12);
        controller.advanceDisplayedProgress();
        ASSERT_LE(controller.displayedProgress(), OptimizeController::creepCeiling);
    }
    EXPECT_EQ(controller.displayedProgress(), OptimizeController::creepCeiling);
    // A report above the ceiling is not pulled back by the next tick.
    controller.handleProgress(0.99);
    clock.advance(0.12);
    controller.advanceDisplayedProgress();
    EXPECT_EQ(controller.displayedProgress(), 0.99);

    fake.succeed(file("1.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isProcessing(); }));
    // The end of the batch takes the bar to full, past the ceiling that only limits the creep.
    EXPECT_EQ(controller.displayedProgress(), 1.0);
}

// A controller belongs to the session, not to the view: closing the view stops the window drops
// but not the batch or the files waiting behind it.
TEST(OptimizeController, LeavingTheModeDuringABatchLosesNothing) {
    AppChromeState chrome;
    OptimizeModuleState module;
    FakeOptimizeBatch fake;
    ExportNotices notices;
    // The stage's view table asks for the session's controller each time the mode is shown.
    OptimizeController& controller = OptimizeController::shared(chrome, module);
    EXPECT_EQ(&OptimizeController::shared(chrome, module), &controller);
    // Tests put a fake engine behind the shared one.
    OptimizeController own(chrome, module, fake.engine());
    // Turns null if the object is destroyed, which the check near the end relies on.
    QPointer<OptimizeController> alive(&own);

    // The view is shown: a drop starts a batch and a second drop waits behind it.
    own.viewOpened();
    own.viewAppeared();
    dropOnWindow(QStringList{file("1.mp4")});
    dropOnWindow(QStringList{file("2.mp4")});
    ASSERT_TRUE(own.isProcessing());
    EXPECT_EQ(own.inputURLs(), (QStringList{file("1.mp4"), file("2.mp4")}));

    // The user picks another mode: drops now belong to that mode's view.
    own.viewClosed();
    dropOnWindow(QStringList{file("other.mp4")});
    EXPECT_EQ(own.inputURLs(), (QStringList{file("1.mp4"), file("2.mp4")}));
    // The batch ends while the mode is away; the waiting file runs at once.
    fake.succeed(file("1.mp4"));
    ASSERT_TRUE(settle([&] { return fake.batches().size() == 2u; }));
    EXPECT_EQ(fake.batches()[1], QStringList{file("2.mp4")});
    EXPECT_TRUE(module.isProcessing()) << "the inspector follows the batch while the mode is away";

    // Back in the mode during that batch: the same controller shows it, and drops reach it again.
    own.viewOpened();
    own.viewAppeared();
    EXPECT_TRUE(own.isProcessing());
    EXPECT_EQ(own.inputURLs(), QStringList{file("2.mp4")});
    EXPECT_EQ(own.stats().size(), 1u);
    dropOnWindow(QStringList{file("3.mp4")});
    EXPECT_EQ(own.inputURLs(), (QStringList{file("2.mp4"), file("3.mp4")}));
    own.viewClosed();
    fake.succeed(file("2.mp4"));
    fake.succeed(file("3.mp4"));
    ASSERT_TRUE(settle([&] { return !own.isBusy(); }));
    // Delivers what is still posted, so a deletion queued with the last events would happen before
    // the check.
    processPostedEvents();
    ASSERT_TRUE(alive) << "a session's controller never deletes itself";
    // The three results come from three batches; both later drops were made during a batch, so
    // neither cleared what was there.
    EXPECT_EQ(own.stats().size(), 3u);
    EXPECT_EQ(own.statusText(), QStringLiteral("Done"));
    // Only the last batch ended with nothing waiting, so there is one notice.
    EXPECT_EQ(notices.outputs, QStringList{FakeOptimizeBatch::resultFor(file("3.mp4")).outputURL});
}

// Fills the module state as an earlier session could have left it, then lets a new controller take
// it over in viewAppeared. From then on changes go both ways: a label edited in the module reaches
// the controller, and the controller's own changes reach the module.
TEST(OptimizeController, AViewTakesWhatTheModuleStateHoldsWhenItAppears) {
    AppChromeState chrome;
    OptimizeModuleState module;
    Settings settings;
    settings.outputPolicy = VideoOptimizer::OutputPolicy::backup;
    module.setSettings(settings);
    module.setLogs({QStringLiteral("a"), QStringLiteral("Done")});
    module.setStats({FakeOptimizeBatch::resultFor(file("1.mp4"))});
    module.setStatusText(QStringLiteral("Done"));
    module.setStageText(QStringLiteral("Quality checked"));
    module.setRouteText(QStringLiteral("Low motion"));
    module.setProgress(1);
    module.setIsLogsExpanded(true);
    // A file left in the queue; appearing takes it over but does not start it, which is left to
    // optimize() below.
    module.setInputURLs({file("9.mp4")});
    // A run flag that no batch backs is not taken: the queue would never start.
    module.setIsProcessing(true);

    FakeOptimizeBatch fake;
    OptimizeController controller(chrome, module, fake.engine());
    controller.viewAppeared();
    EXPECT_EQ(controller.settings(), settings);
    EXPECT_EQ(controller.logs(), module.logs());
    EXPECT_EQ(controller.stats(), module.stats());
    EXPECT_EQ(controller.statusText(), QStringLiteral("Done"));
    EXPECT_EQ(controller.stageText(), QStringLiteral("Quality checked"));
    EXPECT_EQ(controller.routeText(), QStringLiteral("Low motion"));
    // The shown value jumps to the stored progress and does not creep up from zero.
    EXPECT_EQ(controller.displayedProgress(), 1.0);
    EXPECT_TRUE(controller.isLogsExpanded());
    EXPECT_EQ(controller.inputURLs(), QStringList{file("9.mp4")});
    EXPECT_FALSE(controller.isProcessing());
    EXPECT_FALSE(module.isProcessing()) << "mirrored back";

    // The inspector's later edits of the labels reach the controller too.
    module.setStageText(QStringLiteral("Encoding"));
    EXPECT_EQ(controller.stageText(), QStringLiteral("Encoding"));
    controller.toggleLogsExpanded();
    EXPECT_FALSE(module.isLogsExpanded());

    // Starts the queue as it stands. Unlike a drop while idle, it keeps the restored result, so 1
    // + 1 = 2 results remain.
    controller.optimize();
    EXPECT_TRUE(controller.isProcessing());
    fake.succeed(file("9.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isProcessing(); }));
    EXPECT_EQ(controller.stats().size(), 2u) << "a batch started without a drop adds to the results";
}

TEST(OptimizeController, AGlobalDropWithoutUsableFilesChangesNothing) {
    AppChromeState chrome;
    OptimizeModuleState module;
    FakeOptimizeBatch fake;
    OptimizeController controller(chrome, module, fake.engine());
    controller.viewOpened();
    // No urls key, an empty list, a number, and a list holding a number. The last matters because
    // Qt can turn such a list into a string list holding "1", so converting alone would queue a
    // file of that name.
    dropOnWindow(QVariant());
    dropOnWindow(QStringList());
    dropOnWindow(QVariant(42));
    dropOnWindow(QVariantList{QVariant(1)});
    EXPECT_TRUE(controller.inputURLs().isEmpty());
    EXPECT_FALSE(controller.isProcessing());
    EXPECT_EQ(controller.statusText(), QStringLiteral("Drop videos to optimize"));
    // The chip shows at least one file, even for an empty queue.
    EXPECT_EQ(controller.queueChipLabel(), QStringLiteral("1 file"));
    controller.viewClosed();
}

TEST(OptimizeController, ABatchCallThatFailsAsAWholeFailsEveryFile) {
    AppChromeState chrome;
    OptimizeModuleState module;
    // Throws before any file end is reported, so the controller has to mark the failure itself.
    OptimizeController controller(chrome, module, [](const QStringList&, const Settings&, const RunEvents&,
                                                     const OptimizeController::FileEndUpdate&) -> std::vector<Result> {
        throw withCause(VideoProcessingError(VideoProcessingErrorCode::exportFailed), QStringLiteral("fake"));
    });
    controller.acceptDroppedURLs({file("1.mp4"), file("2.mp4")});
    ASSERT_TRUE(settle([&] { return !controller.isProcessing(); }));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Done with errors"));
    // The first file of the batch is the one marked as failed.
    EXPECT_EQ(controller.failedURL(), file("1.mp4"));
    ASSERT_TRUE(controller.errorMessage());
    // The file's name and the batch's cause, in place of the error's code.
    EXPECT_EQ(*controller.errorMessage(), QStringLiteral("1.mp4: fake"));
    EXPECT_TRUE(controller.stats().empty());
    EXPECT_TRUE(controller.inputURLs().isEmpty());
}

// Two "clip.mp4" from different folders, one of them failing: the file the engine reported failed
// (by its full path) is the one marked failed, its cause is shown, and the dock's retry runs that
// file, not its namesake.
TEST(OptimizeController, FilesOfOneNameInDifferentFoldersEndAsTheEngineReportedThem) {
    const QString first = QStringLiteral("/one/clip.mp4");
    const QString second = QStringLiteral("/two/clip.mp4");
    // Both positions are tried, so a match on the file name alone, which would pick the same
    // namesake each time, fails in one of the rounds.
    for (const QString& failing : {second, first}) {
        SCOPED_TRACE(failing.toStdString());
        const QString& passing = failing == first ? second : first;
        AppChromeState chrome;
        OptimizeModuleState module;
        FakeOptimizeBatch fake;
        OptimizeController controller(chrome, module, fake.engine());
        controller.acceptDroppedURLs({first, second});
        fake.decide(first, failing == first ? FakeOptimizeBatch::Outcome::fail : FakeOptimizeBatch::Outcome::succeed);
        fake.decide(second, failing == second ? FakeOptimizeBatch::Outcome::fail : FakeOptimizeBatch::Outcome::succeed);
        ASSERT_TRUE(settle([&] { return !controller.isProcessing(); }));

        EXPECT_EQ(controller.failedURL(), failing);
        ASSERT_EQ(controller.stats().size(), 1u);
        EXPECT_EQ(controller.stats()[0].inputURL, passing);
        EXPECT_EQ(controller.errorMessage(), QStringLiteral("clip.mp4: ") + FakeOptimizeBatch::failureText());
        EXPECT_EQ(controller.statusText(), QStringLiteral("Done with errors"));

        controller.retry(*controller.failedURL());
        // A new decision for the same path after its failure, so the retry passes.
        fake.succeed(failing);
        ASSERT_TRUE(settle([&] { return !controller.isProcessing(); }));
        ASSERT_EQ(fake.batches().size(), 2u);
        EXPECT_EQ(fake.batches().back(), QStringList{failing});
        EXPECT_EQ(controller.failedURL(), std::nullopt);
    }
}

