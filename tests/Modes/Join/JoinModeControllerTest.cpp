// The Join screen's logic without widgets: accepting files, the receiving flash and working
// folder, the preview selection, the global drop and retry commands, the live reorder, and
// the queue panel's retry that never writes over a file that appeared since.

#include "Modes/Join/JoinModeController.h"

#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Models/KivoVideoNotifications.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "support/ScriptedJoinExecutor.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>


using namespace kivo;
using Phase = JoinJob::Phase;
using kivo::test::ScriptedExecutor;

// Drives the controller together with a real library and its job queue, with a scripted executor
// doing the joins. Drops and commands change the library, the chrome state and the job list at
// once, so many checks follow directly, while the start and end of a join and the end of the flash
// need the event loop. The executor's outcome value steers the joins: the tests leave it at 0 to
// keep a join running, store 1 to make it fail and 2 to let it finish. It is shared by all joins
// of a screen, so a test puts it back to 0 before it needs another one to stay running.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// The members are built in the order in which they depend on each other: the library takes the
// script's executor, and the controller works on this library and chrome state. Reordering them
// would hand out objects that are not built yet.
struct Screen {
    ScriptedExecutor script;
    VideoLibraryViewModel library{script.executor()};
    AppChromeState chrome;
    JoinModeController controller{library, chrome};

    QStringList names() const {
        QStringList result;
        for (const VideoItem& item : library.items()) result << item.displayName;
        return result;
    }
    // Gives -1 both when nothing is selected and when the selected id belongs to no clip in the
    // list.
    int selectedIndex() const {
        const auto& items = library.items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (library.selectedPreviewItemID() == items[i].id) return int(i);
        }
        return -1;
    }
    // Runs one join to its end as failed.
    void failOneJoin(const QStringList& clips) {
        // Set before the join is queued, so the executor cannot start it with the old outcome.
        script.outcome->store(1);
        controller.acceptDroppedURLs(clips);
        controller.join();
        // A fatal check in a helper leaves just the helper, not the calling test, and would also
        // skip the reset of the outcome below.
        ASSERT_TRUE(test::processEventsUntil([&] { return !library.queue().hasActiveWork(); }));
        script.outcome->store(0);
    }
};


}  // namespace

TEST(JoinModeController, AcceptedFilesFlashAndSetTheWorkingFolder) {
    Screen s;
    QSignalSpy changes(&s.controller, &JoinModeController::changed);
    s.controller.acceptDroppedURLs({});
    EXPECT_TRUE(s.library.items().empty());
    EXPECT_FALSE(s.controller.isReceivingDrop());
    EXPECT_FALSE(s.chrome.lastWorkingDirectory());
    // An empty drop must do nothing at all, not even announce a change.
    EXPECT_EQ(changes.count(), 0);

    s.controller.acceptDroppedURLs({"/videos/b/clip 2.mp4", "/videos/a/clip 1.mp4"});
    // The clips are listed by number although clip 2 was dropped first. The working folder, in
    // contrast, follows the order of the drop.
    EXPECT_EQ(s.names(), (QStringList{"clip 1", "clip 2"}));
    EXPECT_TRUE(s.controller.isReceivingDrop());
    EXPECT_EQ(s.chrome.lastWorkingDirectory(), "/videos/b");  // the first path's folder
    EXPECT_TRUE(test::processEventsUntil([&] { return !s.controller.isReceivingDrop(); }));
}

TEST(JoinModeController, GlobalDropTakesAListOfPathsAndIgnoresAnythingElse) {
    Screen s;
    NotificationCenter& center = NotificationCenter::defaultCenter();
    const QString name = KivoVideoNotifications::kivoVideoGlobalFileDrop();
    // The first post has a list under a key that is not known, the second the right key with a
    // single string. That string is refused, not taken as a list of one.
    center.post(name, {}, {{QStringLiteral("other"), QStringList{"/v/x.mp4"}}});
    center.post(name, {}, {{QStringLiteral("urls"), QStringLiteral("/v/x.mp4")}});
    EXPECT_TRUE(s.library.items().empty());
    center.post(name, {}, {{QStringLiteral("urls"), QStringList{"/v/clip 3.mp4", "/v/clip 1.mp4"}}});
    EXPECT_EQ(s.names(), (QStringList{"clip 1", "clip 3"}));
    EXPECT_EQ(s.chrome.lastWorkingDirectory(), "/v");
}

