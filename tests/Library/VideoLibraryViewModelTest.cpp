/*
 * Takes a library from adding files to joining them: the draft list is filled, sorted, reordered
 * and pruned, then joinVideos turns it into a queue job and empties it. A scripted executor
 * replaces the real join, and the outcome value a test stores decides how the running job ends, so
 * a phase can be held and looked at. Job state moves on as events are processed, hence the waits
 * before those checks. Finished jobs stay in the queue in order of adding, so the tests address
 * them by index.
 */
#include "Library/VideoLibraryViewModel.h"

#include "Platform/Foundation/UserDefaults.h"
#include "Models/VideoNaming.h"
#include "support/ScriptedJoinExecutor.h"
#include "support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <limits>

using namespace kivo;
using Phase = JoinJob::Phase;
using kivo::test::ScriptedExecutor;

// Global like QString itself, so that GoogleTest finds it and prints paths and names as quoted
// text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

QStringList names(const VideoLibraryViewModel& library) {
    QStringList result;
    for (const VideoItem& item : library.items()) result << item.displayName;
    return result;
}


}  // namespace

TEST(VideoLibraryViewModel, AddingSortsByTheNumbersInNamesAndSelectsTheFirst) {
    VideoLibraryViewModel library(ScriptedExecutor().executor());
    EXPECT_EQ(library.statusText(), "Drop videos here");
    // The relative path and the web address are refused; the other three are sorted by the numbers
    // in their names, 2 before 10, with the unnumbered name last.
    library.addURLs({"/v/clip 10.mp4", "relative/clip 1.mp4", "https://example.com/clip 0.mp4", "/v/clip 2.mp4",
                     "/v/intro.mp4"});
    EXPECT_EQ(names(library), (QStringList{"clip 2", "clip 10", "intro"}));
    EXPECT_EQ(library.selectedPreviewItemID(), library.items()[0].id);
    // Skipped entries consume no insertion index.
    EXPECT_EQ(library.items()[0].insertionIndex, 1);
    // The insertion index follows the order of adding, not the sorted place: "clip 10" was
    // accepted first and keeps 0 although it is shown second.
    EXPECT_EQ(library.items()[1].insertionIndex, 0);
    EXPECT_EQ(library.items()[2].insertionIndex, 2);
    EXPECT_EQ(library.draft().nextInsertionIndex, 3);
    EXPECT_EQ(library.statusText(), "3 clips ready");
    const VideoItem& first = library.items()[0];
    EXPECT_EQ(first.sourceDirectory, "/v");
    EXPECT_EQ(first.detectedOrder, 2);
    EXPECT_EQ(first.rotation, VideoItem::Rotation::none);

    // Equal numbers keep the order of adding; [5] before [5, 2]; [4, 9] before [5].
    library.clear();
    // The names yield the number lists [3], [3], [5, 2], [5] and [4, 9]. The first number decides,
    // and a list that is the start of a longer one comes before it.
    library.addURLs({"/x/part 3.mp4", "/y/part 3.mp4", "/v/5 2.mp4", "/v/5.mp4", "/v/4 9.mp4"});
    EXPECT_EQ(names(library), (QStringList{"part 3", "part 3", "4 9", "5", "5 2"}));
    EXPECT_EQ(library.items()[0].url, "/x/part 3.mp4");

    // Adding with nothing accepted still re-sorts and moves the selection to the first clip.
    library.selectPreview(library.items()[2].id);
    library.addURLs({"not a path"});
    EXPECT_EQ(library.selectedPreviewItemID(), library.items()[0].id);
}

