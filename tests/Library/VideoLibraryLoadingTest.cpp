// test-label: media
#include "Library/VideoLibraryViewModel.h"

#include "Platform/Foundation/Task.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kivo;

namespace {
// Returns the planned output at once without writing a file. These tests start no join, so it is
// here to satisfy the constructor.
JoinQueueCoordinator::Executor idleExecutor() {
    return [](const JoinRequest& r, const RunEvents&) { return r.outputURL; };
}
// Waits until the library's loads have ended, then delivers what they posted: every result is in.
bool loadsDelivered() {
    // The end of a task does not mean its results have arrived: they are posted as events to this
    // thread. The extra pass below delivers those still waiting once no thumbnail task is alive.
    const bool ended = test::processEventsUntil([] {
        for (const std::string& name : Task::liveTaskNames()) {
            if (name == "library thumbnails") return false;
        }
        return true;
    });
    test::processPostedEvents();
    return ended;
}
// The pointer refers to an element of the library's own list, so look the clip up again after a
// call that may replace items. It is null for an unknown URL.
const VideoItem* byUrl(const VideoLibraryViewModel& library, const QString& url) {
    for (const VideoItem& item : library.items()) {
        if (item.url == url) return &item;
    }
    return nullptr;
}
}  // namespace

TEST(VideoLibraryLoading, ThumbnailsDurationsAndAspectLoadOffTheGuiThread) {
    const QString landscape = test::fixture(test::Fixture::landscape25);
    const QString portrait = test::fixture(test::Fixture::portrait30);
    const QString broken = test::fixture(test::Fixture::notAVideo);
    VideoLibraryViewModel library(idleExecutor());
    library.addURLs({landscape, portrait, broken});
    // The broken file is left out of this condition because it never gets a duration, and waiting
    // for one would run into the timeout.
    ASSERT_TRUE(test::processEventsUntil([&] {
        return byUrl(library, landscape)->duration && byUrl(library, portrait)->duration &&
               !byUrl(library, portrait)->thumbnail.isNull();
    }));
    ASSERT_TRUE(loadsDelivered());  // the broken file's (empty) result among them

    const VideoItem* wide = byUrl(library, landscape);
    // The tolerance allows for a container duration that is not exactly two seconds.
    EXPECT_NEAR(*wide->duration, 2.0, 0.1);
    EXPECT_EQ(wide->thumbnail.size(), QSize(480, 270));
    EXPECT_EQ(wide->aspectKind, VideoItem::AspectKind::landscape);
    EXPECT_EQ(byUrl(library, portrait)->aspectKind, VideoItem::AspectKind::portrait);
    const VideoItem* bad = byUrl(library, broken);
    EXPECT_TRUE(bad->thumbnail.isNull());
    EXPECT_FALSE(bad->aspectKind.has_value());
    EXPECT_FALSE(bad->duration.has_value());

    // Turning the clip refreshes its thumbnail and aspect class.
    library.rotateLeft(wide->id);
    // The new aspect class comes with the reloaded thumbnail, so it has to be awaited. The lookup
    // is repeated on each poll instead of keeping the earlier pointer.
    ASSERT_TRUE(test::processEventsUntil([&] {
        return byUrl(library, landscape)->aspectKind == VideoItem::AspectKind::portrait;
    }));
    EXPECT_EQ(byUrl(library, landscape)->thumbnail.size(), QSize(270, 480));
}

TEST(VideoLibraryLoading, ClipsRenumberedBeforeTheirLoadsEndKeepNeither) {
    const QString landscape = test::fixture(test::Fixture::landscape25);
    VideoLibraryViewModel library(idleExecutor());
    library.addURLs({landscape});
    library.commitManualOrder();  // new ids before any result arrives
    // The loads must have ended before the checks. Looking earlier would also find empty fields,
    // but would not show that late results for the old ids are dropped.
    ASSERT_TRUE(loadsDelivered());
    ASSERT_EQ(library.items().size(), 1u);
    EXPECT_TRUE(library.items()[0].thumbnail.isNull());
    EXPECT_FALSE(library.items()[0].duration.has_value());
}