TEST(JoinModeController, ArrowKeysMoveTheSelectionClampedAtBothEnds) {
    struct Case {
        int clips;
        std::optional<int> selected;  // none: nothing selected
        int offset;
        int expected;
    };
    // A selection that matches no clip counts as standing on the first, so +1 leads to index 1 and
    // -1 stays at 0. A step of -5 from index 1 would land on -4 and is held at 0.
    const Case cases[] = {
        {3, std::nullopt, +1, 1}, {3, std::nullopt, -1, 0}, {3, 0, -1, 0}, {3, 2, +1, 2},
        {3, 1, +1, 2},            {3, 1, -5, 0},            {1, 0, +1, 0}, {1, 0, -1, 0},
    };
    for (const Case& c : cases) {
        Screen s;
        QStringList paths;
        for (int i = 1; i <= c.clips; ++i) paths << QStringLiteral("/v/clip %1.mp4").arg(i);
        s.controller.acceptDroppedURLs(paths);
        if (c.selected) {
            s.controller.selectClip(s.library.items()[std::size_t(*c.selected)].id);
        } else {
            // The selection then points outside the list, whatever the drop itself may have
            // selected.
            s.controller.selectClip(QUuid::createUuid());  // an id no clip has
        }
        s.controller.movePreviewSelection(c.offset);
        EXPECT_EQ(s.selectedIndex(), c.expected) << c.clips << " clips, offset " << c.offset;
    }
    // An empty list has no index to clamp to, so the selection must stay unset.
    Screen empty;
    empty.controller.movePreviewSelection(1);
    EXPECT_FALSE(empty.library.selectedPreviewItemID());
}

TEST(JoinModeController, PreviewRecordsTheClipAsLastExportedAndItsFolderAsWorkingFolder) {
    Screen s;
    QSignalSpy previews(&s.controller, &JoinModeController::previewRequested);
    s.controller.acceptDroppedURLs({"/v/a/clip 1.mp4", "/v/b/clip 2.mp4"});
    const QUuid second = s.library.items()[1].id;
    // An unknown id must send no request.
    s.controller.previewItem(QUuid::createUuid());
    EXPECT_EQ(previews.count(), 0);

    s.controller.previewItem(second);
    // Fatal, because the next line reads the first recorded signal.
    ASSERT_EQ(previews.count(), 1);
    EXPECT_EQ(previews.at(0).at(0).toString(), "/v/b/clip 2.mp4");
    EXPECT_EQ(s.library.selectedPreviewItemID(), second);
    EXPECT_EQ(s.chrome.lastExportedURL(), "/v/b/clip 2.mp4");
    EXPECT_EQ(s.chrome.lastWorkingDirectory(), "/v/b");

    // A committed order gives every clip a new id: the old selection opens nothing.
    s.controller.sortClips();
    s.controller.previewSelectedClip();
    EXPECT_EQ(previews.count(), 1);
    // The old id matches nothing, so the step counts from index 0 and ends on 1.
    s.controller.movePreviewSelection(1);  // starts again from the first clip
    EXPECT_EQ(s.selectedIndex(), 1);
    s.controller.previewSelectedClip();
    EXPECT_EQ(previews.count(), 2);
}

