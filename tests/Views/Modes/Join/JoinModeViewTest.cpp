// test-label: ui
// The Join screen with real widgets, offscreen: files dropped become sorted rows, a dragged
// row moves the list live and the drop commits the order (the rows survive the new ids), a
// hovered row shows its buttons, and the queue panel follows the queue in place.

#include "Views/Modes/Join/JoinModeView.h"

#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Models/KivoVideoNotifications.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DropStageCard.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/Modes/Join/JoinClipsStage.h"
#include "Views/Modes/Join/JoinQueuePanel.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHelpEvent>
#include <QFile>
#include <QMimeData>
#include <QPointer>
#include <QTest>
#include <QToolTip>
#include <QWindow>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using namespace kivo;
using kivo::test::Fixture;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

struct HeldExecutor {
    std::shared_ptr<std::atomic<int>> outcome = std::make_shared<std::atomic<int>>(0);  // 0 wait, 2 done
    std::shared_ptr<std::atomic<double>> progress = std::make_shared<std::atomic<double>>(0);
    JoinQueueCoordinator::Executor executor() const {
        auto o = outcome;
        auto p = progress;
        return [o, p](const JoinRequest& r, const RunEvents& events) -> QString {
            events.reportStage(QStringLiteral("FFmpeg concat copy: 3 clips"));
            double last = -1;
            while (o->load() == 0) {
                Task::checkCancellation();
                if (p->load() != last) {
                    last = p->load();
                    events.reportProgress(last);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return r.outputURL;
        };
    }
};

struct Screen {
    HeldExecutor held;
    VideoLibraryViewModel library{held.executor()};
    AppChromeState chrome;
    JoinModeView view{library, chrome};

    Screen() {
        view.resize(1000, 900);
        view.show();
    }
    QStringList rowNames() const {
        QStringList names;
        for (const VideoItem& item : library.items()) names << item.displayName;
        return names;
    }
    const std::vector<VideoRow*>& rows() const { return view.clipsStage()->list()->rows(); }
};

// Three small clips with numbered names, in a folder of their own.
QStringList threeClips() {
    const QString folder = test::makeTempFolder(QStringLiteral("clips"));
    QStringList paths;
    for (const QString& name : {QStringLiteral("part 3.mp4"), QStringLiteral("part 1.mp4"), QStringLiteral("part 2.mp4")}) {
        const QString path = QDir(folder).filePath(name);
        EXPECT_TRUE(QFile::copy(test::fixture(Fixture::landscape25), path));
        paths << path;
    }
    return paths;
}

void dropFiles(QWidget* target, const QStringList& paths) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    mime.setUrls(urls);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
}

// A clip drag entering a row, then (optionally) dropped on it. The row takes it as a copy,
// also when a move is offered: a row never answers "moved".
void dragClipOver(VideoRow* row, const QUuid& clip, bool drop) {
    std::unique_ptr<QMimeData> mime(VideoRow::clipDragData(clip));
    const QPoint at = row->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    enter.setDropAction(Qt::MoveAction);
    QCoreApplication::sendEvent(row, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    if (!drop) return;
    QDropEvent dropEvent(at, Qt::CopyAction | Qt::MoveAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    dropEvent.setDropAction(Qt::MoveAction);
    QCoreApplication::sendEvent(row, &dropEvent);
    EXPECT_TRUE(dropEvent.isAccepted());
    EXPECT_EQ(dropEvent.dropAction(), Qt::CopyAction);
}

// What a drag source hears back from the window.
struct DragAnswer {
    bool entered = false;  // the enter (and the move after it) was taken
    bool dropped = false;  // the drop was taken
    Qt::DropAction action = Qt::IgnoreAction;
};

// A drag as the window system delivers it to the window: it enters and moves at `at` (in
// `over`'s coordinates), then it is dropped there, or leaves when `drop` is false.
DragAnswer dragOntoWindow(QWidget* over, QPoint at, const QMimeData& mime, bool drop = true) {
    QWidget* top = over->window();
    QWindow* window = top->windowHandle();
    EXPECT_TRUE(window);
    DragAnswer answer;
    if (!window) return answer;
    const QPoint pos = over->mapTo(top, at);
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(pos, offered, &mime, Qt::LeftButton, Qt::NoModifier);
    enter.setDropAction(Qt::MoveAction);  // a file manager proposes a move within one disk
    QCoreApplication::sendEvent(window, &enter);
    QDragMoveEvent move(pos, offered, &mime, Qt::LeftButton, Qt::NoModifier);
    move.setDropAction(Qt::MoveAction);
    move.setAccepted(enter.isAccepted());
    QCoreApplication::sendEvent(window, &move);
    answer.entered = move.isAccepted();
    answer.action = move.dropAction();
    if (!drop) {
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(window, &leave);
        return answer;
    }
    QDropEvent dropEvent(pos, offered, &mime, Qt::LeftButton, Qt::NoModifier);
    dropEvent.setDropAction(Qt::MoveAction);
    QCoreApplication::sendEvent(window, &dropEvent);
    answer.dropped = dropEvent.isAccepted();
    answer.action = dropEvent.isAccepted() ? dropEvent.dropAction() : Qt::IgnoreAction;
    return answer;
}

std::vector<QUuid> idsOf(const VideoLibraryViewModel& library) {
    std::vector<QUuid> ids;
    for (const VideoItem& item : library.items()) ids.push_back(item.id);
    return ids;
}

// A key as the window delivers it: to whichever widget holds the keyboard now.
void pressKey(QWidget* view, Qt::Key key) { QTest::keyClick(view->window()->windowHandle(), key); }

}  // namespace

TEST(JoinModeView, DroppedFilesBecomeSortedRowsWithThumbnailsAndDurations) {
    Screen s;
    EXPECT_TRUE(s.view.emptyStage()->isVisible());
    EXPECT_EQ(s.view.emptyStage()->state().title, "Drop videos");
    EXPECT_FALSE(s.view.footer()->primaryButton()->isVisible());

    dropFiles(&s.view, threeClips());
    ASSERT_TRUE(test::processEventsUntil([&] { return s.library.items().size() == 3; }));
    EXPECT_EQ(s.rowNames(), (QStringList{"part 1", "part 2", "part 3"}));
    EXPECT_FALSE(s.view.emptyStage()->isVisible());
    EXPECT_TRUE(s.view.clipsStage()->isVisible());
    ASSERT_EQ(s.rows().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.rows()[i]->itemID(), s.library.items()[i].id);
    EXPECT_EQ(s.view.clipsStage()->clipsChip()->value(), "3");
    EXPECT_EQ(s.view.clipsStage()->leadChip()->value(), "1");
    EXPECT_EQ(s.view.footer()->primaryButton()->text(), "Join");
    EXPECT_TRUE(s.view.footer()->primaryButton()->isVisible());
    EXPECT_EQ(s.chrome.lastWorkingDirectory(), QFileInfo(s.library.items()[0].url).absolutePath());
    // Thumbnails and durations arrive from the worker threads.
    ASSERT_TRUE(test::processEventsUntil([&] {
        for (const VideoItem& item : s.library.items()) {
            if (item.thumbnail.isNull() || !item.duration) return false;
        }
        return true;
    }));
    EXPECT_EQ(s.library.items()[0].aspectKind, VideoItem::AspectKind::landscape);
    // Rows sit one below the other.
    EXPECT_LT(s.rows()[0]->y(), s.rows()[1]->y());
}

TEST(JoinModeView, DraggingARowReordersLiveAndTheDropCommits) {
    test::ScopedEnv still("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    Screen s;
    s.library.addURLs({"/v/clip 1.mp4", "/v/clip 2.mp4", "/v/clip 3.mp4"});
    ASSERT_EQ(s.rows().size(), 3u);
    QPointer<VideoRow> source = s.rows()[0];
    const QUuid dragged = s.library.items()[0].id;

    // The drag starts on the first row (the pointer moves with the button down).
    const QPoint start = source->rect().center();
    QTest::mousePress(source, Qt::LeftButton, Qt::NoModifier, start);
    QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(0, 40)), source->mapToGlobal(QPointF(start + QPoint(0, 40))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(source, &move);
    ASSERT_EQ(s.library.draggedItem(), dragged);

    // Over the second row, then the third: the list moves at once, the ids stay.
    dragClipOver(s.rows()[1], dragged, false);
    EXPECT_EQ(s.rowNames(), (QStringList{"clip 2", "clip 1", "clip 3"}));
    dragClipOver(s.rows()[2], dragged, false);
    EXPECT_EQ(s.rowNames(), (QStringList{"clip 2", "clip 3", "clip 1"}));
    EXPECT_EQ(s.rows()[2], source.data());  // the dragged row moved with its clip
    EXPECT_EQ(s.rows()[2]->y(), JoinClipList::rowTop(2));
    // Its own row changes nothing.
    dragClipOver(s.rows()[2], dragged, false);
    EXPECT_EQ(s.rowNames(), (QStringList{"clip 2", "clip 3", "clip 1"}));

    // The drop on the row under the pointer commits: new ids, rows kept by position.
    const std::vector<VideoRow*> before = s.rows();
    dragClipOver(s.rows()[2], dragged, true);
    EXPECT_FALSE(s.library.draggedItem());
    EXPECT_NE(s.library.items()[2].id, dragged);
    EXPECT_EQ(s.rows(), before);
    ASSERT_TRUE(source);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.rows()[i]->itemID(), s.library.items()[i].id);
    test::processPostedEvents();  // deferred deletions, if any
    EXPECT_TRUE(source);
    QTest::mouseRelease(source, Qt::LeftButton, Qt::NoModifier, start);

    // The rows act on their new clips.
    s.rows()[0]->actionTriggered(VideoRow::Action::remove);
    EXPECT_EQ(s.rowNames(), (QStringList{"clip 3", "clip 1"}));
    EXPECT_TRUE(test::processEventsUntil([&] { return s.rows().size() == 2u; })) << s.rows().size();
}

TEST(JoinModeView, AHoveredRowShowsItsButtonsInPlaceOfTheGrip) {
    Screen s;
    s.library.addURLs({"/v/clip 1.mp4"});
    VideoRow* row = s.rows()[0];
    EXPECT_TRUE(row->shownButtons().empty());
    QEnterEvent enter(QPointF(20, 20), row->mapToGlobal(QPointF(20, 20)), row->mapToGlobal(QPointF(20, 20)));
    QCoreApplication::sendEvent(row, &enter);
    ASSERT_TRUE(row->isHovering());
    std::vector<VideoRow::Action> shown;
    for (const auto& [action, rect] : row->shownButtons()) shown.push_back(action);
    EXPECT_EQ(shown, (std::vector<VideoRow::Action>{VideoRow::Action::preview, VideoRow::Action::trim,
                                                     VideoRow::Action::rotateLeft, VideoRow::Action::rotateRight,
                                                     VideoRow::Action::remove}));
    // A row offering only removal shows only that button.
    row->setOfferedActions({VideoRow::Action::remove});
    ASSERT_EQ(row->shownButtons().size(), 1u);
    // The turn button turns the clip.
    row->setOfferedActions({VideoRow::Action::rotateLeft});
    const QPointF button = row->shownButtons()[0].second.center();
    QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, button.toPoint());
    EXPECT_EQ(s.library.items()[0].rotation, VideoItem::Rotation::left);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(row, &leave);
    EXPECT_TRUE(row->shownButtons().empty());
}

TEST(JoinModeView, QueuePanelFollowsTheQueueInPlace) {
    Screen s;
    s.library.addURLs({"/v/clip 1.mp4", "/v/clip 2.mp4"});
    QTest::mouseClick(s.view.footer()->primaryButton(), Qt::LeftButton);
    EXPECT_TRUE(s.library.items().empty());
    ASSERT_TRUE(test::processEventsUntil([&] { return s.view.footer()->runningCard()->isVisible(); }));
    JoinRunningCard* card = s.view.footer()->runningCard();
    s.held.progress->store(0.426);
    ASSERT_TRUE(test::processEventsUntil([&] { return card->model().percentText == "43%"; }));
    EXPECT_EQ(card->model().clipsText, "2 clips");
    EXPECT_EQ(s.view.footer()->runningCard(), card);  // the same card, updated
    EXPECT_TRUE(s.view.footer()->details()->isVisible());
    EXPECT_FALSE(s.view.footer()->details()->isExpanded());
    QTest::mouseClick(s.view.footer()->details()->toggle(), Qt::LeftButton);
    EXPECT_TRUE(s.view.footer()->details()->isExpanded());
    EXPECT_EQ(s.view.footer()->details()->shownLines().back(), "FFmpeg concat copy: 3 clips");

    // A second join waits under "Next"; the button now reads "Add to Queue".
    s.library.addURLs({"/v/clip 3.mp4"});
    EXPECT_EQ(s.view.footer()->primaryButton()->text(), "Add to Queue");
    QTest::mouseClick(s.view.footer()->primaryButton(), Qt::LeftButton);
    EXPECT_TRUE(s.view.footer()->nextGroup()->isVisible());
    ASSERT_EQ(s.view.footer()->nextGroup()->rows().size(), 1u);
    EXPECT_EQ(s.view.footer()->nextGroup()->shownTitle(), "NEXT");

    // The cancel button explains itself; the rest of the card does not.
    EXPECT_EQ(card->helpTextAt(card->cancelRect().center()), "Cancel current join");
    EXPECT_EQ(card->helpTextAt(QPointF(4, 4)), "");
    const QPoint over = card->cancelRect().center().toPoint();
    QHelpEvent help(QEvent::ToolTip, over, card->mapToGlobal(over));
    QCoreApplication::sendEvent(card, &help);
    EXPECT_EQ(QToolTip::text(), "Cancel current join");
    QToolTip::hideText();

    // Cancelling the running join moves it under "Recent" with its retry button.
    QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, card->cancelRect().center().toPoint());
    ASSERT_TRUE(test::processEventsUntil([&] { return s.view.footer()->recentGroup()->isVisible(); }));
    ASSERT_EQ(s.view.footer()->recentGroup()->rows().size(), 1u);
    EXPECT_EQ(s.view.footer()->recentGroup()->rows()[0]->model().symbol, "xmark");
    s.held.outcome->store(2);
    ASSERT_TRUE(test::processEventsUntil([&] { return !s.library.queue().hasActiveWork(); }));
    EXPECT_EQ(s.view.footer()->recentGroup()->count(), 2);
    EXPECT_FALSE(s.view.footer()->runningCard()->isVisible());
    QTest::mouseClick(s.view.footer()->recentGroup()->clearButton(), Qt::LeftButton);
    EXPECT_TRUE(s.library.queue().jobs().empty());
    EXPECT_FALSE(s.view.footer()->recentGroup()->isVisible());
}

