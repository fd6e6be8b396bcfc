// test-label: media
#include "Views/Modes/Join/JoinTrimSheet.h"

#include "Library/VideoLibraryViewModel.h"
#include "Modes/Join/TrimStrip.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSlider>


using namespace kivo;
using namespace kivo::test;

namespace {

// Drives the trim sheet for one clip against a real library model, and the thumbnail strip on its
// own. Each sheet test puts clips from makeClip into the library with updateDraftItems, moves the
// range through sliders or setters, then applies or cancels and reads the clip back from the
// library. The clip must be in the library first, because open and apply look it up by id. Tests
// that need no pictures use a file that is not a video, so the duration comes from the item alone.
VideoItem makeClip(const QString& path, std::optional<double> duration, double trimStart = 0,
                   std::optional<double> trimEnd = std::nullopt,
                   VideoItem::Rotation rotation = VideoItem::Rotation::none) {
    return VideoItem(path, QStringLiteral("Holiday 07"), QStringLiteral("/clips"), std::nullopt, 7, {7}, 0, rotation,
                     std::nullopt, duration, trimStart, trimEnd);
}

// Searches labels at every depth, so tests check the displayed words without depending on the
// sheet's layout.
QStringList labelTexts(const QWidget& sheet) {
    QStringList texts;
    for (const QLabel* label : sheet.findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// Takes the first button whose text matches exactly, and gives null when none does, so the texts
// passed here have to follow the sheet's wording.
QPushButton* button(const QWidget& sheet, const QString& text) {
    for (QPushButton* b : sheet.findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

}  // namespace

TEST(JoinTrimSheet, OpensWithTheStoredRangeAndTheStrip) {
    VideoLibraryViewModel library;
    // Turned left by the user; the strip still shows the file as it displays (landscape).
    const VideoItem clip = makeClip(fixture(Fixture::landscape25), 10, 0, std::nullopt, VideoItem::Rotation::left);
    library.updateDraftItems({clip});
    QWidget window;
    JoinTrimSheet* sheet = JoinTrimSheet::open(library, clip.id, &window);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Trim clip"));
    EXPECT_EQ(sheet->width(), 720);
    const QStringList texts = labelTexts(*sheet);
    for (const char* text : {"Trim clip", "Holiday 07", "Start 00:00", "End 00:10", "Selected 00:10"}) {
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text << " in " << texts.join(" | ").toStdString();
    }
    // The thumbnails arrive after open has returned, so the event loop has to run before they can
    // be counted.
    ASSERT_TRUE(processEventsUntil([&] { return !sheet->thumbnails().isEmpty(); }));
    EXPECT_EQ(sheet->thumbnails().size(), 16);
    // 240 by 135 is 16:9 lying down; applying the item's left turn would have made the images
    // upright.
    for (const QImage& image : sheet->thumbnails()) EXPECT_EQ(image.size(), QSize(240, 135));
    EXPECT_EQ(JoinTrimSheet::open(library, QUuid::createUuid(), &window), nullptr);
    sheet->close();
}

TEST(JoinTrimSheet, StripFramesKeepTheFilesOwnOrientation) {
    const QList<QImage> portrait = TrimStrip::makeThumbnails(fixture(Fixture::rotated90));
    ASSERT_EQ(portrait.size(), 16);
    // 79 by 140 is an upright 9:16 picture: 140 × 9 / 16 = 78.75, rounded up.
    EXPECT_EQ(portrait.first().size(), QSize(79, 140));
    // The marked corner of a file shown turned counter-clockwise lies bottom-left.
    const QRgb corner = portrait.first().pixel(4, 135);
    // Bounds instead of an exact red, since lossy coding and scaling shift the colour.
    EXPECT_GT(qRed(corner), 180);
    EXPECT_LT(qGreen(corner), 90);
    EXPECT_TRUE(TrimStrip::makeThumbnails(fixture(Fixture::notAVideo)).isEmpty());
    EXPECT_TRUE(TrimStrip::makeThumbnails(fixture(Fixture::zeroByte)).isEmpty());
}

TEST(JoinTrimSheet, ApplyWritesTheRangeCancelLeavesTheClip) {
    VideoLibraryViewModel library;
    const VideoItem clip = makeClip(fixture(Fixture::notAVideo), 10);
    const VideoItem other = makeClip(fixture(Fixture::notAVideo), 4);
    library.updateDraftItems({other, clip});

    // Cancel after moving the sliders: nothing changes; opening again starts from the clip.
    {
        JoinTrimSheet sheet(library, clip, nullptr);
        // The slider counts milliseconds, so 3000 reads back as 3.0 s in the range.
        sheet.findChildren<QSlider*>().at(0)->setValue(3000);
        EXPECT_DOUBLE_EQ(sheet.range().start(), 3.0);
        button(sheet, QStringLiteral("Cancel"))->click();
        EXPECT_EQ(sheet.result(), QDialog::Rejected);
    }
    EXPECT_EQ(library.items().at(1).trimStart, 0);
    EXPECT_EQ(library.items().at(1).trimEnd, std::nullopt);

    // Built from the library's current item, not from the local copy, so a start of 0 shows what
    // cancelling left stored.
    JoinTrimSheet sheet(library, library.items().at(1), nullptr);
    EXPECT_DOUBLE_EQ(sheet.range().start(), 0);
    // These setters take seconds, unlike the raw slider value above.
    sheet.setStartFromSlider(3);
    sheet.setEndFromSlider(2);  // held 0.05 s after the start
    EXPECT_DOUBLE_EQ(sheet.range().end(), 3.05);
    // The 0.05 s left between 3 and 3.05 shows as 00:00 in the label.
    EXPECT_TRUE(labelTexts(sheet).contains(QStringLiteral("Selected 00:00")));
    // Only 0.02 s short of the clip's 10 s, yet it must be stored as an explicit end and not turn
    // into "no end".
    sheet.setEndFromSlider(9.98);
    button(sheet, QStringLiteral("Apply"))->click();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_DOUBLE_EQ(library.items().at(1).trimStart, 3);
    EXPECT_EQ(library.items().at(1).trimEnd, 9.98);
    EXPECT_EQ(library.items().at(0).trimEnd, std::nullopt);  // the other clip untouched
}

TEST(JoinTrimSheet, ApplyFindsTheClipByIdAtThatMoment) {
    VideoLibraryViewModel library;
    const VideoItem a = makeClip(fixture(Fixture::notAVideo), 10);
    const VideoItem b = makeClip(fixture(Fixture::notAVideo), 6);
    library.updateDraftItems({a, b});
    JoinTrimSheet sheet(library, b, nullptr);
    sheet.setStartFromSlider(1);
    // Meanwhile the list changed: b moved to the front.
    library.updateDraftItems({b, a});
    sheet.apply();
    // The list was refilled with the untrimmed copies, so a start of 1 at index 0 can only come
    // from apply finding b by its id.
    EXPECT_DOUBLE_EQ(library.items().at(0).trimStart, 1);
    EXPECT_DOUBLE_EQ(library.items().at(1).trimStart, 0);

    // A clip that is gone by then is left alone, and nothing else is touched.
    JoinTrimSheet gone(library, a, nullptr);
    gone.setStartFromSlider(2);
    library.remove(a.id);
    gone.apply();
    ASSERT_EQ(library.items().size(), 1u);
    // The remaining clip b keeps the 1 from the earlier apply; a 2 here would mean the removed
    // clip's range had landed on it.
    EXPECT_DOUBLE_EQ(library.items().at(0).trimStart, 1);
}

TEST(JoinTrimSheet, UnknownDurationRangesOverOneMillisecond) {
    VideoLibraryViewModel library;
    // A stored end of 5 s with no duration to measure it against: the sheet falls back to a range
    // of 0.001 s, which is one slider step.
    const VideoItem clip = makeClip(fixture(Fixture::notAVideo), std::nullopt, 0, 5.0);
    library.updateDraftItems({clip});
    JoinTrimSheet sheet(library, clip, nullptr);
    EXPECT_DOUBLE_EQ(sheet.range().effectiveDuration(), 0.001);
    EXPECT_EQ(sheet.findChildren<QSlider*>().at(1)->maximum(), 1);
    sheet.apply();
    EXPECT_EQ(library.items().at(0).trimEnd, std::nullopt);  // always to the end

    // The duration arrives while the sheet is open: the sliders range over it.
    VideoItem known = library.items().at(0);
    // Opened while the duration is still unknown; the library update below is all that tells this
    // sheet about the 8 s, giving 8 × 1000 slider steps.
    JoinTrimSheet later(library, known, nullptr);
    known.duration = 8;
    library.updateDraftItems({known});
    EXPECT_DOUBLE_EQ(later.range().effectiveDuration(), 8);
    EXPECT_EQ(later.findChildren<QSlider*>().at(1)->maximum(), 8000);
}

TEST(JoinTrimSheet, ClosingStopsTheStripAndNothingArrivesLater) {
    VideoLibraryViewModel library;
    const VideoItem clip = makeClip(fixture(Fixture::landscape25), 2);
    library.updateDraftItems({clip});
    processPostedEvents();  // what earlier work left queued (deferred deletions) goes first
    const int before = test::threadCount();
    // Several rounds make a thread left behind by each sheet add up instead of passing as a single
    // stray one.
    for (int round = 0; round < 5; ++round) {
        QWidget window;
        JoinTrimSheet* sheet = JoinTrimSheet::open(library, clip.id, &window);
        ASSERT_NE(sheet, nullptr);
        sheet->close();  // deletes itself: the strip's thread is cancelled and joined
        processPostedEvents();  // the deferred deletion runs
    }
    // Polled because the system's thread count can lag a little behind the join.
    EXPECT_TRUE(processEventsUntil([&] { return test::threadCount() == before; }))
        << test::threadCount() << " threads against " << before << " before";
}
