// test-label: unit
#include "Modes/Watermark/WatermarkController.h"

#include "Models/KivoVideoNotifications.h"
#include "Modes/Watermark/WatermarkPresenters.h"
#include "Platform/Foundation/UserDefaults.h"
#include "support/TestSupport.h"

#include <QColor>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include <stdexcept>

using namespace kivo;
using namespace kivo::test;

// The same definition stands in the presenter tests. Being inline and identical, the copies may be
// linked into one program without a clash.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// These paths need not exist, because the fake engine looks only at the text of a name and opens
// nothing.
QString file(const char* name) { return QStringLiteral("/videos/") + QLatin1String(name); }
// Taken from the controller's own constant, so the tests read and write the entry that the
// controller uses.
const QString logoKey = QString::fromLatin1(WatermarkController::logoPathKey);

// The observer holds this object's address, so an instance must stay where it was built. outputs
// is declared before token so that it exists before the first notice can arrive.
struct ExportNotices {
    QStringList outputs;
    ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoDidExport(), [this](const Notification& n) { outputs << n.object.toString(); });
};

// Fake engine: probes give `duration`; a render reports its route line, `logLines` more lines
// and half progress, then fails for names holding "bad" or returns "<input> copy.mp4".
struct FakeEngine {
    // Read at the moment of each probe, so a test may set it after making the controller but
    // before the drop.
    double duration = 10;
    int logLines = 3;
    // Raised on entry, before the hold and before a failure, so it counts attempts rather than
    // successes. It is atomic because the render runs off the test's thread.
    std::atomic<int> renders{0};
    // While set, a render waits after its reports (the test edits the queue meanwhile).
    std::atomic<bool> held{false};
    WatermarkSettings lastSettings;
    // A name is added even when the render then fails, so this is the order of all files that
    // reached the end of the hold.
    QStringList rendered;
    // The mode each render was given, in the order of `rendered`.
    std::vector<WatermarkMode> modes;

    // The closure keeps a pointer to this engine, so the engine must outlive the controller that
    // was given it. In the tests the fixture is declared first and therefore destroyed last.
    WatermarkController::Inspect inspect() {
        return [this](const QString& input) {
            // The failure is picked by name and comes before the render, so such a file does not
            // raise `renders`.
            if (input.contains(QStringLiteral("unreadable"))) throw std::runtime_error("probe failed");
            WatermarkSourceInfo info;
            info.duration = duration;
            info.size = QSizeF(1920, 1080);
            info.fps = 29.97;
            return info;
        };
    }
    // Errors are thrown rather than reported through events, so the controller has to turn an
    // exception from this call into a failed file.
    WatermarkController::Render render() {
        return [this](const QString& input, const WatermarkSettings& settings, const RunEvents& events,
                      const WatermarkRenderEngine::RenderOptions& options) {
            ++renders;
            lastSettings = settings;
            // Gives a position such as "1/4 " in front of the route line, so the estimate must
            // also be found when "route=" is not the first text in the line.
            const QString prefix = QString::number(options.queueProgress->current) + QLatin1Char('/') +
                                   QString::number(options.queueProgress->total) + QLatin1Char(' ');
            events.route(QStringLiteral("Fast Segment Copy"));
            events.stage(QStringLiteral("Rendering"));
            // The 12.4 s in this line is what the estimate chip later shows as "Est 12s".
            events.log(prefix + QStringLiteral("route=fastSegmentCopy, estimate=12.4s, estimatedHardwareFPS=240"));
            for (int i = 1; i < logLines; ++i) events.log(QStringLiteral("line ") + QString::number(i));
            // This is the last report before the hold, so a test that sees 0.5 knows the route,
            // stage and log lines went out before it. 0.5 is exact in binary, which makes
            // comparing with == sound.
            events.progress(0.5);
            while (held) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            rendered << input;  // the GUI thread reads these only once the run is idle
            modes.push_back(settings.mode);
            // Thrown after the bookkeeping above, so a failed file still appears in `rendered` and
            // `modes` and the two lists stay in step.
            if (input.contains(QStringLiteral("bad"))) throw std::runtime_error("render failed");
            return input + QStringLiteral(" copy.mp4");
        };
    }
};

// Member order matters: dir must be built before defaults, which takes its file path from it.
// Controllers refer to these members, so a test has to declare its fixture before its controller.
struct Fixture {
    QTemporaryDir dir;
    AppChromeState chrome;
    WatermarkModuleState module;
    UserDefaults defaults{QDir(dir.path()).filePath(QStringLiteral("settings.ini"))};
    FakeEngine engine;
    // Time moves only when a test changes this value, which makes every elapsed time exact.
    double now = 100;

    std::unique_ptr<WatermarkController> make(WatermarkMode mode) {
        // The clock closure reads `now` through this fixture at each call, so later changes reach
        // a controller that already exists.
        return std::make_unique<WatermarkController>(chrome, module, defaults, mode, engine.inspect(), engine.render(),
                                                     [this] { return now; });
    }
};

QStringList files(std::initializer_list<const char*> names) {
    QStringList list;
    for (const char* name : names) list << file(name);
    return list;
}

// Every status line the controller shows while it runs.
struct Statuses {
    QStringList seen;
    // A status is noted only when it differs from the one before, since `changed` also fires for
    // other fields. The same text may come back later in the list. The connection stores this
    // object's address, so it must not be copied or moved.
    explicit Statuses(WatermarkController& c) {
        QObject::connect(&c, &ModeController::changed, [this, &c] {
            if (seen.isEmpty() || seen.back() != c.statusText()) seen << c.statusText();
        });
    }
    // Leaves only the per-file texts, so the "Queued" and end texts in between do not disturb a
    // comparison of the counts.
    QStringList watermarking() const { return seen.filter(QStringLiteral("Watermarking ")); }
};