TEST(JoinModeView, ArrowKeysMoveTheSelectionAndSpacePreviews) {
    Screen s;
    QStringList previewed;
    s.view.setPreviewHost([&](const QString& path) { previewed << path; });
    s.library.addURLs({"/v/clip 1.mp4", "/v/clip 2.mp4"});
    QTest::keyClick(&s.view, Qt::Key_Down);
    EXPECT_EQ(s.library.selectedPreviewItemID(), s.library.items()[1].id);
    QTest::keyClick(&s.view, Qt::Key_Down);
    EXPECT_EQ(s.library.selectedPreviewItemID(), s.library.items()[1].id);
    QTest::keyClick(&s.view, Qt::Key_Space);
    EXPECT_EQ(previewed, QStringList{"/v/clip 2.mp4"});
    EXPECT_EQ(s.chrome.lastExportedURL(), "/v/clip 2.mp4");
}

TEST(JoinModeView, FilesDroppedOnARowAreAddedAsACopy) {
    // As file managers send them: the file URLs alone, or with the paths as plain text too.
    for (const bool withText : {false, true}) {
        SCOPED_TRACE(withText ? "urls and text" : "urls");
        Screen s;
        s.library.addURLs({"/v/part 1.mp4", "/v/part 3.mp4"});
        const std::vector<QUuid> before = idsOf(s.library);
        ASSERT_EQ(s.rows().size(), 2u);
        const QString folder = test::makeTempFolder(QStringLiteral("dropped"));
        const QStringList files{test::copyInto(folder, QStringLiteral("part 4.mp4"), test::fixture(Fixture::landscape25)),
                                test::copyInto(folder, QStringLiteral("part 2.mp4"), test::fixture(Fixture::landscape25))};
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(files[0]), QUrl::fromLocalFile(files[1])});
        if (withText) mime.setText(files.join(QLatin1Char('\n')));

        VideoRow* second = s.rows()[1];
        const DragAnswer answer = dragOntoWindow(second, second->rect().center(), mime);
        EXPECT_TRUE(answer.entered);
        EXPECT_TRUE(answer.dropped);
        EXPECT_EQ(answer.action, Qt::CopyAction);
        ASSERT_TRUE(test::processEventsUntil([&] { return s.library.items().size() == 4; }));
        // Added by the list's order rule; the clips already there keep their ids.
        EXPECT_EQ(s.rowNames(), (QStringList{"part 1", "part 2", "part 3", "part 4"}));
        EXPECT_EQ(s.library.items()[0].id, before[0]);
        EXPECT_EQ(s.library.items()[2].id, before[1]);
        EXPECT_FALSE(s.library.draggedItem());
        EXPECT_FALSE(s.view.controller().isTargeted());
        for (const QString& file : files) EXPECT_TRUE(QFileInfo::exists(file));
    }
}

