// test-label: unit
#include "Modes/IntroOutro/IntroOutroController.h"

#include "Modes/IntroOutro/IntroOutroPresenters.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Models/KivoVideoNotifications.h"
#include "Platform/Foundation/UserDefaults.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <future>
#include <map>
#include <mutex>
#include <tuple>

using namespace kivo;
using namespace kivo::test;

// Runs the intro/outro controller through whole batches with a scripted engine in place of real
// video work, then checks the presenter functions that turn results into text. A controller test
// fills in the scripts and module settings first, builds the controller over that shared state,
// connects its recorders, drops paths and pumps the event loop until the controller is idle. The
// order matters, because a script is read when its file starts and a recorder sees just the
// signals sent after it is connected. Results are read both from the controller and from the
// module state, which must agree.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// The fake engine uses a path as a lookup key and as the stem of the output name, so nothing has
// to exist on disk under this folder.
QString file(const char* name) { return QStringLiteral("/videos/") + QLatin1String(name); }

// A scripted engine: per input, the progress values and log lines it reports, then it succeeds
// or throws.
struct Script {
    // Fractions of this one file, from 0 to 1, reported in this order once all the log lines are
    // out.
    std::vector<double> progress;
    QStringList logs;
    // The throw comes after the logs and progress, so a failing file still reports everything
    // scripted for it.
    bool fails = false;
    // When set, the call waits for it before it reports anything.
    std::shared_future<void> gate;
};

// Holds the scripts by input path and the order in which inputs reached the engine. The mutex
// covers both, since a test may read the calls or edit a script while a batch is at work.
struct FakeEngine {
    std::map<QString, Script> scripts;
    mutable std::mutex mutex;
    QStringList calls;

    IntroOutroController::Engine engine() {
        // The callable captures this object's address, so the fake must stay where it is and
        // outlive the controller that holds the callable.
        return [this](const QString& input, const IntroOutroOverlaySettings&, const RunEvents& events) {
            // The script is copied under the lock and played after the lock is released. Waiting
            // on the gate with the mutex held would block called() and a test that edits another
            // script in the meantime.
            Script script;
            {
                std::lock_guard lock(mutex);
                calls << input;
                // The count test keeps operator[] from adding an entry for an unknown path. Such a
                // file gets the default script: no gate, no logs, no progress, and success.
                if (scripts.count(input)) script = scripts[input];
            }
            // A default-made shared_future has no state, and waiting on it is undefined, so files
            // without a gate must skip the wait.
            if (script.gate.valid()) script.gate.wait();
            for (const QString& line : script.logs) events.reportLog(line);
            for (double p : script.progress) events.reportProgress(p);
            // The tests match this error's text, "Logo file not found", in the error message, the
            // route line, the log and the failure list.
            if (script.fails) throw IntroOutroError::logoNotFound();
            // The suffix is added to the full name, so /videos/a.mp4 gives /videos/a.mp4.out.mp4,
            // which is the form the tests expect.
            return IntroOutroOverlayResult(input, input + QStringLiteral(".out.mp4"), 2000, 1000, 1.5,
                                           QStringLiteral("full-encode"), QStringLiteral("h264"),
                                           QStringLiteral("h264"), 8000000, 4000000);
        };
    }
    QStringList called() const {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Collects the output path carried by each export notice. The observer captures this object's
// address, so it must not be copied or moved, and the list is declared before the token so that it
// exists when the observer is registered. The default center is shared by the process, so notices
// from any controller would land here.
struct ExportNotices {
    QStringList outputs;
    ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoDidExport(), [this](const Notification& n) { outputs << n.object.toString(); });
};

// Member order counts: the defaults file lies inside the temporary folder, so the folder is made
// first and removed last. Tests declare the controller after the fixture, so it is destroyed while
// the state it refers to is still alive.
struct Fixture {
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("defaults.ini"))};
    AppChromeState chrome;
    IntroOutroModuleState module;
    FakeEngine fake;
};

// Returns at once if the controller is idle, so call it after the drop. It also covers batches
// that were queued behind the running one, because the controller stays busy until the chain ends.
bool settle(const IntroOutroController& c) {
    return processEventsUntil([&] { return !c.isBusy(); });
}

}  // namespace