TEST(VideoLibraryViewModel, SortComponentsAndAspectClasses) {
    using V = std::vector<std::int64_t>;
    // An absent result means a tie, which leaves the order to the insertion index.
    struct Case { V a; V b; std::optional<bool> expected; };
    // The largest 64-bit value must compare as an ordinary number, and two empty lists tie.
    const Case cases[] = {
        {{5}, {5, 2}, true}, {{5, 2}, {5}, false}, {{4, 9}, {5}, true}, {{3}, {3}, std::nullopt},
        {{2}, {std::numeric_limits<std::int64_t>::max()}, true}, {{}, {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(VideoLibraryViewModel::compareSortComponents(c.a, c.b), c.expected);

    struct Aspect { int w; int h; VideoItem::AspectKind kind; };
    // The sizes sit on the limits of the square class: 440/400 is 1.10 and still square, 480/436
    // is about 1.101 and landscape, 360/400 is 0.90 and square, 359/400 is just below and
    // portrait.
    for (const Aspect& c : {Aspect{440, 400, VideoItem::AspectKind::square}, Aspect{480, 436, VideoItem::AspectKind::landscape},
                            Aspect{270, 480, VideoItem::AspectKind::portrait}, Aspect{360, 400, VideoItem::AspectKind::square},
                            Aspect{359, 400, VideoItem::AspectKind::portrait}, Aspect{0, 0, VideoItem::AspectKind::landscape}}) {
        // Zero width stands for a null image, which is classed as landscape and must not lead to a
        // division by zero height. The pixels stay unset because only the size matters.
        const QImage image = c.w > 0 ? QImage(c.w, c.h, QImage::Format_ARGB32) : QImage();
        EXPECT_EQ(VideoLibraryViewModel::aspectKind(image), c.kind) << c.w << "x" << c.h;
    }
}

TEST(VideoLibraryViewModel, ManualOrderRemoveAndRotate) {
    VideoLibraryViewModel library(ScriptedExecutor().executor());
    library.addURLs({"/v/b.mp4", "/v/a.mp4", "/v/c 1.mp4"});
    // "c 1" leads because it has a number; "b" and "a" have none and keep the order of adding, not
    // the alphabetical one.
    ASSERT_EQ(names(library), (QStringList{"c 1", "b", "a"}));

    // The user drags "a" to the front.
    library.beginDrag(library.items()[2].id);
    EXPECT_TRUE(library.draggedItem().has_value());
    std::vector<VideoItem> moved = library.items();
    // Makes the third element the first and shifts the others back, so c 1, b, a becomes a, c 1,
    // b.
    std::rotate(moved.begin(), moved.begin() + 2, moved.end());
    library.updateDraftItems(moved);
    const QUuid selected = *library.selectedPreviewItemID();
    std::vector<QUuid> oldIds;
    // The ids are noted before the commit, which gives every clip a new one.
    for (const VideoItem& item : library.items()) oldIds.push_back(item.id);
    library.commitManualOrder();
    EXPECT_FALSE(library.draggedItem().has_value());
    EXPECT_FALSE(library.dragTarget().has_value());
    ASSERT_EQ(names(library), (QStringList{"a", "c 1", "b"}));
    for (size_t i = 0; i < library.items().size(); ++i) {
        // The commit writes the manual order into the insertion indexes, which is what later sorts
        // fall back on for clips without numbers.
        EXPECT_EQ(library.items()[i].insertionIndex, int(i));
        EXPECT_NE(library.items()[i].id, oldIds[i]);
    }
    EXPECT_EQ(library.selectedPreviewItemID(), selected);  // stale on purpose

    // Adding re-sorts by number; clips without numbers keep the manual order.
    library.addURLs({"/v/d.mp4"});
    // "c 1" returns to the front because of its number. The rest follow their insertion indexes: a
    // has 0, b has 2 and the new d gets 3.
    EXPECT_EQ(names(library), (QStringList{"c 1", "a", "b", "d"}));

    // Rotation: always the requested quarter turn; unknown ids do nothing.
    const QUuid a = library.items()[1].id;
    library.rotateLeft(a);
    library.rotateLeft(a);
    EXPECT_EQ(library.items()[1].rotation, VideoItem::Rotation::left);
    library.rotateRight(a);
    EXPECT_EQ(library.items()[1].rotation, VideoItem::Rotation::right);
    library.rotateLeft(QUuid::createUuid());

    // Removing the selected clip selects the first remaining one; the last leaves none.
    library.selectPreview(a);
    library.remove(a);
    EXPECT_EQ(names(library), (QStringList{"c 1", "b", "d"}));
    EXPECT_EQ(library.selectedPreviewItemID(), library.items()[0].id);
    while (!library.items().empty()) library.remove(library.items().back().id);
    EXPECT_FALSE(library.selectedPreviewItemID().has_value());
}

TEST(VideoLibraryViewModel, JoinReservesFreeOutputsAgainstDiskQueueAndInputs) {
    // This default is shared by the whole process, so it is cleared before the test relies on it
    // and again at the end, to keep it out of other tests.
    UserDefaults::standard().remove(QString::fromLatin1(VideoNaming::joinSuffixKey));
    const QString dir = test::makeTempFolder(QStringLiteral("library"));
    ScriptedExecutor script;
    VideoLibraryViewModel library(script.executor());

    library.joinVideos();  // nothing to join
    EXPECT_TRUE(library.queue().jobs().empty());

    library.addURLs({dir + "/clip.mov", dir + "/other.mov"});
    library.setLayoutMode(VideoJoiner::LayoutMode::portrait);
    library.joinVideos();
    ASSERT_EQ(library.queue().jobs().size(), 1u);
    // The output takes the folder and base name of the first clip and the extension .mp4; the
    // second clip has no say in it.
    EXPECT_EQ(library.queue().jobs()[0].request.outputURL, dir + "/clip.mp4");
    EXPECT_EQ(library.queue().jobs()[0].request.layoutMode, VideoJoiner::LayoutMode::portrait);
    EXPECT_EQ(library.queue().jobs()[0].request.clips.size(), 2u);
    // Joining hands the draft over to the job: the list, the layout choice and the selection all
    // go back to their starting state, ready for the next batch.
    EXPECT_TRUE(library.items().empty());
    EXPECT_EQ(library.layoutMode(), VideoJoiner::LayoutMode::automatic);
    EXPECT_FALSE(library.selectedPreviewItemID().has_value());

    // The queued job's output is reserved; then a file on disk takes the next number.
    library.addURLs({dir + "/clip.mov"});
    library.joinVideos();
    // No "clip.mp4" need exist on disk for this: the first job's planned output is enough to push
    // the next one to 2.
    EXPECT_EQ(library.queue().jobs()[1].request.outputURL, dir + "/clip 2.mp4");
    test::writeFile(dir + "/clip 3.mp4");
    library.addURLs({dir + "/clip.mov"});
    library.joinVideos();
    // Three sources are skipped in one search: "clip.mp4" and "clip 2.mp4" belong to queued jobs,
    // and "clip 3.mp4" is the file just written.
    EXPECT_EQ(library.queue().jobs()[2].request.outputURL, dir + "/clip 4.mp4");

    // A first clip that is already an .mp4 never becomes its own output, on disk or not.
    library.addURLs({dir + "/take.mp4"});
    library.joinVideos();
    // "take.mp4" was never written to the folder, so it is its role as an input that rules it out.
    EXPECT_EQ(library.queue().jobs()[3].request.outputURL, dir + "/take 2.mp4");

    // With a join suffix set.
    UserDefaults::standard().setValue(QString::fromLatin1(VideoNaming::joinSuffixKey), QStringLiteral(" joined "));
    library.addURLs({dir + "/clip.mov"});
    library.joinVideos();
    // The suffix is stored with spaces around it, but the trailing one does not reach the file
    // name. The suffixed name is still free, so no number is added.
    EXPECT_EQ(library.queue().jobs()[4].request.outputURL, dir + "/clip joined.mp4");
    UserDefaults::standard().remove(QString::fromLatin1(VideoNaming::joinSuffixKey));
    library.queue().shutdown();
    // Shutting down does not finish the work at once; the queue has to settle before the library
    // and the script go out of scope.
    ASSERT_TRUE(test::processEventsUntil([&] { return !library.queue().hasActiveWork() && !library.isProcessing(); }));
}

TEST(VideoLibraryViewModel, ErrorMessageAndRetryOfTheLastFailedOrCancelledJob) {
    const QString dir = test::makeTempFolder(QStringLiteral("retry"));
    ScriptedExecutor script;
    VideoLibraryViewModel library(script.executor());
    library.addURLs({dir + "/clip.mov"});
    library.joinVideos();
    ASSERT_TRUE(test::processEventsUntil([&] { return library.isProcessing(); }));
    EXPECT_EQ(library.statusText(), "Joining");
    EXPECT_EQ(library.joinPhaseText(), "Starting pipeline");
    EXPECT_EQ(library.joinLogLines(), QStringList{"Preparing join..."});
    EXPECT_FALSE(library.errorMessage().has_value());
    // The stored value ends the waiting job: 1 fails it with "broken clip", 2 completes it, and
    // with 0 it keeps running until it is cancelled.
    script.outcome->store(1);
    // completedJobs counts a failed job as well, so its size tells that the job has ended, not
    // that it succeeded.
    ASSERT_TRUE(test::processEventsUntil([&] { return library.queue().completedJobs().size() == 1; }));
    EXPECT_EQ(library.errorMessage(), "broken clip");
    EXPECT_FALSE(library.isProcessing());
    EXPECT_EQ(library.progress(), 0.0);

    // A retry writes under a new number because the failed job still holds its name.
    script.outcome->store(2);
    library.retryLastFailed();
    ASSERT_EQ(library.queue().jobs().size(), 2u);
    EXPECT_EQ(library.queue().jobs()[1].request.outputURL, dir + "/clip 2.mp4");
    ASSERT_TRUE(test::processEventsUntil([&] { return library.queue().jobs()[1].phase == Phase::completed; }));
    EXPECT_EQ(library.errorMessage(), "broken clip");  // the last failed job, even with a later success

    // A cancelled job after the failed one is the one retried.
    script.outcome->store(0);
    library.addURLs({dir + "/other.mov"});
    library.joinVideos();
    ASSERT_TRUE(test::processEventsUntil([&] { return library.isProcessing(); }));
    // Copied out first, because after the cancel there may be no running job to ask.
    const QUuid cancelled = library.queue().runningJob()->id;
    library.queue().cancel(cancelled);
    ASSERT_TRUE(test::processEventsUntil([&] { return library.queue().jobs()[2].phase == Phase::cancelled; }));
    script.outcome->store(2);
    library.retryLastFailed();
    ASSERT_EQ(library.queue().jobs().size(), 4u);
    // The queue now holds a failed, a completed and a cancelled job. The retry searches from the
    // end, so it takes "other" and not the older failed "clip".
    EXPECT_EQ(library.queue().jobs()[3].request.clips.front().displayName, "other");
    // A cancelled job keeps its output name reserved just as a failed one does, so the retry moves
    // on to 2.
    EXPECT_EQ(library.queue().jobs()[3].request.outputURL, dir + "/other 2.mp4");
    ASSERT_TRUE(test::processEventsUntil([&] { return !library.queue().hasActiveWork(); }));
}
