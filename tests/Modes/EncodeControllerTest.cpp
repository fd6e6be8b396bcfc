// test-label: unit
#include "Modes/Encode/EncodeController.h"

#include "Models/KivoVideoNotifications.h"
#include "Platform/Foundation/OutputNames.h"
#include "support/FakeModeEngine.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QPointer>

#include <mutex>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace kivo;
using namespace kivo::test;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

using Fake = FakeModeEngine<VideoEncoder::EncodeSettings>;

QString file(const char* name) { return QStringLiteral("/videos/") + QLatin1String(name); }

// Records every "kivoVideoDidExport" while it lives.
struct ExportNotices {
    QStringList outputs;
    ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoDidExport(), [this](const Notification& n) { outputs << n.object.toString(); });
};

void postDrop(const QStringList& urls) {
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoGlobalFileDrop(), {},
                                             {{QStringLiteral("urls"), urls}});
}

bool settle(const std::function<bool()>& done) { return processEventsUntil(done); }

}  // namespace

TEST(EncodeController, ARunOfThreeCountsQueuesAndAnnouncesItsLastOutput) {
    AppChromeState chrome;
    Fake fake;
    ExportNotices notices;
    EncodeController controller(chrome, fake.engine());

    postDrop({file("a.mp4"), file("b.MOV"), file("notes.txt"), file("c.mkv")});
    // Within the same call: queued, then the first file started.
    EXPECT_EQ(controller.totalCount(), 3);
    EXPECT_EQ(controller.statusText(), QStringLiteral("Encoding 1/3"));
    EXPECT_EQ(controller.queueCount(), 3);
    EXPECT_EQ(controller.currentFileName(), QStringLiteral("a.mp4"));
    EXPECT_EQ(controller.chips(), (QStringList{"Balanced", "Queue 3", "Batch"}));
    EXPECT_EQ(chrome.lastWorkingDirectory(), QStringLiteral("/videos"));
    EXPECT_TRUE(controller.isReceivingDrop());
    EXPECT_EQ(controller.statusCurrent(), 1);

    // Progress reported out of order from another thread still arrives, the latest value last.
    ASSERT_TRUE(settle([&] { return controller.progress() == 0.5; }));
    EXPECT_DOUBLE_EQ(controller.statusProgress(), 0.5 / 3);

    fake.succeed(file("a.mp4"));
    ASSERT_TRUE(settle([&] { return controller.statusText() == QStringLiteral("Encoding 2/3"); }));
    EXPECT_EQ(chrome.lastExportedURL(), Fake::outputFor(file("a.mp4")));
    EXPECT_EQ(controller.closedCount(), 1);
    fake.succeed(file("b.MOV"));
    fake.succeed(file("c.mkv"));
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Completed 3 video(s)"));
    EXPECT_EQ(controller.progress(), 1.0);
    EXPECT_EQ(notices.outputs, QStringList{Fake::outputFor(file("c.mkv"))});
    EXPECT_EQ(fake.calls(), (QStringList{file("a.mp4"), file("b.MOV"), file("c.mkv")}));
    // A report after the last call returned changes nothing.
    processPostedEvents();
    EXPECT_EQ(controller.progress(), 1.0);
}