TEST(IntroOutroController, BatchProgressCountsFinishedFilesAndTheCurrentFraction) {
    Fixture f;
    // With two of four files finished and the third at one half, the batch stands at (2 + 0.5) / 4
    // = 0.625, the value looked for below.
    f.fake.scripts[file("c.mp4")].progress = {0.5};
    IntroOutroController controller(f.chrome, f.module, f.defaults, f.fake.engine());
    std::vector<double> seen;
    QObject::connect(&f.module, &ModeRunState::progressChanged, [&] { seen.push_back(f.module.progress()); });
    QStringList stages;
    // A cleared stage would be recorded as "-", so the expected list also proves that the stage is
    // not cleared between items.
    QObject::connect(&f.module, &ModeRunState::stageTextChanged, [&] { stages << f.module.stageText().value_or("-"); });
    ExportNotices notices;

    controller.acceptDroppedURLs({file("a.mp4"), file("b.mp4"), file("c.mp4"), file("d.mp4")});
    // Checked before the event loop runs: the drop itself starts the batch, and the count of 4
    // includes the file already at work.
    EXPECT_EQ(controller.statusText(), QStringLiteral("Processing 4 video(s)"));
    EXPECT_EQ(controller.queueCount(), 4);
    ASSERT_TRUE(settle(controller));

    // An exact comparison works here because 0.625 is a sum of powers of two and has no rounding
    // error.
    EXPECT_NE(std::find(seen.begin(), seen.end(), 0.625), seen.end());
    EXPECT_EQ(stages, (QStringList{"Item 1/4", "Item 2/4", "Item 3/4", "Item 4/4", "Done"}));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Completed 4 video(s)"));
    EXPECT_EQ(controller.progress(), 1.0);
    EXPECT_EQ(controller.queueCount(), 0);
    EXPECT_EQ(f.module.results().size(), 4u);
    // Four files finish but one notice is posted, and it carries the output of the last.
    EXPECT_EQ(notices.outputs, QStringList{file("d.mp4") + ".out.mp4"});
}

TEST(IntroOutroController, OnlyALineBeginningWithARoutePrefixSetsTheRouteLine) {
    Fixture f;
    // The second line has "segment fallback:" in its middle and the third starts with words that
    // are no route prefix, so neither may replace the first line as the route.
    f.fake.scripts[file("a.mp4")].logs = {"segment fast-path: eligible", "probe: note segment fallback: later",
                                          "native render fallback: no gpu"};
    f.fake.scripts[file("b.mp4")].logs = {"segment fallback: ffmpeg failed", "full encode route: libx264",
                                          "muxing: done full encode route: x"};
    IntroOutroController controller(f.chrome, f.module, f.defaults, f.fake.engine());
    QStringList routes;
    QObject::connect(&f.module, &ModeRunState::routeTextChanged, [&] { routes << f.module.routeText().value_or("-"); });

    controller.acceptDroppedURLs({file("a.mp4"), file("b.mp4")});
    ASSERT_TRUE(settle(controller));
    // Three of the six lines qualify. There is no "-" entry, so the route of one file stays up
    // until the next file reports its own.
    EXPECT_EQ(routes, (QStringList{"segment fast-path: eligible", "segment fallback: ffmpeg failed",
                                   "full encode route: libx264"}));
    // Every line reaches the log, tagged with its item, and the mirror holds the same lines.
    EXPECT_EQ(controller.logs().size(), 6);
    // The tag is the one-based place in the batch, not an index from zero.
    EXPECT_EQ(controller.logs().front(), QStringLiteral("[1] segment fast-path: eligible"));
    EXPECT_EQ(controller.logs().back(), QStringLiteral("[2] muxing: done full encode route: x"));
    EXPECT_EQ(f.module.logs(), controller.logs());
}