TEST(JoinModeController, DragReordersLiveAndTheDropCommitsTheOrder) {
    Screen s;
    s.controller.acceptDroppedURLs({"/v/clip 1.mp4", "/v/clip 2.mp4", "/v/clip 3.mp4"});
    const QUuid first = s.library.items()[0].id;
    const QUuid third = s.library.items()[2].id;
    // The return value tells whether the list was reordered: false without a drag, false over the
    // dragged clip itself, true over another clip.
    EXPECT_FALSE(s.controller.dragEntered(third));  // no drag under way
    s.controller.beginDrag(first);
    EXPECT_FALSE(s.controller.dragEntered(first));
    EXPECT_TRUE(s.controller.dragEntered(third));
    // Clip 1 takes the place of clip 3 and the others move up, so 1, 2, 3 becomes 2, 3, 1 before
    // anything is dropped.
    EXPECT_EQ(s.names(), (QStringList{"clip 2", "clip 3", "clip 1"}));
    EXPECT_EQ(s.library.dragTarget(), third);
    EXPECT_EQ(s.library.items()[2].id, first);  // live moves keep the ids

    s.controller.dropPerformed();
    EXPECT_EQ(s.names(), (QStringList{"clip 2", "clip 3", "clip 1"}));
    EXPECT_FALSE(s.library.draggedItem());
    EXPECT_FALSE(s.library.dragTarget());
    // The drop keeps the visible order but renews the ids, so an id saved before it no longer
    // finds its clip.
    EXPECT_NE(s.library.items()[2].id, first);
    // The insertion index is renumbered to match the new position.
    EXPECT_EQ(s.library.items()[2].insertionIndex, 2);
    // A later drop of more files keeps the manual order among equal numbers.
}

TEST(JoinModeController, TrimSheetOpensForOneClipAndAnyDismissalClearsIt) {
    Screen s;
    s.controller.acceptDroppedURLs({"/v/clip 1.mp4"});
    const QUuid id = s.library.items()[0].id;
    // The stored id stands for the open sheet: set while it is open, empty once it is dismissed.
    s.controller.openTrim(id);
    EXPECT_EQ(s.controller.trimItemID(), id);
    s.controller.dismissTrim();
    EXPECT_FALSE(s.controller.trimItemID());
}

TEST(JoinModeController, RetryCommandIsIgnoredWhileAJoinRuns) {
    Screen s;
    const QString folder = test::makeTempFolder();
    s.failOneJoin({folder + "/a.mov"});
    ASSERT_TRUE(s.library.errorMessage());

    // A second join runs: the command does nothing, also with an earlier failure.
    s.controller.acceptDroppedURLs({folder + "/b.mov"});
    s.controller.join();
    // Joining just queues the job, so the test waits until it has really started.
    ASSERT_TRUE(test::processEventsUntil([&] { return s.library.isProcessing(); }));
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoRetryCurrent());
    // The two jobs are the failed one and the running one; an accepted retry would have made a
    // third.
    EXPECT_EQ(s.library.queue().jobs().size(), 2u);

    s.script.outcome->store(2);
    ASSERT_TRUE(test::processEventsUntil([&] { return !s.library.queue().hasActiveWork(); }));
    s.script.outcome->store(0);
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoRetryCurrent());
    ASSERT_EQ(s.library.queue().jobs().size(), 3u);
    // The retry goes back to a.mov although b.mov finished later. This command picks a new name
    // while the failed job is still listed with a.mp4, unlike the panel's retry, which can reuse
    // the old one.
    EXPECT_EQ(s.library.queue().jobs()[2].request.outputURL, folder + "/a 2.mp4");  // a fresh name
}