TEST(EncodeController, ARunIsProcessingFromItsFirstFilesStartToItsLastFilesEnd) {
    struct Case {
        const char* name;
        std::vector<bool> succeeds;
        // A file dropped while the first one runs joins the run.
        bool dropWhileRunning;
    };
    const std::vector<Case> cases{
        {"all succeed", {true, true, true}, false},
        {"the middle file fails", {true, false, true}, false},
        {"the first fails, one joins later", {false, true, true, true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppChromeState chrome;
        Fake fake;
        EncodeController controller(chrome, fake.engine());
        // Every value of the processing flag, and the run's fraction whenever a file starts or
        // closes (the fake's own reports come out of order), as the views hear them.
        std::vector<bool> processing;
        std::vector<double> fractions;
        QStringList statuses;
        QObject::connect(&controller, &ModeController::changed, [&] {
            if (processing.empty() || processing.back() != controller.isProcessing()) {
                processing.push_back(controller.isProcessing());
            }
            if (controller.progress() == 0 || controller.progress() == 1) fractions.push_back(controller.statusProgress());
            if (statuses.isEmpty() || statuses.back() != controller.statusText()) statuses << controller.statusText();
        });
        controller.acceptDroppedURLs({file("1.mp4"), file("2.mp4"), file("3.mp4")});
        if (c.dropWhileRunning) {
            ASSERT_TRUE(fake.waitForCalls(1));
            controller.acceptDroppedURLs({file("4.mp4")});
        }
        for (std::size_t i = 0; i < c.succeeds.size(); ++i) {
            fake.decide(file(std::to_string(i + 1).append(".mp4").c_str()),
                        c.succeeds[i] ? Fake::Outcome::succeed : Fake::Outcome::fail);
        }
        ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
        EXPECT_EQ(controller.closedCount(), static_cast<int>(c.succeeds.size()));
        // Idle while the files are taken, then processing until the last one closes.
        EXPECT_EQ(processing, (std::vector<bool>{false, true, false})) << "the run never ends between its files";
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end())) << "the run's fraction never goes back between files";
        EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
        // The texts between the files are as before: what waits, then the next file.
        EXPECT_TRUE(statuses.contains(QStringLiteral("Queued 1 left")));
        EXPECT_TRUE(statuses.contains(QStringLiteral("Encoding 2/") + QString::number(c.succeeds.size())));
    }
}