// The event loop has to turn for the run to advance in the controller. The result must be
// asserted, since false means that the controller was still busy when the wait ended.
bool idle(WatermarkController& c) {
    return processEventsUntil([&] { return !c.isBusy(); });
}

// Settings, module logo and stored logo are kept equal by updating one another. The limits show
// that such a chain of updates settles instead of running in circles.
void expectBoundedSync(const WatermarkController& c) {
    EXPECT_LE(c.syncCounts().settings, 6);
    EXPECT_LE(c.syncCounts().logo, 4);
    EXPECT_LE(c.syncCounts().storedLogo, 4);
}

}  // namespace

TEST(WatermarkSync, HiddenViewOverModuleSettingsSayingFullMakesBothHidden) {
    Fixture f;
    // Set before the controller exists, so it is the controller's construction that has to settle
    // the two modes.
    f.module.updateSettings([](WatermarkSettings& s) {
        s.mode = WatermarkMode::full;
        s.hidden.occurrences = 5;
    });
    auto c = f.make(WatermarkMode::hidden);
    EXPECT_EQ(c->settings().mode, WatermarkMode::hidden);
    EXPECT_EQ(f.module.settings().mode, WatermarkMode::hidden);
    EXPECT_EQ(c->settings().hidden.occurrences, 5);  // the rest comes from the module state
    // "Full" here is not the watermark mode: a hidden view with no engine route and quick mode off
    // shows this title.
    EXPECT_EQ(c->routeDisplayTitle(), QStringLiteral("Full"));
    expectBoundedSync(*c);
}

TEST(WatermarkSync, StoredLogoFillsAnEmptyModuleLogo) {
    Fixture f;
    // The stored path must be there before the controller is made, because the empty module logo
    // is filled during construction.
    f.defaults.setValue(logoKey, QStringLiteral("/logos/mark.png"));
    auto c = f.make(WatermarkMode::full);
    EXPECT_EQ(f.module.logoSourcePath(), QStringLiteral("/logos/mark.png"));
    EXPECT_EQ(f.module.settings().logoSourcePath, QStringLiteral("/logos/mark.png"));
    EXPECT_EQ(c->settings().logoSourcePath, QStringLiteral("/logos/mark.png"));
    expectBoundedSync(*c);
}

TEST(WatermarkSync, LogoChosenAndResetInTheInspectorReachesTheDefaultsAndBothSettings) {
    Fixture f;
    f.defaults.setValue(logoKey, QStringLiteral("/logos/old.png"));
    auto c = f.make(WatermarkMode::hidden);

    // No event loop turns between this call and the checks, so the change has to reach the
    // defaults and the settings within the call itself.
    f.module.setLogo(QStringLiteral("/logos/new.png"));
    EXPECT_EQ(f.defaults.string(logoKey), QStringLiteral("/logos/new.png"));
    EXPECT_EQ(c->settings().logoSourcePath, QStringLiteral("/logos/new.png"));

    // A reset is stored as an empty string in the defaults but as nullopt in both settings. The
    // old path must not be read back from the store and fill the logo again.
    f.module.setLogo(std::nullopt);
    EXPECT_EQ(f.defaults.string(logoKey), QString());
    EXPECT_EQ(c->storedLogoPath(), QString());
    EXPECT_EQ(c->settings().logoSourcePath, std::nullopt);
    EXPECT_EQ(f.module.settings().logoSourcePath, std::nullopt);
    EXPECT_EQ(f.module.logoSourcePath(), QString());
    expectBoundedSync(*c);
}

TEST(WatermarkSync, QuickModeFitsBurstsWithoutProbeAndToAProbedSixtySeconds) {
    {
        Fixture f;
        auto c = f.make(WatermarkMode::hidden);
        // Nothing has been probed yet, so the preset works without a duration and gives two bursts
        // of 3 seconds. The result is also written back to the module settings.
        f.module.updateSettings([](WatermarkSettings& s) { s.hidden.quickMode = true; });
        EXPECT_EQ(c->settings().hidden.occurrences, 2);
        EXPECT_DOUBLE_EQ(c->settings().hidden.burstDuration, 3.0);
        EXPECT_EQ(f.module.settings(), c->settings());
        EXPECT_EQ(c->routeDisplayTitle(), QStringLiteral("Quick"));
        expectBoundedSync(*c);
    }
    {
        Fixture f;
        f.engine.duration = 60;
        auto c = f.make(WatermarkMode::hidden);
        // The run is needed for its probe: it leaves a known duration of 60 s, which the quick
        // preset then uses.
        c->acceptDroppedURLs({file("a.mp4")});
        ASSERT_TRUE(idle(*c));
        f.module.updateSettings([](WatermarkSettings& s) { s.hidden.quickMode = true; });
        WatermarkHiddenSettings expected;
        // The expected values come from the preset itself, so this checks that the probed duration
        // is handed to it and not which numbers it picks.
        expected.applyQuickPreset(60);
        EXPECT_EQ(c->settings().hidden.occurrences, expected.occurrences);
        EXPECT_DOUBLE_EQ(c->settings().hidden.burstDuration, expected.burstDuration);
        EXPECT_EQ(f.module.settings(), c->settings());
        expectBoundedSync(*c);
    }
}

