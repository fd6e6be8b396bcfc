// test-label: media
#include "Views/Modes/Join/RotatedPlayerView.h"

#include "Platform/Media/MediaPlayer.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

using namespace kivo;
using namespace kivo::test;

namespace {

// Checks where and in what shape the player view paints its picture, and when loading restarts
// playback. The picture tests load a clip with a red corner mark, pause, wait for the first frame,
// then grab the view and search its pixels for the mark. The wait has to come first, because the
// picture's place is worked out from the current frame's size. A pixel counts as the mark with red
// above 180 and green and blue below 90, which leaves room for coding and scaling losses.
bool isMark(QRgb pixel) { return qRed(pixel) > 180 && qGreen(pixel) < 90 && qBlue(pixel) < 90; }

// Which corner of the shown picture carries the red mark.
QString markedCorner(RotatedPlayerView& view) {
    // Grabbing renders the widget even though these tests never show it.
    const QImage shot = view.grab().toImage();
    const QRectF picture = RotatedPlayerView::pictureRect(QSizeF(view.player().currentFrame().size()), view.rotation(),
                                                          QRectF(view.rect()));
    // Six pixels in from each edge, so the probes hit the mark itself and not a blended border or
    // the background around the picture.
    const QRect inside = picture.toAlignedRect().adjusted(6, 6, -6, -6);
    const std::pair<const char*, QPoint> corners[] = {
        {"top-left", inside.topLeft()},
        {"top-right", inside.topRight()},
        {"bottom-left", inside.bottomLeft()},
        {"bottom-right", inside.bottomRight()},
    };
    QString found;
    for (const auto& [name, point] : corners) {
        // Every match is kept, so two marked corners read as "top-left+top-right" and none as an
        // empty text; both fail the comparison.
        if (isMark(shot.pixel(point))) found += QString::fromLatin1(found.isEmpty() ? "" : "+") + QLatin1String(name);
    }
    return found;
}

// The red mark's extent in the view's picture (the fixture's mark is an eighth of the picture's
// width and height, so its shape is the picture's).
QRect markExtent(RotatedPlayerView& view) {
    const QImage shot = view.grab().toImage();
    QRect extent;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            // Uniting with a null rectangle gives the other one, so the first hit starts the
            // extent. Hits at (3, 4) and (10, 8) give 8 by 5; no hit leaves it empty.
            if (isMark(shot.pixel(x, y))) extent |= QRect(x, y, 1, 1);
        }
    }
    return extent;
}

}  // namespace

// A PAL DVD's 720x576 picture with 16:9 or 4:3 pixels plays at that shape, turned or not.
TEST(RotatedPlayerView, PixelsThatAreNotSquareShowAtThePicturesShape) {
    struct Case {
        const char* sampleAspect;
        VideoItem::Rotation rotation;
        double shown;  // width / height on screen
    };
    // 720 / 576 is 1.25; times 64/45 that is 16:9, times 16/15 it is 4:3. A quarter turn swaps the
    // sides, hence 9:16.
    const Case cases[] = {
        {"64/45", VideoItem::Rotation::none, 16.0 / 9.0},
        {"16/15", VideoItem::Rotation::none, 4.0 / 3.0},
        {"64/45", VideoItem::Rotation::left, 9.0 / 16.0},
    };
    RotatedPlayerView view;
    view.resize(640, 640);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sampleAspect) + " turned " + std::to_string(rawValue(c.rotation)));
        ClipSpec spec;
        spec.width = 720;
        spec.height = 576;
        spec.seconds = 1;
        spec.audio = false;
        spec.sampleAspect = QString::fromLatin1(c.sampleAspect);
        view.load(clip(spec), c.rotation);
        // Paused so that the frame measured and the frame grabbed are the same; the first frame
        // must still appear.
        view.player().pause();
        ASSERT_TRUE(processEventsUntil([&] { return view.player().framesShown() > 0; }));
        const QRectF picture = RotatedPlayerView::pictureRect(QSizeF(view.player().currentFrame().size()),
                                                              view.rotation(), QRectF(view.rect()));
        EXPECT_NEAR(picture.width() / picture.height(), c.shown, 0.02 * c.shown);
        const QRect mark = markExtent(view);
        ASSERT_FALSE(mark.isEmpty());
        // Looser than the check above because the mark is measured in whole pixels: a 640 by 360
        // picture has a mark of 80 by 45, where one row is already about 2 percent.
        EXPECT_NEAR(double(mark.width()) / mark.height(), c.shown, 0.05 * c.shown)
            << mark.width() << "x" << mark.height();
    }
}

TEST(RotatedPlayerView, TheMarkedCornerGoesWhereTheTurnPutsIt) {
    struct Case {
        VideoItem::Rotation rotation;
        const char* corner;
    };
    // Left is a quarter turn counter-clockwise on screen, right clockwise.
    const Case cases[] = {
        {VideoItem::Rotation::none, "top-left"},
        {VideoItem::Rotation::left, "bottom-left"},
        {VideoItem::Rotation::right, "top-right"},
    };
    RotatedPlayerView view;
    view.resize(500, 400);
    for (const Case& c : cases) {
        // The file stays the same in each case, so after the first one only the turn changes and
        // the wait below is met at once.
        view.load(fixture(Fixture::noAudio), c.rotation);
        view.player().pause();
        ASSERT_TRUE(processEventsUntil([&] { return view.player().framesShown() > 0; }));
        EXPECT_EQ(markedCorner(view), QString::fromLatin1(c.corner)) << rawValue(c.rotation);
    }
    // The turn survives a resize.
    view.resize(300, 700);
    // The last case turned right, so its corner is expected, now in a tall view instead of a wide
    // one.
    EXPECT_EQ(markedCorner(view), QStringLiteral("top-right"));
}

TEST(RotatedPlayerView, SameFileKeepsPlayingAnotherRestarts) {
    RotatedPlayerView view;
    view.resize(400, 300);
    const QString first = fixture(Fixture::landscape25);
    view.load(first, VideoItem::Rotation::none);
    ASSERT_TRUE(processEventsUntil([&] { return view.player().position() >= 0.6; }));
    const int shown = view.player().framesShown();

    // The same file with another turn: only the picture turns, playback goes on.
    view.load(first, VideoItem::Rotation::left);
    EXPECT_EQ(view.rotation(), VideoItem::Rotation::left);
    // A reload would start the count again, so a count no lower than before shows that the player
    // carried on.
    EXPECT_GE(view.player().framesShown(), shown);
    EXPECT_GE(view.player().position(), 0.6);
    EXPECT_TRUE(view.player().isPlaying());

    // Another file replaces it and plays from its start.
    const QString second = fixture(Fixture::portrait30);
    view.load(second, VideoItem::Rotation::left);
    EXPECT_EQ(view.player().source(), second);
    ASSERT_TRUE(processEventsUntil([&] { return view.player().framesShown() > 0; }));
    // The first file had passed 0.6 s, so a position under 0.5 cannot be carried over from it.
    EXPECT_LT(view.player().position(), 0.5);
    // Frames are sized before the turn, so the 400 by 300 view counts as 300 by 400. The scale is
    // the smaller of 300 / 360 and 400 / 640, which is 0.625, giving 225 by 400.
    EXPECT_EQ(view.player().currentFrame().size(), QSize(360, 640).scaled(300, 400, Qt::KeepAspectRatio));
    EXPECT_TRUE(view.player().isPlaying());
}
