// test-label: unit
#include "Modes/Cut/CutController.h"

#include "Models/KivoVideoNotifications.h"
#include "support/FakeModeEngine.h"
#include "support/TestSupport.h"

#include <QPointer>

#include <gtest/gtest.h>

#include <limits>

using namespace kivo;
using namespace kivo::test;

// GoogleTest finds a printer by argument-dependent lookup, so this sits in the global namespace,
// where QString lives. Inside the anonymous namespace below it would not be found, and failed
// comparisons would print QString less readably.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

using Fake = FakeModeEngine<VideoCutter::Settings>;

QString file(const QString& name) { return QStringLiteral("/clips/") + name; }

// Collects the object of each export notice, in the order posted. The observer captures `this`, so
// an instance has to stay where it was built; a copy or move would leave the callback writing to
// the old address.
struct ExportNotices {
    QStringList outputs;
    // Declared after `outputs` on purpose: members are destroyed in reverse order, so the token
    // goes first, while the list its callback appends to still exists.
    ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoDidExport(), [this](const Notification& n) { outputs << n.object.toString(); });
};

// Runs the test thread's event loop until the condition holds. The result has to be asserted,
// otherwise the checks after it could read a half-finished batch.
bool settle(const std::function<bool()>& done) { return processEventsUntil(done); }

// Goes through the notification centre instead of calling the controller, so it also tests that
// the controller listens. Callers check the effect right after it, without running events.
void retryFromMenu() { NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoRetryCurrent()); }

}  // namespace

TEST(CutController, ABatchRunsInOrderWithItsProgressAndTexts) {
    // The controller is declared after the objects it is given, so it is destroyed before them.
    AppChromeState chrome;
    Fake fake;
    ExportNotices notices;
    CutController controller(chrome, fake.engine());
    // Five paths give a batch of three: the second 2.mp4 is a duplicate and a.txt is not a video,
    // while the upper-case MOV suffix is accepted.
    controller.acceptDroppedURLs({file("1.mp4"), file("2.mp4"), file("2.mp4"), file("3.MOV"), file("a.txt")});
    EXPECT_EQ(controller.statusText(), QStringLiteral("Cutting 1/3"));
    EXPECT_TRUE(controller.isProcessing());
    // The drop card names the last file accepted, not the one being cut, which is 1.mp4.
    EXPECT_EQ(controller.dropCardDetail(), QStringLiteral("3.MOV"));
    EXPECT_EQ(controller.currentFileName(), QStringLiteral("1.mp4"));
    EXPECT_EQ(controller.statusCurrent(), 1);
    EXPECT_EQ(controller.statusTotal(), 3);
    EXPECT_EQ(controller.chips(), (QStringList{"Auto", "20s", "Batch"}));
    EXPECT_EQ(controller.subtitle(), QStringLiteral("First 20 seconds, batch export."));

    fake.succeed(file("1.mp4"));
    ASSERT_TRUE(settle([&] { return controller.statusText() == QStringLiteral("Cutting 2/3"); }));
    // The file's progress, out of order from another thread, lands as (i + p) / N.
    ASSERT_TRUE(settle([&] { return controller.progress() == (1 + 0.5) / 3; }));
    // An outcome may be set before its file starts: 3.MOV is decided here while 2.mp4 is still the
    // file in work.
    fake.succeed(file("2.mp4"));
    fake.succeed(file("3.MOV"));
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Saved 3 video(s)"));
    EXPECT_EQ(controller.progress(), 1.0);
    // The index counts from zero and ends one past the last file, so it reaches 3 here. The shown
    // position starts at 1 and stops at the total instead of reading 4/3.
    EXPECT_EQ(controller.currentIndex(), 3);
    EXPECT_EQ(controller.statusCurrent(), 3);
    EXPECT_EQ(notices.outputs, QStringList{Fake::outputFor(file("3.MOV"))});
    EXPECT_EQ(chrome.lastExportedURL(), Fake::outputFor(file("3.MOV")));
    processPostedEvents();  // late reports change nothing
    EXPECT_EQ(controller.progress(), 1.0);
}