TEST(WatermarkRunner, FourFilesOneFailedThenRetriedCountsFiveOfFive) {
    Fixture f;
    ExportNotices notices;
    auto c = f.make(WatermarkMode::full);
    // notes.txt is filtered out by its extension before counting, which makes the total four. The
    // audio file c.m4a is taken.
    c->acceptDroppedURLs({file("a.mp4"), file("bad.mov"), file("notes.txt"), file("c.m4a"), file("d.mkv")});
    EXPECT_EQ(c->fullQueueTotalCount(), 4);
    // Read before the event loop turns, so no file has started and all four are still left.
    EXPECT_EQ(c->statusText(), QStringLiteral("Queued 4 left • 0/4 done"));
    EXPECT_EQ(c->logLines().front(), QStringLiteral("drop batch: 4 file(s) [full]"));
    EXPECT_EQ(c->logLines().at(2), QStringLiteral("drop[2]: bad.mov"));
    ASSERT_TRUE(idle(*c));

    // Completed means closed, whether saved or failed, so bad.mov is one of the four.
    EXPECT_EQ(c->fullQueueCompletedCount(), 4);
    EXPECT_EQ(c->hiddenQueueTotalCount(), 0);
    EXPECT_EQ(c->statusText(), QStringLiteral("Saved"));
    EXPECT_EQ(c->failedURL(), file("bad.mov"));
    // The next file's start cleared the error line; the run's failed count, which the inspector
    // reads, stands, and the failed file's bar is known.
    EXPECT_FALSE(c->errorMessage());
    EXPECT_EQ(f.module.failedCount(), 1);
    // Positions count from 0 in the order of the run, so the second file is 1.
    EXPECT_EQ(c->failedPositions(), QList<int>{1});
    // The run announces itself once, at its end, with the output of its last file. The earlier
    // successes are not posted one by one.
    EXPECT_EQ(notices.outputs, QStringList{file("d.mkv") + QStringLiteral(" copy.mp4")});
    EXPECT_EQ(f.chrome.lastExportedURL(), file("d.mkv") + QStringLiteral(" copy.mp4"));

    // "Retry Failed Item" through the notification re-runs the remembered file as 5/5.
    QStringList statuses;
    // The "5/5" text stands only while the retry runs, so it has to be caught from the signal and
    // cannot be read afterwards.
    QObject::connect(c.get(), &ModeController::changed, [&] { statuses << c->statusText(); });
    // The retry joins the finished run instead of starting a new one, so the total grows from 4 to
    // 5.
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoRetryCurrent());
    ASSERT_TRUE(idle(*c));
    EXPECT_TRUE(statuses.contains(QStringLiteral("Watermarking 5/5")));
    EXPECT_EQ(c->fullQueueTotalCount(), 5);
    EXPECT_EQ(c->fullQueueCompletedCount(), 5);
    EXPECT_EQ(c->statusText(), QStringLiteral("Failed"));
    EXPECT_EQ(c->errorMessage(), QStringLiteral("render failed"));
    EXPECT_EQ(f.module.errorMessage(), QStringLiteral("render failed"));
    EXPECT_EQ(f.module.failedCount(), 1) << "one file failed, twice";
    // Positions are kept per attempt, so the same file appears at 1 and again at 4, while
    // failedCount counts it once.
    EXPECT_EQ(c->failedPositions(), (QList<int>{1, 4}));
    EXPECT_EQ(notices.outputs.size(), 1);  // a queue that ends in a failure announces nothing
}

TEST(WatermarkRunner, PublishesRouteStageLogAndEstimateAndCapsTheLogAtForty) {
    Fixture f;
    // Together with the controller's own lines this goes beyond the limit of 40, so the oldest
    // entries must fall out during the run.
    f.engine.logLines = 45;
    auto c = f.make(WatermarkMode::hidden);
    QStringList routes;
    QObject::connect(&f.module, &ModeRunState::routeTextChanged, [&] {
        // The route may also change to nothing, which is not a route to record.
        if (f.module.routeText()) routes << *f.module.routeText();
    });
    bool sawEstimate = false;
    bool sawCappedLog = false;
    // These states belong to the run in progress, so flags collect them as signals arrive. The
    // size check in here also holds the limit at each change, not just at the end.
    QObject::connect(c.get(), &ModeController::changed, [&] {
        if (c->estimateChip() == QStringLiteral("Est 12s")) sawEstimate = true;
        if (c->isProcessing() && c->logLines().size() == 40) sawCappedLog = true;
        EXPECT_LE(c->logLines().size(), 40);
    });
    c->acceptDroppedURLs({file("a.mp4")});
    ASSERT_TRUE(idle(*c));
    EXPECT_TRUE(sawEstimate);
    EXPECT_TRUE(sawCappedLog);
    EXPECT_EQ(routes, (QStringList{QStringLiteral("Hidden"), QStringLiteral("Fast Segment Copy")}));
    EXPECT_EQ(c->routeDisplayTitle(), QStringLiteral("Fast Segment Copy"));
    EXPECT_EQ(c->routeColor(), QColor::fromRgbF(0.06f, 0.62f, 0.22f));
    EXPECT_EQ(c->logLines().size(), 40);
    EXPECT_EQ(f.module.logLines(), c->logLines());
    EXPECT_TRUE(c->logLines().contains(QStringLiteral("line 44")));
    EXPECT_FALSE(c->logLines().contains(QStringLiteral("line 4")));
    EXPECT_EQ(f.module.stageText(), QStringLiteral("Done"));
    // Compared exactly because the probed value must be passed on as it is. Rounding happens only
    // in texts.
    EXPECT_EQ(f.module.sourceInfo()->fps, 29.97);
}

TEST(WatermarkRunner, ProbeFailureFailsTheFileAndTheQueueGoesOn) {
    Fixture f;
    auto c = f.make(WatermarkMode::full);
    c->acceptDroppedURLs({file("unreadable.mp4"), file("b.mp4")});
    ASSERT_TRUE(idle(*c));
    // Only b.mp4 reached the engine. The unreadable file was closed at its probe, yet it still
    // counts as completed below.
    EXPECT_EQ(f.engine.renders.load(), 1);
    EXPECT_EQ(c->failedURL(), file("unreadable.mp4"));
    EXPECT_EQ(c->statusText(), QStringLiteral("Saved"));
    EXPECT_EQ(c->fullQueueCompletedCount(), 2);
    EXPECT_EQ(f.module.failedCount(), 1) << "the later file's success does not clear the run's failure";
}

