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

bool isMark(QRgb pixel) { return qRed(pixel) > 180 && qGreen(pixel) < 90 && qBlue(pixel) < 90; }

// Which corner of the shown picture carries the red mark.
QString markedCorner(RotatedPlayerView& view) {
    const QImage shot = view.grab().toImage();
    const QRectF picture = RotatedPlayerView::pictureRect(QSizeF(view.player().currentFrame().size()), view.rotation(),
                                                          QRectF(view.rect()));
    const QRect inside = picture.toAlignedRect().adjusted(6, 6, -6, -6);
    const std::pair<const char*, QPoint> corners[] = {
        {"top-left", inside.topLeft()},
        {"top-right", inside.topRight()},
        {"bottom-left", inside.bottomLeft()},
        {"bottom-right", inside.bottomRight()},
    };
    QString found;
    for (const auto& [name, point] : corners) {
        if (isMark(shot.pixel(point))) found += QString::fromLatin1(found.isEmpty() ? "" : "+") + QLatin1String(name);
    }
    return found;
}

}  // namespace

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
        view.load(fixture(Fixture::noAudio), c.rotation);
        view.player().pause();
        ASSERT_TRUE(processEventsUntil([&] { return view.player().framesShown() > 0; }));
        EXPECT_EQ(markedCorner(view), QString::fromLatin1(c.corner)) << rawValue(c.rotation);
    }
    // The turn survives a resize.
    view.resize(300, 700);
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
    EXPECT_GE(view.player().framesShown(), shown);
    EXPECT_GE(view.player().position(), 0.6);
    EXPECT_TRUE(view.player().isPlaying());

    // Another file replaces it and plays from its start.
    const QString second = fixture(Fixture::portrait30);
    view.load(second, VideoItem::Rotation::left);
    EXPECT_EQ(view.player().source(), second);
    ASSERT_TRUE(processEventsUntil([&] { return view.player().framesShown() > 0; }));
    EXPECT_LT(view.player().position(), 0.5);
    EXPECT_EQ(view.player().currentFrame().size(), QSize(360, 640).scaled(300, 400, Qt::KeepAspectRatio));
    EXPECT_TRUE(view.player().isPlaying());
}