TEST(EncodeController, AnyFailedFileEndsTheRunWithErrorsAndIsRemembered) {
    struct Case {
        const char* name;
        std::vector<bool> succeeds;
        QString status;
        QStringList notices;
        std::optional<QString> failed;
        bool errorShown;
        QList<int> failedPositions;
    };
    const std::vector<Case> cases{
        {"a failure in the middle", {true, false, true}, "Completed with errors", {Fake::outputFor(file("3.mp4"))},
         file("2.mp4"), false, {1}},
        {"the last file fails", {true, true, false}, "Completed with errors", {Fake::outputFor(file("2.mp4"))},
         file("3.mp4"), true, {2}},
        {"every file fails", {false, false, false}, "Completed with errors", {}, file("3.mp4"), true, {0, 1, 2}},
        {"no failure", {true, true, true}, "Completed 3 video(s)", {Fake::outputFor(file("3.mp4"))}, std::nullopt, false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppChromeState chrome;
        Fake fake;
        ExportNotices notices;
        EncodeController controller(chrome, fake.engine());
        controller.acceptDroppedURLs({file("1.mp4"), file("2.mp4"), file("3.mp4")});
        for (int i = 0; i < 3; ++i) fake.decide(file(std::to_string(i + 1).append(".mp4").c_str()),
                                               c.succeeds[i] ? Fake::Outcome::succeed : Fake::Outcome::fail);
        ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
        EXPECT_EQ(controller.statusText(), c.status);
        EXPECT_EQ(notices.outputs, c.notices);
        EXPECT_EQ(controller.failedURL(), c.failed);
        EXPECT_EQ(controller.errorMessage().has_value(), c.errorShown);
        if (c.errorShown) {
            // The engine's cause in place of the error's code.
            EXPECT_EQ(*controller.errorMessage(), QStringLiteral("fake"));
        }
        // The failed row's reason: the cause alone.
        EXPECT_EQ(controller.failedReason(), c.failed ? QStringLiteral("fake") : QString());
        EXPECT_EQ(controller.errorCount(), int(std::count(std::begin(c.succeeds), std::end(c.succeeds), false)));
        // The run's own count, which the inspector reads, stands whatever file came after the
        // failed one (its error line went when the next file started); and which bars failed.
        EXPECT_EQ(controller.state().failedCount(), controller.errorCount());
        EXPECT_EQ(controller.failedPositions(), c.failedPositions);
        EXPECT_EQ(controller.closedCount(), 3);
    }
}

TEST(EncodeController, KnownFilesAreSkippedAndLateFilesJoinTheRun) {
    AppChromeState chrome;
    Fake fake;
    EncodeController controller(chrome, fake.engine());
    controller.acceptDroppedURLs({file("a.mp4"), file("b.mp4")});
    const QString statusBefore = controller.statusText();
    // The file in work and a waiting one are known: nothing changes, not even the status.
    controller.acceptDroppedURLs({file("a.mp4"), QStringLiteral("/videos/./b.mp4"), QStringLiteral("/videos/folder")});
    EXPECT_EQ(controller.statusText(), statusBefore);
    EXPECT_EQ(controller.totalCount(), 2);
    // A new file given twice is queued twice; the total grows and the status counts every waiting
    // file plus the one in work.
    controller.acceptDroppedURLs({file("c.mp4"), file("c.mp4")});
    EXPECT_EQ(controller.totalCount(), 4);
    EXPECT_EQ(controller.statusText(), QStringLiteral("Queued 4 video(s)"));
    // The dock removes a waiting file: the run's total follows the queue.
    controller.setWaitingURLs({file("c.mp4"), file("b.mp4")});
    EXPECT_EQ(controller.totalCount(), 3);
    EXPECT_EQ(controller.statusText(), QStringLiteral("Encoding 1/3"));
    // A preset picked now applies from the next file on.
    controller.setPreset(VideoEncodePreset::high);
    EXPECT_EQ(controller.chips().front(), QStringLiteral("High"));
    fake.succeed(file("a.mp4"));
    ASSERT_TRUE(settle([&] { return controller.statusText() == QStringLiteral("Encoding 2/3"); })) << controller.statusText().toStdString();
    EXPECT_EQ(controller.currentFileName(), QStringLiteral("c.mp4"));
    fake.succeed(file("c.mp4"));
    ASSERT_TRUE(settle([&] { return fake.calls().size() == 3; }));
    fake.succeed(file("b.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    const auto settings = fake.settings();
    ASSERT_EQ(settings.size(), 3u);
    EXPECT_EQ(settings[0].preset, VideoEncodePreset::balanced);
    EXPECT_EQ(settings[1].preset, VideoEncodePreset::high);
    EXPECT_EQ(controller.statusText(), QStringLiteral("Completed 3 video(s)"));
    EXPECT_EQ(controller.statusCurrent(), 3);
    EXPECT_DOUBLE_EQ(controller.statusProgress(), 1.0);
}

TEST(EncodeController, RetryFailedItemQueuesTheRememberedFileOnce) {
    AppChromeState chrome;
    Fake fake;
    EncodeController controller(chrome, fake.engine());
    const auto retry = [] { NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoRetryCurrent()); };
    retry();  // nothing failed: nothing happens
    EXPECT_EQ(controller.statusText(), QStringLiteral("Drop videos"));

    controller.acceptDroppedURLs({file("bad.mp4")});
    fake.fail(file("bad.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    EXPECT_EQ(controller.failedURL(), file("bad.mp4"));
    EXPECT_EQ(controller.state().failedCount(), 1);
    retry();
    EXPECT_FALSE(controller.failedURL());
    EXPECT_EQ(controller.statusText(), QStringLiteral("Encoding 1/1"));  // a new run of one
    EXPECT_EQ(controller.state().failedCount(), 0) << "the new run has no failed file yet";
    EXPECT_TRUE(controller.failedPositions().isEmpty());
    retry();  // forgotten: a second retry does nothing
    fake.succeed(file("bad.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Completed 1 video(s)"));
    EXPECT_EQ(fake.calls().size(), 2);
}

// A file given again after it finished, in the same run, is a new request: its output takes the
// next free name instead of replacing the first one. A failed file retried keeps its name.
TEST(EncodeController, AFileGivenAgainInTheRunTakesTheNextFreeName) {
    AppChromeState chrome;
    Fake fake;
    std::mutex mutex;
    QStringList outputs;
    auto engine = [&, inner = fake.engine()](const QString& input, const VideoEncoder::EncodeSettings& settings,
                                              const RunEvents& events) {
        const QString output = OutputNames::claim(input, Fake::outputFor(input), events);
        inner(input, settings, events);
        std::lock_guard lock(mutex);
        outputs << QFileInfo(output).fileName();
        return output;
    };
    const auto written = [&] {
        std::lock_guard lock(mutex);
        return outputs;
    };
    EncodeController controller(chrome, engine);
    controller.acceptDroppedURLs({file("a.mp4"), file("c.mp4"), file("b.mp4")});
    fake.succeed(file("a.mp4"));
    fake.fail(file("c.mp4"));
    ASSERT_TRUE(settle([&] { return fake.calls().size() == 3; }));
    // While b.mp4 is in work: a.mp4 again, and the failed c.mp4 retried.
    controller.acceptDroppedURLs({file("a.mp4")});
    controller.retryFailedItem();
    EXPECT_EQ(controller.totalCount(), 5);
    fake.succeed(file("b.mp4"));
    ASSERT_TRUE(settle([&] { return fake.calls().size() == 4; }));
    fake.succeed(file("a.mp4"));
    ASSERT_TRUE(settle([&] { return fake.calls().size() == 5; }));
    fake.succeed(file("c.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    EXPECT_EQ(written(), (QStringList{"a out.mp4", "b out.mp4", "a out 2.mp4", "c out.mp4"}));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Completed 5 video(s)"));
}

TEST(EncodeController, OutlivesItsViewUntilTheRunEndsThenFreesItself) {
    AppChromeState chrome;
    Fake fake;
    ExportNotices notices;
    QPointer<EncodeController> controller = new EncodeController(chrome, fake.engine());
    controller->acceptDroppedURLs({file("a.mp4"), file("b.mp4")});
    controller->viewClosed();  // the view went away mid-run
    postDrop({file("late.mp4")});  // no longer heard
    fake.succeed(file("a.mp4"));
    fake.succeed(file("b.mp4"));
    ASSERT_TRUE(settle([&] { return controller.isNull(); }));
    EXPECT_EQ(notices.outputs, QStringList{Fake::outputFor(file("b.mp4"))});
    EXPECT_EQ(fake.calls(), (QStringList{file("a.mp4"), file("b.mp4")}));
    EXPECT_EQ(chrome.lastExportedURL(), Fake::outputFor(file("b.mp4")));
}

TEST(EncodeController, AGlobalDropWithoutAListOfFilesChangesNothing) {
    AppChromeState chrome;
    Fake fake;
    EncodeController controller(chrome, fake.engine());
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoGlobalFileDrop());
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoGlobalFileDrop(), {},
                                             {{QStringLiteral("urls"), 42}});
    EXPECT_EQ(controller.statusText(), QStringLiteral("Drop videos"));
    EXPECT_FALSE(controller.isBusy());
}

TEST(EncodeController, CountersFollowTheQueueTheDockEdits) {
    using Outcome = Fake::Outcome;
    const QString one = file("1.mp4"), two = file("2.mp4"), three = file("3.mp4"), four = file("4.mp4");
    struct Case {
        const char* name;
        Outcome first;
        // What the dock does while 2.mp4 is encoded (3.mp4 and 4.mp4 wait).
        std::function<void(EncodeController&)> edit;
        QString statusAfterEdit;
        // The files after 2.mp4, in the order they run; each succeeds.
        QStringList rest;
        QString endStatus;
        int total;
    };
    const std::vector<Case> cases{
        {"a waiting file removed", Outcome::succeed, [&](EncodeController& c) { c.setWaitingURLs({four}); },
         "Encoding 2/3", {four}, "Completed 3 video(s)", 3},
        {"the waiting files reordered", Outcome::succeed, [&](EncodeController& c) { c.setWaitingURLs({four, three}); },
         "Encoding 2/4", {four, three}, "Completed 4 video(s)", 4},
        {"the failed file retried from the dock", Outcome::fail, [&](EncodeController& c) { c.retry(one); },
         "Queued 4 video(s)", {three, four, one}, "Completed 5 video(s)", 5},
        {"the retried file removed again", Outcome::fail,
         [&](EncodeController& c) {
             c.retry(one);
             c.setWaitingURLs({three, four});
         },
         "Encoding 2/4", {three, four}, "Completed with errors", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppChromeState chrome;
        Fake fake;
        ExportNotices notices;
        EncodeController controller(chrome, fake.engine());
        controller.acceptDroppedURLs({one, two, three, four});
        fake.decide(one, c.first);
        ASSERT_TRUE(settle([&] { return controller.statusText() == QStringLiteral("Encoding 2/4"); }));
        c.edit(controller);
        EXPECT_EQ(controller.statusText(), c.statusAfterEdit);
        EXPECT_EQ(controller.statusTotal(), c.total);
        EXPECT_EQ(controller.statusCurrent(), 2);

        fake.succeed(two);
        for (int i = 0; i < c.rest.size(); ++i) {
            // Each file's "i/n" counts the run as the dock left it.
            ASSERT_TRUE(settle([&] { return fake.calls().size() == 3 + i; }));
            EXPECT_EQ(controller.currentFileName(), QFileInfo(c.rest[i]).fileName());
            EXPECT_EQ(controller.statusText(), QStringLiteral("Encoding ") + QString::number(3 + i) + QLatin1Char('/') +
                                                   QString::number(c.total));
            fake.succeed(c.rest[i]);
        }
        ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
        EXPECT_EQ(fake.calls(), (QStringList{one, two} + c.rest));
        EXPECT_EQ(controller.statusText(), c.endStatus);
        EXPECT_EQ(controller.statusCurrent(), c.total);
        EXPECT_EQ(controller.statusTotal(), c.total);
        EXPECT_DOUBLE_EQ(controller.statusProgress(), 1.0);
        EXPECT_EQ(notices.outputs, QStringList{Fake::outputFor(c.rest.back())});
    }
}

TEST(EncodeController, ThePresetIsTheModuleStatesOwn) {
    AppChromeState chrome;
    Fake fake;
    auto* shared = new EncodeModuleState;
    shared->setPreset(VideoEncodePreset::high);
    EncodeController controller(chrome, fake.engine(), shared);
    EXPECT_EQ(controller.preset(), VideoEncodePreset::high);
    // The view's pick is the module state's (the inspector reads it there) ...
    controller.setPreset(VideoEncodePreset::fast);
    EXPECT_EQ(shared->preset(), VideoEncodePreset::fast);
    // ... and a change there is the controller's at once, for its screen and its next file.
    int changes = 0;
    QObject::connect(&controller, &ModeController::changed, [&] { ++changes; });
    shared->setPreset(VideoEncodePreset::balanced);
    EXPECT_GT(changes, 0);
    EXPECT_EQ(controller.chips().front(), QStringLiteral("Balanced"));
    controller.acceptDroppedURLs({file("a.mp4")});
    fake.succeed(file("a.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    ASSERT_EQ(fake.settings().size(), 1u);
    EXPECT_EQ(fake.settings()[0].preset, VideoEncodePreset::balanced);
    // A controller still alive after the module state went keeps a preset of its own.
    delete shared;
    EXPECT_EQ(controller.preset(), VideoEncodePreset::balanced);
    controller.setPreset(VideoEncodePreset::high);
    EXPECT_EQ(controller.preset(), VideoEncodePreset::high);
}