TEST(WatermarkRunner, QuickHiddenRunLogsThePresetAndRendersWithIt) {
    Fixture f;
    f.engine.duration = 61;
    // Switched on before any probe, so the preset has to be applied again once the duration of 61
    // s is known.
    f.module.updateSettings([](WatermarkSettings& s) { s.hidden.quickMode = true; });
    auto c = f.make(WatermarkMode::hidden);
    QStringList lines;
    QObject::connect(&f.module, &ModeRunState::logLinesChanged, [&] { lines = f.module.logLines(); });
    c->acceptDroppedURLs({file("a.mp4")});
    ASSERT_TRUE(idle(*c));
    // Both lines come from the probe: the preset line shows whole seconds, the inspect line one
    // decimal.
    EXPECT_TRUE(c->logLines().contains(QStringLiteral("ui: Quick preset applied for 61s video")));
    EXPECT_TRUE(c->logLines().contains(QStringLiteral("ui: inspect duration=61.0 size=1920x1080 fps=29.97")));
    WatermarkHiddenSettings expected;
    expected.applyQuickPreset(61);
    // Checks the settings handed to the render and not those of the controller, since a preset
    // applied too late would show only there.
    EXPECT_EQ(f.engine.lastSettings.hidden.occurrences, expected.occurrences);
    EXPECT_EQ(f.engine.lastSettings.mode, WatermarkMode::hidden);
}

TEST(WatermarkRunner, DisplayedProgressCreepsFromTheEstimateOnTheFakeClock) {
    Fixture f;
    // A render that waits until the test lets it go, so the ticker can be stepped meanwhile.
    std::atomic<bool> release{false};
    std::atomic<bool> nearTheEnd{false};
    // Built by hand because this render has to stop at two points. The flags are declared before
    // the controller, so they still exist while its render closure can use them.
    auto c = std::make_unique<WatermarkController>(
        f.chrome, f.module, f.defaults, WatermarkMode::hidden, f.engine.inspect(),
        [&](const QString& input, const WatermarkSettings&, const RunEvents& events,
            const WatermarkRenderEngine::RenderOptions&) {
            // The estimate must arrive before the first progress, because the speed of the creep
            // is worked out from it.
            events.log(QStringLiteral("1/1 route=fastSegmentCopy, estimate=100.0s, estimatedHardwareFPS=240"));
            events.progress(0.2);
            while (!nearTheEnd) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            events.progress(0.96);
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return input + QStringLiteral(" copy.mp4");
        },
        [&] { return f.now; });
    c->acceptDroppedURLs({file("a.mp4")});
    // Both sides are the same literal passed through unchanged, so an exact comparison works and
    // no rounding margin is needed.
    ASSERT_TRUE(processEventsUntil([&] { return c->progress() == 0.2; }));
    EXPECT_DOUBLE_EQ(c->displayedProgress(), 0.2);
    c->advanceDisplayedProgress();  // dt 0: nothing
    EXPECT_DOUBLE_EQ(c->displayedProgress(), 0.2);
    f.now += 0.5;  // estimate 100 s: rate 0.004, 0.5 s → 0.002
    c->advanceDisplayedProgress();
    EXPECT_NEAR(c->displayedProgress(), 0.202, 1e-9);
    // Uncapped, 10.5 s at a rate of 0.004 would be about 0.04, so only the cap explains a step
    // from 0.202 to 0.212.
    f.now += 10;  // the step is capped at 0.01
    c->advanceDisplayedProgress();
    EXPECT_NEAR(c->displayedProgress(), 0.212, 1e-9);
    // A quiet engine is never outrun by more than the lead.
    for (int i = 0; i < 200; ++i) c->advanceDisplayedProgress();
    // The clock stands still in this loop and the value still climbs, so elapsed time is not
    // counted from the previous call. The steps end once the shown value is creepLead ahead of the
    // engine's 0.2.
    EXPECT_NEAR(c->displayedProgress(), 0.2 + WatermarkController::creepLead, 1e-9);
    EXPECT_EQ(c->percentChip(), QStringLiteral("25%"));
    // Near the end the ceiling holds.
    nearTheEnd = true;
    // Waits until the controller has the new value. Without this the steps below could still be
    // held back by the lead over 0.2.
    ASSERT_TRUE(processEventsUntil([&] { return c->progress() == 0.96; }));
    // The clock has to move on after the new report, since with no time elapsed a call adds
    // nothing.
    f.now += 10;
    for (int i = 0; i < 200; ++i) c->advanceDisplayedProgress();
    // 0.96 plus the lead would go past the ceiling, so here the ceiling is the limit that applies
    // and the chip stays below 100%.
    EXPECT_DOUBLE_EQ(c->displayedProgress(), WatermarkController::creepCeiling);
    EXPECT_EQ(c->percentChip(), QStringLiteral("99%"));
    // The render thread loops until this is set, so it has to come before the wait for idle.
    release = true;
    ASSERT_TRUE(idle(*c));
}

TEST(WatermarkRunner, EstimateComesOnlyFromTheRouteLine) {
    EXPECT_EQ(WatermarkPresenters::estimateFromRouteLine(QStringLiteral("2/5 route=fastSegmentCopy, estimate=12.4s, x=1")), 12.4);
    EXPECT_EQ(WatermarkPresenters::estimateFromRouteLine(QStringLiteral("route=singlePassFullEncode, estimate=0.3s")), 0.3);
    // A file name may contain "estimate=", and drop lines put names in the log. Without "route="
    // in the line, the number must be ignored.
    EXPECT_EQ(WatermarkPresenters::estimateFromRouteLine(QStringLiteral("drop: est=5, estimate=9s.mp4")), std::nullopt);
    // "nan" can be parsed as a floating-point number, so it has to be turned away explicitly or it
    // would spoil the progress arithmetic.
    EXPECT_EQ(WatermarkPresenters::estimateFromRouteLine(QStringLiteral("route=x, estimate=nan")), std::nullopt);
}