TEST(JoinModeView, AFileDragLeavingOverARowEndsTheTargetedState) {
    Screen s;
    s.library.addURLs({"/v/part 1.mp4", "/v/part 2.mp4"});
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(test::fixture(Fixture::landscape25))});
    VideoRow* row = s.rows()[0];
    const DragAnswer answer = dragOntoWindow(row, row->rect().center(), mime, false);
    EXPECT_TRUE(answer.entered);
    EXPECT_EQ(answer.action, Qt::CopyAction);
    EXPECT_FALSE(s.view.controller().isTargeted());
    EXPECT_EQ(s.library.items().size(), 2u);
}

TEST(JoinModeView, ADragThatIsNotThisListsClipChangesNothing) {
    test::ScopedEnv still("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    Screen s;
    s.library.addURLs({"/v/clip 1.mp4", "/v/clip 2.mp4", "/v/clip 3.mp4"});
    const QUuid first = s.library.items()[0].id;
    const QUuid third = s.library.items()[2].id;
    // A clip drag under way: only that clip's own drag moves rows.
    s.library.beginDrag(first);
    struct Case {
        const char* name;
        std::function<void(QMimeData&)> fill;
    };
    const std::vector<Case> cases{
        {"plain text", [](QMimeData& m) { m.setText(QStringLiteral("hello")); }},
        {"a clip id as text only", [&](QMimeData& m) { m.setText(first.toString(QUuid::WithoutBraces)); }},
        {"a clip id that is not the dragged one",
         [&](QMimeData& m) { m.setData(VideoRow::clipMimeType(), third.toString(QUuid::WithoutBraces).toUtf8()); }},
        {"a clip id of another list",
         [](QMimeData& m) { m.setData(VideoRow::clipMimeType(), QUuid::createUuid().toString().toUtf8()); }},
        {"not an id", [](QMimeData& m) { m.setData(VideoRow::clipMimeType(), "not an id"); }},
    };
    const std::vector<QUuid> before = idsOf(s.library);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMimeData mime;
        c.fill(mime);
        VideoRow* row = s.rows()[1];
        const DragAnswer answer = dragOntoWindow(row, row->rect().center(), mime);
        EXPECT_FALSE(answer.entered);
        EXPECT_FALSE(answer.dropped);
        test::processPostedEvents();
        EXPECT_EQ(idsOf(s.library), before);
        EXPECT_EQ(s.library.draggedItem(), first);
    }
}