TEST(JoinModeController, PanelRetryReusesTheOldOutputOnlyWhileItIsFree) {
    Screen s;
    const QString folder = test::makeTempFolder();
    s.failOneJoin({folder + "/trip.mov"});
    // A copy, since each retry below adds to the job list that a reference would point into.
    const JoinJob failed = s.library.queue().jobs()[0];
    ASSERT_EQ(failed.phase, Phase::failed);
    ASSERT_EQ(failed.request.outputURL, folder + "/trip.mp4");

    // Free on disk and among the live jobs: the same file name.
    s.controller.retryJob(failed.id);
    // A retry adds a new job and leaves the failed one in the list, so the same id can be retried
    // again.
    ASSERT_EQ(s.library.queue().jobs().size(), 2u);
    EXPECT_EQ(s.library.queue().jobs()[1].request.outputURL, folder + "/trip.mp4");

    // Now a live job writes it: a second retry takes a new name.
    s.controller.retryJob(failed.id);
    ASSERT_EQ(s.library.queue().jobs().size(), 3u);
    EXPECT_EQ(s.library.queue().jobs()[2].request.outputURL, folder + "/trip 2.mp4");
    // The job that waits is cancelled before the one ahead of it. Both stay in the list as
    // cancelled, which is why the next retry makes four.
    s.controller.cancelJob(s.library.queue().jobs()[2].id);
    s.controller.cancelJob(s.library.queue().jobs()[1].id);
    ASSERT_TRUE(test::processEventsUntil([&] { return !s.library.queue().hasActiveWork(); }));

    // A file appeared at the old path since: left alone, the retry writes elsewhere.
    test::writeFile(folder + "/trip.mp4", "x");
    s.controller.retryJob(failed.id);
    ASSERT_EQ(s.library.queue().jobs().size(), 4u);
    const QString output = s.library.queue().jobs()[3].request.outputURL;
    EXPECT_NE(output, folder + "/trip.mp4");
    EXPECT_EQ(output, folder + "/trip 3.mp4");  // trip 2 is promised to a finished job
    s.controller.cancelJob(s.library.queue().jobs()[3].id);
    ASSERT_TRUE(test::processEventsUntil([&] { return !s.library.queue().hasActiveWork(); }));
    // Neither the retry nor its cancellation may remove the file that was already there.
    EXPECT_TRUE(QFile::exists(folder + "/trip.mp4"));

    // Only failed and cancelled jobs are retried.
    s.script.outcome->store(2);
    s.controller.acceptDroppedURLs({folder + "/other.mov"});
    s.controller.join();
    ASSERT_TRUE(test::processEventsUntil([&] { return !s.library.queue().hasActiveWork(); }));
    const std::size_t count = s.library.queue().jobs().size();
    s.controller.retryJob(s.library.queue().jobs().back().id);
    EXPECT_EQ(s.library.queue().jobs().size(), count);
}

TEST(JoinModeController, PanelActionsReachTheQueue) {
    Screen s;
    QSignalSpy reveals(&s.controller, &JoinModeController::revealRequested);
    const QString folder = test::makeTempFolder();
    s.controller.acceptDroppedURLs({folder + "/a.mov"});
    EXPECT_EQ(s.controller.panelModel().primaryButton, "Join");
    s.controller.join();
    // Joining moves the clips out of the library into the queue, so the next drop starts a new
    // list and each join here has one clip.
    EXPECT_TRUE(s.library.items().empty());
    s.controller.acceptDroppedURLs({folder + "/b.mov"});
    s.controller.join();
    s.controller.acceptDroppedURLs({folder + "/c.mov"});
    s.controller.join();
    // Once a.mov is running, b.mov and c.mov are the two waiting jobs, which can be moved and
    // removed.
    ASSERT_TRUE(test::processEventsUntil([&] { return s.library.isProcessing(); }));
    // A copy in the original order, so that jobs[2] still means the c.mov job after the queue has
    // been rearranged.
    const auto jobs = s.library.queue().jobs();
    // Moves c.mov up past b.mov, giving a, c, b. Removing b.mov then leaves two jobs.
    s.controller.moveJob(jobs[2].id, -1);
    EXPECT_EQ(s.library.queue().jobs()[1].id, jobs[2].id);
    s.controller.removeJob(jobs[1].id);
    EXPECT_EQ(s.library.queue().jobs().size(), 2u);
    // One store is enough for both remaining joins, as each reads the same outcome.
    s.script.outcome->store(2);
    ASSERT_TRUE(test::processEventsUntil([&] { return !s.library.queue().hasActiveWork(); }));
    s.controller.revealJob(jobs[0].id);
    ASSERT_EQ(reveals.count(), 1);
    // The request carries the joined output, a.mp4, not the source clip a.mov.
    EXPECT_EQ(reveals.at(0).at(0).toString(), folder + "/a.mp4");
    s.controller.clearFinishedJobs();
    EXPECT_TRUE(s.library.queue().jobs().empty());

    EXPECT_FALSE(s.controller.isTechnicalDetailsExpanded());
    s.controller.toggleTechnicalDetails();
    EXPECT_TRUE(s.controller.isTechnicalDetailsExpanded());
}