TEST(WatermarkRunner, AcceptsVideoAndAudioVisualFilesByExtension) {
    // Upper and lower case are treated alike, and audio files pass although the method speaks of
    // video.
    for (const char* name : {"a.mp4", "b.MOV", "c.webm", "d.m4a", "e.wav"}) {
        EXPECT_TRUE(WatermarkController::isSupportedVideo(QString::fromLatin1(name))) << name;
    }
    for (const char* name : {"notes.txt", "noextension", "image.png", "archive.zip"}) {
        EXPECT_FALSE(WatermarkController::isSupportedVideo(QString::fromLatin1(name))) << name;
    }
}

TEST(WatermarkRun, ASecondBatchAfterAFinishedOneCountsFromOne) {
    Fixture f;
    auto c = f.make(WatermarkMode::full);
    c->acceptDroppedURLs(files({"1.mp4", "2.mp4", "3.mp4", "4.mp4", "5.mp4", "6.mp4", "7.mp4"}));
    ASSERT_TRUE(idle(*c));
    EXPECT_EQ(c->statusText(), QStringLiteral("Saved"));
    EXPECT_EQ(c->queueChip(), QStringLiteral("7/7 • 0 left"));

    Statuses statuses(*c);
    c->acceptDroppedURLs(files({"8.mp4", "9.mp4", "10.mp4"}));
    // Read straight after the drop: the counts must start again at the drop, before the first file
    // of the new batch begins.
    EXPECT_EQ(c->statusText(), QStringLiteral("Queued 3 left • 0/3 done"));
    EXPECT_EQ(c->queueChip(), QStringLiteral("0/3 • 3 left"));
    ASSERT_TRUE(idle(*c));
    EXPECT_EQ(statuses.watermarking(), (QStringList{QStringLiteral("Watermarking 1/3"), QStringLiteral("Watermarking 2/3"),
                                                    QStringLiteral("Watermarking 3/3")}));
    EXPECT_EQ(c->statusText(), QStringLiteral("Saved"));
    EXPECT_EQ(c->queueChip(), QStringLiteral("3/3 • 0 left"));
    EXPECT_EQ(c->fullQueueTotalCount(), 3);
    // The position stays on the last file when the run ends, instead of moving past it or back to
    // 0.
    EXPECT_EQ(c->statusCurrent(), 3);
    EXPECT_DOUBLE_EQ(c->runProgress(), 1.0);
    EXPECT_TRUE(c->logLines().contains(QStringLiteral("ui: watermark finished 3/3 10.mp4 copy.mp4")));
}