TEST(IntroOutroController, FailedFilesDoNotStopTheBatch) {
    struct Case {
        const char* name;
        // One entry per file: entry 0 belongs to v0.mp4, entry 1 to v1.mp4, and so on.
        std::vector<bool> fails;
        QString status;
        std::optional<QString> stage;
        double progress;
        int results;
        std::optional<QString> failed;
    };
    // In both cases v2.mp4 is the last to fail, so it is the one remembered for a retry, although
    // v0.mp4 failed before it. When nothing completes, the stage is cleared and progress goes back
    // to 0 instead of ending at "Done" and 1.
    const std::vector<Case> cases{
        {"first and third fail", {true, false, true}, "Completed 1 video(s), 2 failed", QString("Done"), 1.0, 1,
         file("v2.mp4")},
        {"all fail", {true, true, true}, "No completed overlay, 3 failed", std::nullopt, 0.0, 0, file("v2.mp4")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        QStringList files;
        for (std::size_t i = 0; i < c.fails.size(); ++i) {
            const QString name = file("v") + QString::number(i) + QStringLiteral(".mp4");
            files << name;
            f.fake.scripts[name].fails = c.fails[i];
        }
        f.module.setFailedCount(5);  // left by an earlier controller's run
        IntroOutroController controller(f.chrome, f.module, f.defaults, f.fake.engine());
        EXPECT_EQ(f.module.failedCount(), 0) << "a new controller starts the run state afresh";
        ExportNotices notices;
        controller.acceptDroppedURLs(files);
        ASSERT_TRUE(settle(controller));

        EXPECT_EQ(controller.statusText(), c.status);
        // The batch's own failed count, which the inspector reads.
        EXPECT_EQ(f.module.failedCount(), static_cast<int>(std::count(c.fails.begin(), c.fails.end(), true)));
        EXPECT_EQ(controller.stageText(), c.stage);
        EXPECT_EQ(controller.progress(), c.progress);
        EXPECT_EQ(static_cast<int>(f.module.results().size()), c.results);
        EXPECT_EQ(controller.failedURL(), c.failed);
        EXPECT_EQ(f.module.errorMessage(), std::optional<QString>("Logo file not found"));
        // The route line and the log put "error: " before the text, while the module's error
        // message above holds it bare.
        EXPECT_EQ(controller.routeText(), std::optional<QString>("error: Logo file not found"));
        EXPECT_TRUE(controller.logs().contains(QStringLiteral("[3] error: Logo file not found")));
        // v1.mp4 is the one file that can succeed in these cases. A batch without any output posts
        // no notice at all.
        EXPECT_EQ(notices.outputs, c.results ? QStringList{file("v1.mp4") + ".out.mp4"} : QStringList{});
        // Each failed file is named with its reason, in batch order.
        std::vector<IntroOutroController::Failure> failures;
        for (std::size_t i = 0; i < c.fails.size(); ++i) {
            if (c.fails[i]) failures.push_back({files[static_cast<qsizetype>(i)], QStringLiteral("Logo file not found")});
        }
        EXPECT_EQ(controller.failures(), failures);

        // "Retry Failed Item" queues the remembered file alone.
        f.fake.scripts[file("v2.mp4")].fails = false;
        controller.retryFailedItem();
        ASSERT_TRUE(settle(controller));
        // A total of one shows that v0.mp4, which failed too, was not queued again with it.
        EXPECT_EQ(controller.statusText(), QStringLiteral("Completed 1 video(s)"));
        EXPECT_FALSE(controller.failedURL());
        EXPECT_TRUE(controller.failures().empty());
        EXPECT_EQ(f.module.failedCount(), 0) << "the retry's batch had no failure";
    }
}

TEST(IntroOutroController, AFileIsNotQueuedTwiceWhenTheSourceIsReplaced) {
    struct Case {
        IntroOutroOutputMode mode;
        int expectedCalls;
    };
    // The drops name a, then a, b and b. Copy mode runs all four, since the source stays as it
    // was. The two modes that replace the source run a and b once each, because a second run would
    // start from a file that already has the overlay.
    for (const Case& c : {Case{IntroOutroOutputMode::copy, 4}, Case{IntroOutroOutputMode::overwrite, 2},
                          Case{IntroOutroOutputMode::backup, 2}}) {
        SCOPED_TRACE(rawValue(c.mode).toStdString());
        Fixture f;
        f.module.updateSettings([&](IntroOutroOverlaySettings& s) { s.outputMode = c.mode; });
        IntroOutroController controller(f.chrome, f.module, f.defaults, f.fake.engine());
        controller.viewAppeared();
        // a.mp4 starts at once; it is dropped again during its batch (also under another
        // spelling of its path), b.mp4 twice in one drop.
        controller.acceptDroppedURLs({file("a.mp4")});
        // The event loop has not run since the first drop, so a.mp4 still belongs to the running
        // batch when it arrives again.
        controller.acceptDroppedURLs({QStringLiteral("/videos/./a.mp4"), file("b.mp4"), file("b.mp4")});
        ASSERT_TRUE(settle(controller));
        EXPECT_EQ(f.fake.called().size(), c.expectedCalls);
    }
}

TEST(IntroOutroController, FilesDroppedDuringABatchFormTheNextOne) {
    Fixture f;
    std::promise<void> release;
    // The engine copies the whole script on each call, which a plain future would not allow, hence
    // the shared one.
    f.fake.scripts[file("a.mp4")].gate = release.get_future().share();
    IntroOutroController controller(f.chrome, f.module, f.defaults, f.fake.engine());
    QStringList statuses;
    QObject::connect(&f.module, &ModeRunState::statusTextChanged, [&] { statuses << f.module.statusText(); });
    QStringList stages;
    QObject::connect(&f.module, &ModeRunState::stageTextChanged, [&] { stages << f.module.stageText().value_or("-"); });
    ExportNotices notices;

    controller.acceptDroppedURLs({file("a.mp4")});
    controller.acceptDroppedURLs({file("b.mp4"), file("c.mp4")});
    // The waiting list leaves out the file at work, while the queue count includes it: one running
    // and two waiting make 3.
    EXPECT_EQ(controller.inputURLs(), (QStringList{file("b.mp4"), file("c.mp4")}));
    EXPECT_EQ(controller.queueCount(), 3);
    // Must come before settle, because a.mp4 cannot finish while its gate is closed.
    release.set_value();
    ASSERT_TRUE(settle(controller));

    // The first batch reports its end before the second starts, and the second counts its own two
    // files instead of going on from the first.
    EXPECT_EQ(statuses, (QStringList{"Processing 1 video(s)", "Completed 1 video(s)", "Processing 2 video(s)",
                                     "Completed 2 video(s)"}));
    EXPECT_EQ(stages, (QStringList{"Item 1/1", "Done", "Item 1/2", "Item 2/2", "Done"}));
    // The last batch's results; the notice for the end of the chain only.
    ASSERT_EQ(f.module.results().size(), 2u);
    EXPECT_EQ(f.module.results().back().outputURL, file("c.mp4") + ".out.mp4");
    EXPECT_EQ(notices.outputs, QStringList{file("c.mp4") + ".out.mp4"});
}

TEST(IntroOutroController, AFileThatFailedInTheRunningBatchCanBeRetriedWhenTheSourceIsReplaced) {
    Fixture f;
    f.module.updateSettings([](IntroOutroOverlaySettings& s) { s.outputMode = IntroOutroOutputMode::overwrite; });
    f.fake.scripts[file("a.mp4")].fails = true;
    std::promise<void> release;
    // Keeps the batch open after a.mp4 has failed, so that the retry below arrives while the batch
    // is still running.
    f.fake.scripts[file("b.mp4")].gate = release.get_future().share();
    IntroOutroController controller(f.chrome, f.module, f.defaults, f.fake.engine());
    controller.acceptDroppedURLs({file("a.mp4"), file("b.mp4")});
    // Waits for the failure and not for idle, which cannot come while b.mp4 is held.
    ASSERT_TRUE(processEventsUntil([&] { return controller.failedURL().has_value(); }));
    // b.mp4 is still at work: a.mp4 left its source untouched, so it waits for the next batch,
    // while b.mp4, dropped again, is not queued twice.
    {
        // The batch is still running, so an engine call may be reading the same map.
        std::lock_guard lock(f.fake.mutex);
        f.fake.scripts[file("a.mp4")].fails = false;
    }
    controller.retryFailedItem();
    controller.acceptDroppedURLs({file("b.mp4")});
    EXPECT_EQ(controller.inputURLs(), QStringList{file("a.mp4")});
    release.set_value();
    ASSERT_TRUE(settle(controller));
    // The second a.mp4 comes after b.mp4: the retry joined the next batch, not the running one.
    EXPECT_EQ(f.fake.called(), (QStringList{file("a.mp4"), file("b.mp4"), file("a.mp4")}));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Completed 1 video(s)"));
    EXPECT_FALSE(controller.failedURL());
}

TEST(IntroOutroController, TheSettingsAreTheModuleStatesOwn) {
    Fixture f;
    IntroOutroController controller(f.chrome, f.module, f.defaults, f.fake.engine());
    // What the inspector sets is what the next file runs with, and what the view picks is what
    // the inspector shows: one record, no copy.
    f.module.updateSettings([](IntroOutroOverlaySettings& s) { s.duration = 4; });
    // Compares addresses, not values: a copy with equal content would fail here.
    EXPECT_EQ(&controller.settings(), &f.module.settings());
    IntroOutroOverlaySettings picked = controller.settings();
    picked.logoSourcePath = QStringLiteral("/logos/picked.png");
    // Handing over a whole record also writes its logo path to the store, as the last check shows.
    controller.setSettings(picked);
    EXPECT_EQ(f.module.settings(), picked);
    EXPECT_EQ(f.module.logoSourcePath(), QStringLiteral("/logos/picked.png"));
    EXPECT_EQ(controller.storedLogoPath(), QStringLiteral("/logos/picked.png"));
}

TEST(IntroOutroController, TheStoredLogoWinsWhenTheViewAppears) {
    Fixture f;
    // The store and the module state start with different logos, so the checks can tell which of
    // them won.
    f.defaults.setValue(QLatin1String(IntroOutroController::logoPathKey), QStringLiteral("/logos/stored.png"));
    f.module.setLogo(QStringLiteral("/logos/other.png"));
    IntroOutroController controller(f.chrome, f.module, f.defaults, f.fake.engine());
    controller.viewAppeared();
    EXPECT_EQ(controller.settings().logoSourcePath, std::optional<QString>("/logos/stored.png"));
    EXPECT_EQ(f.module.logoSourcePath(), QStringLiteral("/logos/stored.png"));
    EXPECT_EQ(f.module.settings().logoSourcePath, std::optional<QString>("/logos/stored.png"));

    // Nothing stored: the module state's logo is kept and stored.
    Fixture g;
    g.module.setLogo(QStringLiteral("/logos/chosen.png"));
    IntroOutroController other(g.chrome, g.module, g.defaults, g.fake.engine());
    other.viewAppeared();
    EXPECT_EQ(other.storedLogoPath(), QStringLiteral("/logos/chosen.png"));
    EXPECT_EQ(other.settings().logoSourcePath, std::optional<QString>("/logos/chosen.png"));
    // An inspector change reaches the controller and the store.
    g.module.updateSettings([](IntroOutroOverlaySettings& s) { s.duration = 7; });
    // Only the duration was changed, so "7s" comes from the edit and the other chips from the
    // default settings.
    EXPECT_EQ(IntroOutroPresenters::dropCardChips(other.settings()), (QStringList{"On", "7s", "Medium", "Bottom Right"}));
    g.module.setLogo(QStringLiteral("/logos/new.png"));
    EXPECT_EQ(other.storedLogoPath(), QStringLiteral("/logos/new.png"));
}

TEST(IntroOutroPresenters, ByteCountsUseDecimalUnits) {
    // KB has no decimals, MB one, GB and TB two. The unit is chosen after rounding: 999500 would
    // read "1000 KB" and so becomes "1.0 MB", and 999950000 would read "1000.0 MB" and becomes
    // "1.00 GB", while 999949999 still rounds down to "999.9 MB". Negative counts are shown as
    // zero.
    const std::vector<std::pair<std::int64_t, QString>> cases{
        {-5, "0 bytes"},       {0, "0 bytes"},          {1, "1 byte"},           {999, "999 bytes"},
        {1000, "1 KB"},        {1499, "1 KB"},          {1500, "2 KB"},          {999499, "999 KB"},
        {999500, "1.0 MB"},    {1000000, "1.0 MB"},     {2500000, "2.5 MB"},     {999949999, "999.9 MB"},
        {999950000, "1.00 GB"}, {1234567890, "1.23 GB"}, {4560000000000, "4.56 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(IntroOutroPresenters::byteCountText(bytes), text) << bytes;
}

TEST(IntroOutroPresenters, ResultRowTexts) {
    // The output is twice the size of the input and both codecs are missing, so the saving is held
    // at 0% instead of going negative, and each codec is shown as "-".
    IntroOutroOverlayResult bigger("/a.mp4", "/a out.mp4", 1000, 2000, 75.4, "segment-copy", std::nullopt, std::nullopt,
                                   2500000, 0);
    EXPECT_EQ(IntroOutroPresenters::savedText(bigger), QStringLiteral("0% saved"));
    EXPECT_EQ(IntroOutroPresenters::timeText(75.4), QStringLiteral("01:15"));
    EXPECT_EQ(IntroOutroPresenters::codecLine(bigger), QStringLiteral("Codec - → -  |  2.5 Mbps → 0.0 Mbps"));
    // 62.5 lies halfway and must go up; rounding halves to the even number would give 62. The 2.5
    // seconds below become "3s" by the same rule.
    EXPECT_EQ(IntroOutroPresenters::percentText(0.625), QStringLiteral("63%"));
    EXPECT_EQ(IntroOutroPresenters::dropCardChips(IntroOutroOverlaySettings{.duration = 2.5}),
              (QStringList{"On", "3s", "Medium", "Bottom Right"}));
}

TEST(IntroOutroPresenters, TheEndTextCountsFailedFiles) {
    // The failed part is added only when its count is above zero, and it follows either opening,
    // whether or not anything completed.
    const std::vector<std::tuple<int, int, QString>> cases{
        {0, 0, "No completed overlay"},
        {2, 0, "Completed 2 video(s)"},
        {2, 1, "Completed 2 video(s), 1 failed"},
        {0, 2, "No completed overlay, 2 failed"},
    };
    for (const auto& [completed, failed, text] : cases) {
        EXPECT_EQ(IntroOutroPresenters::batchEndText(completed, failed), text) << completed << " " << failed;
    }
}