TEST(CutController, FilesAcceptedDuringABatchFormTheNextAndOnlyTheLastBatchAnnounces) {
    AppChromeState chrome;
    Fake fake;
    ExportNotices notices;
    CutController controller(chrome, fake.engine());
    controller.acceptDroppedURLs({file("1.mp4"), file("2.mp4")});
    // A second acceptance in the same turn waits behind the batch set up by the first.
    controller.acceptDroppedURLs({file("3.mp4"), file("1.mp4")});
    EXPECT_EQ(controller.statusText(), QStringLiteral("Added 1 to queue"));
    EXPECT_EQ(controller.waitingURLs(), QStringList{file("3.mp4")});
    EXPECT_EQ(controller.batchURLs(), (QStringList{file("1.mp4"), file("2.mp4")}));
    // The total covers both lists: two files in the batch plus one waiting. 1.mp4 was given again
    // but is already in the batch, so it adds nothing.
    EXPECT_EQ(controller.statusTotal(), 3);
    controller.acceptDroppedURLs({file("3.mp4")});  // known: only the text is set again
    EXPECT_EQ(controller.statusText(), QStringLiteral("Added 1 to queue"));

    fake.fail(file("1.mp4"));
    fake.succeed(file("2.mp4"));
    ASSERT_TRUE(settle([&] { return controller.batchURLs() == QStringList{file("3.mp4")}; }));
    EXPECT_TRUE(notices.outputs.isEmpty());  // the first batch ended with files waiting
    // The failed file is still remembered after the next batch has started.
    EXPECT_EQ(controller.failedURL(), file("1.mp4"));
    fake.succeed(file("3.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    // The closing text counts the last batch alone; the failure of 1.mp4 and the success of 2.mp4
    // belong to the batch before.
    EXPECT_EQ(controller.statusText(), QStringLiteral("Saved 1 video(s)"));
    EXPECT_EQ(notices.outputs, QStringList{Fake::outputFor(file("3.mp4"))});
}

TEST(CutController, TheDockSetsTheNextBatchAndTheCountersFollowIt) {
    AppChromeState chrome;
    Fake fake;
    CutController controller(chrome, fake.engine());
    controller.acceptDroppedURLs({file("1.mp4"), file("2.mp4")});
    controller.acceptDroppedURLs({file("3.mp4"), file("4.mp4"), file("5.mp4")});
    EXPECT_EQ(controller.statusTotal(), 5);
    // One file leaves the queue, another moves up.
    controller.setWaitingURLs({file("5.mp4"), file("3.mp4")});
    // Two in the batch plus two left waiting.
    EXPECT_EQ(controller.statusTotal(), 4);
    EXPECT_EQ(controller.queueCount(), 4);
    // An edit from the dock moves the counters but leaves the text of the last acceptance, so it
    // still says 3 with two files waiting.
    EXPECT_EQ(controller.statusText(), QStringLiteral("Added 3 to queue"));

    fake.succeed(file("1.mp4"));
    fake.succeed(file("2.mp4"));
    // Numbering starts again with each batch: this is 1/2, not 3/4.
    ASSERT_TRUE(settle([&] { return controller.statusText() == QStringLiteral("Cutting 1/2"); }));
    EXPECT_EQ(controller.batchURLs(), (QStringList{file("5.mp4"), file("3.mp4")}));
    EXPECT_EQ(controller.statusTotal(), 2);
    fake.succeed(file("5.mp4"));
    fake.succeed(file("3.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Saved 2 video(s)"));
    EXPECT_EQ(controller.statusCurrent(), 2);
    // The engine sees the order set by the dock, and the removed 4.mp4 never reaches it.
    EXPECT_EQ(fake.calls(), (QStringList{file("1.mp4"), file("2.mp4"), file("5.mp4"), file("3.mp4")}));
}

TEST(CutController, ErrorsAreCountedAndABatchWithoutOutputAnnouncesNothing) {
    struct Case {
        const char* name;
        std::vector<bool> succeeds;
        QString status;
        QStringList notices;
    };
    const std::vector<Case> cases{
        {"second fails", {true, false, true}, "Completed with 1 error(s)", {Fake::outputFor(file("3.mp4"))}},
        {"all fail", {false, false, false}, "Completed with 3 error(s)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppChromeState chrome;
        Fake fake;
        ExportNotices notices;
        CutController controller(chrome, fake.engine());
        controller.acceptDroppedURLs({file("1.mp4"), file("2.mp4"), file("3.mp4")});
        for (int i = 0; i < 3; ++i) {
            fake.decide(file(QString::number(i + 1) + ".mp4"), c.succeeds[i] ? Fake::Outcome::succeed : Fake::Outcome::fail);
        }
        ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
        EXPECT_EQ(controller.statusText(), c.status);
        EXPECT_EQ(notices.outputs, c.notices);
        // The error stays up to the end of the batch, even in the first case, where 3.mp4 succeeds
        // after the failure.
        EXPECT_TRUE(controller.errorMessage());
    }
}

TEST(CutController, ARetryOfAnAlreadyCutFileOfTheRunningBatchWaitsForTheNextBatch) {
    AppChromeState chrome;
    Fake fake;
    CutController controller(chrome, fake.engine());
    controller.acceptDroppedURLs({file("1.mp4"), file("2.mp4")});
    fake.fail(file("1.mp4"));
    ASSERT_TRUE(settle([&] { return controller.failedURL().has_value(); }));
    // 1.mp4 is still listed in the running batch, yet the retry is not dropped as a duplicate the
    // way a second acceptance would be. Taking it also clears the remembered failure.
    retryFromMenu();
    EXPECT_FALSE(controller.failedURL());
    EXPECT_EQ(controller.waitingURLs(), QStringList{file("1.mp4")});
    EXPECT_EQ(controller.statusText(), QStringLiteral("Added 1 to queue"));
    fake.succeed(file("2.mp4"));
    // This decides the second call for 1.mp4; the earlier failure was used up by the first.
    fake.succeed(file("1.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    EXPECT_EQ(fake.calls(), (QStringList{file("1.mp4"), file("2.mp4"), file("1.mp4")}));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Saved 1 video(s)"));
}

TEST(CutController, TheCutLengthTakesAnyFiniteNumberFromTheNextFileOn) {
    AppChromeState chrome;
    Fake fake;
    CutController controller(chrome, fake.engine());
    controller.setCutDuration(20.5);
    // Halves round away from zero, so 20.5 shows as 21, while the exact value is kept for the cut.
    EXPECT_EQ(controller.chips()[1], QStringLiteral("21s"));
    EXPECT_EQ(controller.subtitle(), QStringLiteral("First 21 seconds, batch export."));
    for (double ignored : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
        controller.setCutDuration(ignored);
        EXPECT_EQ(controller.cutDuration(), 20.5);
    }
    controller.acceptDroppedURLs({file("1.mp4"), file("2.mp4")});
    // The first file keeps 20.5, because its settings were taken when it started within the
    // acceptance above.
    controller.setCutDuration(300);  // applies from the next file
    fake.succeed(file("1.mp4"));
    fake.succeed(file("2.mp4"));
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    ASSERT_EQ(fake.settings().size(), 2u);
    EXPECT_EQ(fake.settings()[0].duration, 20.5);
    EXPECT_EQ(fake.settings()[1].duration, 300);
    // A value beyond the qint64 range is clamped; converting it directly would be undefined
    // behaviour in C++.
    EXPECT_EQ(CutController::wholeSeconds(1e300), std::numeric_limits<qint64>::max());
    EXPECT_EQ(CutController::wholeSeconds(-2.5), -3);
}

TEST(CutController, StartsItsNextBatchAfterTheViewIsGoneThenFreesItself) {
    AppChromeState chrome;
    Fake fake;
    ExportNotices notices;
    // Allocated with new because the controller deletes itself after its view has closed; an
    // automatic object would be destroyed twice. QPointer turns null when that happens, which the
    // wait below relies on.
    QPointer<CutController> controller = new CutController(chrome, fake.engine());
    controller->acceptDroppedURLs({file("1.mp4")});
    controller->acceptDroppedURLs({file("2.mp4")});
    controller->viewClosed();
    // Nothing has failed, so this must add no third call and must not disturb the closing
    // controller.
    retryFromMenu();
    fake.succeed(file("1.mp4"));
    fake.succeed(file("2.mp4"));
    ASSERT_TRUE(settle([&] { return controller.isNull(); }));
    EXPECT_EQ(fake.calls(), (QStringList{file("1.mp4"), file("2.mp4")}));
    // The batch of 1.mp4 ended with 2.mp4 waiting, so one notice is posted, and it comes after the
    // view has closed.
    EXPECT_EQ(notices.outputs, QStringList{Fake::outputFor(file("2.mp4"))});
}