TEST(WatermarkRun, EditingTheWaitingFilesDuringARunKeepsItsCountsAndEndTextTrue) {
    struct Case {
        const char* name;
        // The waiting files after the dock's edit, while a.mp4 runs (b, c, d were waiting).
        QStringList waiting;
        QString whileRunning;
        QStringList watermarking;
        // Empty when one file is left in total, because the queue chip is shown only for runs of
        // two or more.
        std::optional<QString> endChip;
        QString lastFinished;
    };
    const Case cases[] = {
        {"remove one", files({"b.mp4", "d.mp4"}), QStringLiteral("Watermarking 1/3"),
         {QStringLiteral("Watermarking 1/4"), QStringLiteral("Watermarking 1/3"), QStringLiteral("Watermarking 2/3"),
          QStringLiteral("Watermarking 3/3")},
         QStringLiteral("3/3 • 0 left"), QStringLiteral("ui: watermark finished 3/3 d.mp4 copy.mp4")},
        {"remove one and reorder", files({"d.mp4", "b.mp4"}), QStringLiteral("Watermarking 1/3"),
         {QStringLiteral("Watermarking 1/4"), QStringLiteral("Watermarking 1/3"), QStringLiteral("Watermarking 2/3"),
          QStringLiteral("Watermarking 3/3")},
         QStringLiteral("3/3 • 0 left"), QStringLiteral("ui: watermark finished 3/3 b.mp4 copy.mp4")},
        {"remove all", {}, QStringLiteral("Watermarking 1/1"),
         {QStringLiteral("Watermarking 1/4"), QStringLiteral("Watermarking 1/1")}, std::nullopt,
         QStringLiteral("ui: watermark finished 1/1 a.mp4 copy.mp4")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Fixture f;
        ExportNotices notices;
        // Set before the drop, so that a.mp4 is sure to be still rendering when the queue is
        // edited.
        f.engine.held = true;
        auto c = f.make(WatermarkMode::hidden);
        Statuses statuses(*c);
        c->acceptDroppedURLs(files({"a.mp4", "b.mp4", "c.mp4", "d.mp4"}));
        ASSERT_TRUE(processEventsUntil([&] { return c->progress() == 0.5; }));
        // The running file is counted as left until it closes, hence 4 left and not 3.
        EXPECT_EQ(c->queueChip(), QStringLiteral("0/4 • 4 left"));

        // Replaces the waiting files only. The file being rendered is not in this list and carries
        // on.
        c->setWaitingURLs(k.waiting);
        EXPECT_EQ(c->statusText(), k.whileRunning);
        // The added 1 is the running file, which belongs to the run's total but not to the waiting
        // list.
        EXPECT_EQ(c->queueCount(), k.waiting.size() + 1);
        EXPECT_EQ(c->totalCount(), k.waiting.size() + 1);
        EXPECT_EQ(c->statusCurrent(), 1);
        f.engine.held = false;
        ASSERT_TRUE(idle(*c));

        EXPECT_EQ(f.engine.rendered, QStringList{file("a.mp4")} + k.waiting);
        // The first file appears twice, as 1/4 and then 1/3 or 1/1, because the total changes
        // under it while its position stays.
        EXPECT_EQ(statuses.watermarking(), k.watermarking);
        EXPECT_EQ(c->statusText(), QStringLiteral("Saved"));
        EXPECT_EQ(c->queueChip(), k.endChip);
        EXPECT_EQ(c->hiddenQueueCompletedCount(), k.waiting.size() + 1);
        EXPECT_EQ(c->hiddenQueueTotalCount(), k.waiting.size() + 1);
        EXPECT_EQ(c->logLines().back(), k.lastFinished);
        EXPECT_EQ(notices.outputs.size(), 1);
        // Between two files the status reads "Queued" for a moment. Two files can be left after
        // the first one only if at least two were waiting.
        if (k.waiting.size() > 1) {
            EXPECT_TRUE(statuses.seen.contains(QStringLiteral("Queued 2 left • 1/3 done")));
        }
    }
}

TEST(WatermarkRun, FilesDroppedWhileAFileRunsJoinItsCountAndLeaveItsProgress) {
    Fixture f;
    f.engine.held = true;
    auto c = f.make(WatermarkMode::hidden);
    c->acceptDroppedURLs(files({"a.mp4", "b.mp4"}));
    ASSERT_TRUE(processEventsUntil([&] { return c->progress() == 0.5; }));

    // The same waiting file again is not queued twice; the new ones count at once.
    c->acceptDroppedURLs(files({"b.mp4", "c.mp4", "d.mp4"}));
    // b.mp4 keeps its place and is not added again, so the new files go behind it.
    EXPECT_EQ(c->waitingURLs(), files({"b.mp4", "c.mp4", "d.mp4"}));
    EXPECT_EQ(c->statusText(), QStringLiteral("Watermarking 1/4"));
    EXPECT_EQ(c->queueChip(), QStringLiteral("0/4 • 4 left"));
    EXPECT_DOUBLE_EQ(c->progress(), 0.5);
    EXPECT_DOUBLE_EQ(c->displayedProgress(), 0.5);
    EXPECT_EQ(f.module.inputURL(), file("a.mp4"));
    // Three files were dropped but one was already waiting, so the line reports the two that were
    // really added.
    EXPECT_TRUE(c->logLines().contains(QStringLiteral("queue +2 file(s)")));

    f.engine.held = false;
    ASSERT_TRUE(idle(*c));
    EXPECT_EQ(f.engine.rendered, files({"a.mp4", "b.mp4", "c.mp4", "d.mp4"}));
    EXPECT_EQ(c->statusText(), QStringLiteral("Saved"));
    EXPECT_EQ(c->hiddenQueueTotalCount(), 4);
}

TEST(WatermarkRun, WaitingFilesAllRemovedBeforeTheStartRunNothing) {
    Fixture f;
    ExportNotices notices;
    auto c = f.make(WatermarkMode::full);
    c->acceptDroppedURLs(files({"a.mp4", "b.mp4"}));
    // Taking the drop already makes the controller busy, although no file has started and
    // isProcessing is still false.
    EXPECT_TRUE(c->isBusy());
    // Called before the event loop turns, so the run's start finds an empty queue. It must then go
    // back to idle rather than leave the batch marked as running.
    c->setWaitingURLs({});
    ASSERT_TRUE(idle(*c));
    EXPECT_EQ(f.engine.renders.load(), 0);
    EXPECT_FALSE(c->isProcessing());
    EXPECT_FALSE(f.chrome.isBatchRunning());
    // Without an output there is nothing to announce, so an empty run posts no export.
    EXPECT_TRUE(notices.outputs.isEmpty());
    // The next drop starts a run of its own.
    c->acceptDroppedURLs(files({"c.mp4"}));
    ASSERT_TRUE(idle(*c));
    EXPECT_EQ(f.engine.rendered, files({"c.mp4"}));
    EXPECT_EQ(c->fullQueueTotalCount(), 1);
}

TEST(WatermarkRun, TheInspectorReadsTheControllersOwnRunState) {
    Fixture f;
    f.engine.held = true;
    auto c = f.make(WatermarkMode::full);
    // state() hands out the base type, so the module's address is cast to it before comparing.
    // This tests for the same object, not for equal values.
    EXPECT_EQ(&c->state(), static_cast<ModeRunState*>(&f.module));
    EXPECT_EQ(&c->moduleState(), &f.module);
    // Every field the controller shows is the module state's at every moment, not a later copy.
    int checks = 0;
    // The checks run inside the signal, the moment at which a separate copy would still hold the
    // old values.
    const QMetaObject::Connection watch = QObject::connect(&f.module, &ModeRunState::changed, [&] {
        ++checks;
        EXPECT_EQ(f.module.statusText(), c->statusText());
        EXPECT_EQ(f.module.progress(), c->progress());
        EXPECT_EQ(f.module.isProcessing(), c->isProcessing());
        EXPECT_EQ(f.module.inputURL(), c->inputURL());
    });
    c->acceptDroppedURLs(files({"a.mp4", "b.mp4"}));
    ASSERT_TRUE(processEventsUntil([&] { return f.module.progress() == 0.5; }));
    EXPECT_TRUE(f.module.isProcessing());
    EXPECT_EQ(f.module.statusText(), QStringLiteral("Watermarking 1/2"));
    EXPECT_EQ(f.module.inputURL(), file("a.mp4"));
    EXPECT_EQ(f.module.routeText(), QStringLiteral("Fast Segment Copy"));
    f.engine.held = false;
    ASSERT_TRUE(idle(*c));
    // Shows that the watcher really ran. If the signal stopped firing, the checks inside it would
    // pass by never being made.
    EXPECT_GT(checks, 10);
    EXPECT_FALSE(f.module.isProcessing());
    EXPECT_EQ(f.module.statusText(), QStringLiteral("Saved"));

    // A new controller starts the run state afresh.
    QObject::disconnect(watch);
    // The old controller must be gone before the next one takes over the same module state.
    c.reset();
    auto next = f.make(WatermarkMode::hidden);
    EXPECT_EQ(f.module.statusText(), QStringLiteral("Drop a video"));
    EXPECT_TRUE(f.module.logLines().isEmpty());
    EXPECT_FALSE(f.module.inputURL());
    EXPECT_FALSE(f.module.sourceInfo());
}

TEST(WatermarkRun, AViewOfEitherModeShowsTheWatermarkBatchStillRunning) {
    Fixture f;
    f.engine.held = true;
    int made = 0;
    // Returns a factory and not a controller, so `made` counts only the controllers that forView
    // really asks for.
    const auto make = [&](WatermarkMode mode) {
        return [&, mode] {
            ++made;
            return new WatermarkController(f.chrome, f.module, f.defaults, mode, f.engine.inspect(), f.engine.render(),
                                           [&f] { return f.now; });
        };
    };
    std::unique_ptr<WatermarkController> owner(
        WatermarkController::forView(AppMode::watermarkFull, f.chrome, make(WatermarkMode::full)));
    WatermarkController* full = owner.get();
    full->acceptDroppedURLs(files({"a.mp4", "b.mp4"}));
    ASSERT_TRUE(processEventsUntil([&] { return full->progress() == 0.5; }));

    // The Hidden Watermark view opened meanwhile shows (and joins) that batch: one run state, one run.
    WatermarkController* hidden = WatermarkController::forView(AppMode::watermarkHidden, f.chrome,
                                                               make(WatermarkMode::hidden));
    EXPECT_EQ(hidden, full);
    EXPECT_EQ(made, 1);
    // The shared controller takes on the mode of the view that opened last, and the module
    // settings follow, while the running batch keeps its status.
    EXPECT_EQ(hidden->initialMode(), WatermarkMode::hidden);
    EXPECT_EQ(f.module.settings().mode, WatermarkMode::hidden);
    EXPECT_EQ(f.module.statusText(), QStringLiteral("Watermarking 1/2"));
    hidden->acceptDroppedURLs(files({"c.mp4"}));
    // a.mp4 is still held, so the file dropped in the second view makes it three in the same run,
    // none of them closed.
    EXPECT_EQ(hidden->queueChip(), QStringLiteral("0/3 • 3 left"));
    EXPECT_TRUE(f.chrome.isBatchRunning());
    f.engine.held = false;
    ASSERT_TRUE(idle(*hidden));
    EXPECT_EQ(hidden->queueChip(), QStringLiteral("3/3 • 0 left"));
    EXPECT_FALSE(f.chrome.isBatchRunning());

    // Idle, a view of the other mode gets a controller of its own.
    std::unique_ptr<WatermarkController> other(
        WatermarkController::forView(AppMode::watermarkFull, f.chrome, make(WatermarkMode::full)));
    // `owner` still exists here, but its controller is idle and set to the hidden mode, so a view
    // of the full mode must not be given it.
    EXPECT_NE(other.get(), hidden);
    EXPECT_EQ(made, 2);
}

TEST(WatermarkRun, EachFileIsRenderedInTheModeItWasDroppedUnder) {
    Fixture f;
    f.engine.held = true;
    const auto make = [&f](WatermarkMode mode) {
        return [&f, mode] {
            return new WatermarkController(f.chrome, f.module, f.defaults, mode, f.engine.inspect(), f.engine.render(),
                                           [&f] { return f.now; });
        };
    };
    // The route each file starts with (before the engine names its own) is the mode it runs in.
    QStringList startLines, startRoutes;
    // The signal fires many times per file. Only the moment when the log holds a single "ui:
    // watermark start" line counts, which relies on the log being cleared at each file's start.
    QObject::connect(&f.module, &ModeRunState::changed, [&] {
        const QStringList& log = f.module.logLines();
        // The last condition skips repeats of the same start. It can tell files apart because each
        // start line differs from the others.
        if (log.size() != 1 || !log.front().startsWith(QStringLiteral("ui: watermark start")) ||
            startLines.contains(log.front())) {
            return;
        }
        startLines << log.front();
        startRoutes << f.module.routeText().value_or(QString());
    });
    std::unique_ptr<WatermarkController> owner(
        WatermarkController::forView(AppMode::watermarkFull, f.chrome, make(WatermarkMode::full)));
    WatermarkController* c = owner.get();
    c->acceptDroppedURLs(files({"a.mp4", "b.mp4", "c.mp4"}));
    ASSERT_TRUE(processEventsUntil([&] { return c->progress() == 0.5; }));

    // Hidden Watermark opened while a.mp4 renders: b and c stay Full, d and e dropped there are Hidden.
    ASSERT_EQ(WatermarkController::forView(AppMode::watermarkHidden, f.chrome, make(WatermarkMode::hidden)), c);
    EXPECT_EQ(f.module.settings().mode, WatermarkMode::hidden) << "the inspector shows the view's mode";
    c->acceptDroppedURLs(files({"d.mp4", "e.mp4"}));
    EXPECT_TRUE(c->logLines().contains(QStringLiteral("drop batch: 2 file(s) [hidden]")));
    // The dock reorders the waiting files: each keeps its own mode wherever it goes.
    c->setWaitingURLs(files({"d.mp4", "b.mp4", "e.mp4", "c.mp4"}));
    // Back in Full Watermark, f.mp4 is Full again.
    ASSERT_EQ(WatermarkController::forView(AppMode::watermarkFull, f.chrome, make(WatermarkMode::full)), c);
    c->acceptDroppedURLs(files({"f.mp4"}));
    f.engine.held = false;
    ASSERT_TRUE(idle(*c));

    using M = WatermarkMode;
    EXPECT_EQ(f.engine.rendered, files({"a.mp4", "d.mp4", "b.mp4", "e.mp4", "c.mp4", "f.mp4"}));
    // After the reorder the files run as a, d, b, e, c, f. The d and e files, dropped under
    // Hidden, keep that mode at places 2 and 4, and the others stay Full.
    EXPECT_EQ(f.engine.modes, (std::vector<M>{M::full, M::hidden, M::full, M::hidden, M::full, M::full}));
    EXPECT_EQ(startRoutes, (QStringList{"Full", "Hidden", "Full", "Hidden", "Full", "Full"}));
    // One run, counted as before: six files, six closed, under the mode the settings name.
    EXPECT_EQ(c->fullQueueTotalCount(), 6);
    EXPECT_EQ(c->fullQueueCompletedCount(), 6);
    EXPECT_EQ(c->statusText(), QStringLiteral("Saved"));
}

TEST(WatermarkRun, ARunIsProcessingFromItsFirstFilesStartToItsLastFilesEnd) {
    Fixture f;
    ExportNotices notices;
    auto c = f.make(WatermarkMode::hidden);
    // Every value the run state's processing flag and the run's fraction take, as the inspector hears them.
    std::vector<bool> processing;
    std::vector<double> runFractions;
    QObject::connect(&f.module, &ModeRunState::changed, [&] {
        // Stores a value only when it differs from the last one, so the list shows the switches
        // themselves and any short drop to false between files would appear in it.
        if (processing.empty() || processing.back() != f.module.isProcessing()) processing.push_back(f.module.isProcessing());
        runFractions.push_back(c->statusProgress());
    });
    // The failing file stands in the middle, so the run has to get past a failure without ending
    // early.
    c->acceptDroppedURLs(files({"a.mp4", "bad.mp4", "c.mp4", "d.mp4"}));
    ASSERT_TRUE(idle(*c));
    EXPECT_EQ(f.engine.rendered.size(), 4);
    // Idle while the files are taken, then processing until the last one closes.
    EXPECT_EQ(processing, (std::vector<bool>{false, true, false})) << "no end between the files, a failed one included";
    // is_sorted accepts equal neighbours, so signals that leave the fraction as it is do no harm.
    // Only a step back fails.
    EXPECT_TRUE(std::is_sorted(runFractions.begin(), runFractions.end())) << "the run's fraction never goes back";
    EXPECT_EQ(c->statusText(), QStringLiteral("Saved"));
    EXPECT_EQ(c->hiddenQueueCompletedCount(), 4);
    EXPECT_EQ(notices.outputs.size(), 1);
}

TEST(WatermarkPresenters, ChipsRoundHalvesAwayFromZeroAndShowARunOfTwoOrMore) {
    // 0.425 is 42.5 percent, a true half, and goes up to 43 rather than to the even 42.
    EXPECT_EQ(WatermarkPresenters::percentText(0.425), QStringLiteral("43%"));
    EXPECT_EQ(WatermarkPresenters::estimateText(12.4), QStringLiteral("Est 12s"));
    EXPECT_EQ(WatermarkPresenters::estimateText(12.5), QStringLiteral("Est 13s"));
    // Plain rounding would give "Est 0s", so a short estimate is raised to one second.
    EXPECT_EQ(WatermarkPresenters::estimateText(0.3), QStringLiteral("Est 1s"));
    EXPECT_EQ(WatermarkPresenters::queueChip(1, 4, 3), QStringLiteral("1/4 • 3 left"));
    EXPECT_EQ(WatermarkPresenters::queueChip(0, 1, 1), std::nullopt);
    // With a single file in the run the text names only the queue, and the counts of done files
    // appear from two on.
    EXPECT_EQ(WatermarkPresenters::queueStatusText(1, 0, 1), QStringLiteral("Queued 1 video(s)"));
    EXPECT_EQ(WatermarkPresenters::queueStatusText(3, 1, 4), QStringLiteral("Queued 3 left • 1/4 done"));
    // A total below the finished count (never in a run) still reads as all finished.
    EXPECT_EQ(WatermarkPresenters::finishedLogLine(3, 2, QStringLiteral("/v/a copy.mp4")),
              QStringLiteral("ui: watermark finished 3/3 a copy.mp4"));
    EXPECT_EQ(WatermarkPresenters::dropLogLines(files({"a.mp4", "b.mov"}), WatermarkMode::hidden),
              (QStringList{QStringLiteral("drop batch: 2 file(s) [hidden]"), QStringLiteral("drop[1]: a.mp4"),
                           QStringLiteral("drop[2]: b.mov")}));
}

TEST(WatermarkPresenters, TheRouteBadgeFollowsTheViewsModeAndTheEngineRoute) {
    struct Case {
        WatermarkMode view;
        std::optional<QString> route;
        bool quick;
        QString title;
        QColor colour;
    };
    const QColor blue = QColor::fromRgbF(0.15f, 0.35f, 0.95f);
    // In the full view the engine's route is ignored. In the hidden view a route that is not empty
    // comes first, then "Quick", then "Full". An empty string counts as no route, just as nullopt
    // does.
    const Case cases[] = {
        {WatermarkMode::full, QStringLiteral("Fast Segment Copy"), false, QStringLiteral("Full watermark"), blue},
        {WatermarkMode::hidden, QStringLiteral("Fast Segment Copy"), false, QStringLiteral("Fast Segment Copy"),
         QColor::fromRgbF(0.06f, 0.62f, 0.22f)},
        {WatermarkMode::hidden, QStringLiteral("Native Metal Render"), true, QStringLiteral("Native Metal Render"), blue},
        {WatermarkMode::hidden, QString(), true, QStringLiteral("Quick"), QColor::fromRgbF(0.9f, 0.5f, 0.05f)},
        {WatermarkMode::hidden, std::nullopt, false, QStringLiteral("Full"), blue},
    };
    for (const Case& k : cases) {
        const QString title = WatermarkPresenters::routeDisplayTitle(k.view, k.route, k.quick);
        EXPECT_EQ(title, k.title);
        // The colour is worked out from the title alone, so a title that is reworded in one
        // presenter would lose its colour in the other.
        EXPECT_EQ(WatermarkPresenters::routeColor(title), k.colour) << title.toStdString();
    }
}
