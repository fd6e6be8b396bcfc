// test-label: media
#include "Views/Modes/Join/KeyCaptureView.h"
#include "Views/Modes/Join/PreviewPanelWindow.h"
#include "Views/Modes/Join/RotatedPlayerView.h"
#include "Views/Modes/Join/VideoPreviewSheet.h"

#include "Platform/Media/MediaPlayer.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QTest>

using namespace kivo;
using namespace kivo::test;

namespace {

// Records the keys that reach it from its children.
class KeyRecorder : public QWidget {
public:
    // In order of arrival, so a key delivered twice would show up as two entries.
    QList<int> keys;

protected:
    // Leaves the event accepted, as Qt delivers it, so the key goes no further up than this
    // widget.
    void keyPressEvent(QKeyEvent* event) override { keys << event->key(); }
};

}  // namespace

TEST(KeyCaptureView, RoutesArrowsAndSpacePassesTheRestOn) {
    struct Case {
        int key;
        const char* called;  // "up", "down", "space" or "" (passed on)
    };
    const Case cases[] = {
        {Qt::Key_Up, "up"},    {Qt::Key_Down, "down"},   {Qt::Key_Space, "space"},
        {Qt::Key_Left, ""},    {Qt::Key_Return, ""},     {Qt::Key_A, ""},
        {Qt::Key_Escape, ""},
    };
    KeyRecorder parent;
    auto* capture = new KeyCaptureView(&parent);
    QStringList calls;
    capture->onUp = [&] { calls << "up"; };
    capture->onDown = [&] { calls << "down"; };
    capture->onSpace = [&] { calls << "space"; };
    for (const Case& c : cases) {
        calls.clear();
        parent.keys.clear();
        QTest::keyClick(capture, static_cast<Qt::Key>(c.key));
        const QString expected = QString::fromLatin1(c.called);
        // Joining the calls also checks their number: a closure that ran twice would give "up,up".
        EXPECT_EQ(calls.join(","), expected) << c.key;
        // A key takes exactly one route. Key_Up gives "up" and an empty parent list; Key_Left
        // gives no call and a list holding just Key_Left.
        EXPECT_EQ(parent.keys, expected.isEmpty() ? QList<int>{c.key} : QList<int>{}) << c.key;
    }

    // With no closures the three keys are swallowed all the same.
    KeyRecorder bareParent;
    auto* bare = new KeyCaptureView(&bareParent);
    // Whether a key is consumed must depend on the key and not on a callback being set, or an
    // unset one would leak arrows and Space to the parent.
    for (int key : {Qt::Key_Up, Qt::Key_Down, Qt::Key_Space}) QTest::keyClick(bare, static_cast<Qt::Key>(key));
    EXPECT_TRUE(bareParent.keys.isEmpty());

    // New closures replace the old ones.
    int replaced = 0;
    capture->onSpace = [&] { ++replaced; };
    calls.clear();
    QTest::keyClick(capture, Qt::Key_Space);
    EXPECT_EQ(replaced, 1);
    // Still empty after the key press, so the earlier onSpace closure did not run alongside the
    // new one.
    EXPECT_TRUE(calls.isEmpty());
}

TEST(KeyCaptureView, TakesTheFocusWhenShown) {
    QWidget window;
    auto* other = new QWidget(&window);
    // A sibling that accepts focus too, so the capture view has to claim it and does not get it
    // merely for want of a rival.
    other->setFocusPolicy(Qt::StrongFocus);
    auto* capture = new KeyCaptureView(&window);
    capture->setFixedSize(1, 1);
    window.show();
    // A widget holds keyboard focus only in the active window, and show alone does not promise
    // activation.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(processEventsUntil([&] { return capture->hasFocus(); }));
}

TEST(PreviewPanelWindow, PlaysTheControllersFileAndReplacesIt) {
    PreviewPanelController controller;
    QWidget mainWindow;
    PreviewPanelWindow* panel = nullptr;
    controller.setPanelProvider([&]() -> PreviewPanel* {
        // Built on the first request and handed out again afterwards; the main window owns it as
        // its parent.
        if (!panel) panel = new PreviewPanelWindow(&mainWindow);
        return panel;
    });
    const QString first = fixture(Fixture::landscape25);
    controller.preview(first);
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::Tool));
    EXPECT_EQ(panel->shownFile(), first);
    // Playing past 0.3 s here is what gives the check on the second clip its meaning: a position
    // below 0.3 then shows a restart.
    ASSERT_TRUE(processEventsUntil([&] { return panel->playerView().player().position() > 0.3; }));

    // A second clip replaces the first in the same panel, from its start.
    PreviewPanelWindow* same = panel;
    const QString second = fixture(Fixture::portrait30);
    controller.preview(second);
    EXPECT_EQ(panel, same);
    EXPECT_EQ(panel->playerView().player().source(), second);
    ASSERT_TRUE(processEventsUntil([&] { return panel->playerView().player().framesShown() > 0; }));
    EXPECT_LT(panel->playerView().player().position(), 0.3);

    // Space closes it and stops playback; Esc too after it opens again.
    QTest::keyClick(panel, Qt::Key_Space);
    EXPECT_FALSE(panel->isVisible());
    // Closing empties the source, so finding it set again below proves that the same file was
    // loaded anew.
    EXPECT_TRUE(panel->playerView().player().source().isEmpty());
    controller.preview(second);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->playerView().player().source(), second);
    QTest::keyClick(panel, Qt::Key_Escape);
    EXPECT_FALSE(panel->isVisible());
}

TEST(VideoPreviewSheet, HeaderAndTurnedPicture) {
    VideoItem item(fixture(Fixture::portrait30), QStringLiteral("Beach 03"), QStringLiteral("/clips"), std::nullopt, 3,
                   {3}, 0, VideoItem::Rotation::left);
    VideoPreviewSheet sheet(item);
    EXPECT_EQ(sheet.nameText(), QStringLiteral("Beach 03"));
    QStringList texts;
    for (const QLabel* label : sheet.findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Preview reflects the current rotation")));
    EXPECT_GE(sheet.playerView().minimumWidth(), 860);
    EXPECT_GE(sheet.playerView().minimumHeight(), 540);
    EXPECT_EQ(sheet.playerView().rotation(), VideoItem::Rotation::left);
    // Nothing calls play here: building the sheet with an item is enough to start playback.
    ASSERT_TRUE(processEventsUntil([&] { return sheet.playerView().player().position() > 0.3; }));
    EXPECT_TRUE(sheet.playerView().player().isPlaying());

    // A new turn of the same clip keeps playing.
    item.rotation = VideoItem::Rotation::right;
    sheet.setItem(item);
    EXPECT_EQ(sheet.playerView().rotation(), VideoItem::Rotation::right);
    // Read straight after setItem with no events processed in between, so a reload would show as a
    // position back near zero.
    EXPECT_GT(sheet.playerView().player().position(), 0.3);
}