TEST(JoinModeView, ARowsButtonsScaleAndFadeInAndOutWithTheHover) {
    test::ScopedEnv moving("KIVOVIDEO_VISUAL_REDUCE_MOTION", "0");
    DrivenMotionClock clock;
    Screen s;
    s.library.addURLs({"/v/clip 1.mp4"});
    VideoRow* row = s.rows()[0];
    row->setHovering(true);
    EXPECT_EQ(row->shownButtons().size(), 5u);  // they take clicks at once
    EXPECT_EQ(row->buttonReveal(), 0);
    clock.advance(std::chrono::milliseconds(64));
    EXPECT_GT(row->buttonReveal(), 0.1);
    EXPECT_LT(row->buttonReveal(), 1);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(row->buttonReveal(), 1);

    row->setHovering(false);
    EXPECT_TRUE(row->shownButtons().empty());
    EXPECT_EQ(row->paintedButtons().size(), 5u);  // still shrinking and fading out
    clock.advance(std::chrono::milliseconds(64));
    EXPECT_GT(row->buttonReveal(), 0);
    EXPECT_LT(row->buttonReveal(), 0.9);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(row->buttonReveal(), 0);
    EXPECT_TRUE(row->paintedButtons().empty());

    // Reduced motion: in and out at once.
    test::ScopedEnv still("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    row->setHovering(true);
    EXPECT_EQ(row->buttonReveal(), 1);
    row->setHovering(false);
    EXPECT_TRUE(row->paintedButtons().empty());
}

TEST(JoinModeView, ClickedControlsLeaveTheKeysToTheList) {
    test::ScopedEnv still("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    Screen s;
    QStringList previewed;
    s.view.setPreviewHost([&](const QString& path) { previewed << path; });
    s.library.addURLs({"/v/clip 2.mp4", "/v/clip 1.mp4", "/v/clip 3.mp4"});
    ASSERT_TRUE(test::processEventsUntil([&] { return s.rows().size() == 3u; }));

    // The sort commits a new order (new ids): the arrows start again from the first clip.
    QTest::mouseClick(s.view.clipsStage()->sortButton(), Qt::LeftButton);
    pressKey(&s.view, Qt::Key_Down);
    ASSERT_EQ(s.library.selectedPreviewItemID(), s.library.items()[1].id);
    pressKey(&s.view, Qt::Key_Space);
    EXPECT_EQ(previewed, QStringList{"/v/clip 2.mp4"});

    // A layout pill, then a row: the keys still reach the list.
    QTest::mouseClick(s.view.clipsStage()->layoutPills()[1], Qt::LeftButton);
    EXPECT_EQ(s.library.layoutMode(), VideoJoiner::LayoutMode::landscape);
    pressKey(&s.view, Qt::Key_Up);
    pressKey(&s.view, Qt::Key_Space);
    EXPECT_EQ(previewed.back(), "/v/clip 1.mp4");
    QTest::mouseClick(s.rows()[2], Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
    pressKey(&s.view, Qt::Key_Up);
    pressKey(&s.view, Qt::Key_Space);
    EXPECT_EQ(previewed.back(), "/v/clip 2.mp4");

    // The Join button queues the clips and keeps no keyboard either.
    QTest::mouseClick(s.view.footer()->primaryButton(), Qt::LeftButton);
    EXPECT_TRUE(s.library.items().empty());
    for (QWidget* control : std::initializer_list<QWidget*>{s.view.clipsStage()->sortButton(), s.view.clipsStage()->clearButton(),
                                                           s.view.clipsStage()->layoutPills()[0], s.view.footer()->primaryButton()}) {
        EXPECT_FALSE(control->hasFocus());
    }
    s.held.outcome->store(2);
    ASSERT_TRUE(test::processEventsUntil([&] { return !s.library.queue().hasActiveWork(); }));
}
