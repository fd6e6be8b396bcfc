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
#include "Views/Modes/Join/JoinClipsStage.h"
#include "Views/Modes/Join/JoinQueuePanel.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QPointer>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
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
        return [o, p](const JoinRequest& r, std::shared_ptr<JoinCancellationToken> token,
                      JoinQueueCoordinator::StageHandler stage, JoinQueueCoordinator::ProgressHandler report) -> QString {
            stage(QStringLiteral("FFmpeg concat copy: 3 clips"));
            double last = -1;
            while (o->load() == 0) {
                token->checkCancellation();
                if (p->load() != last) {
                    last = p->load();
                    report(last);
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

// A clip drag from elsewhere entering a row, then (optionally) dropped on it.
void dragClipOver(VideoRow* row, const QUuid& clip, bool drop) {
    QMimeData mime;
    mime.setText(clip.toString(QUuid::WithoutBraces));
    const QPoint at = row->rect().center();
    QDragEnterEvent enter(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(row, &enter);
    if (!drop) return;
    QDropEvent dropEvent(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(row, &dropEvent);
}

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
    test::processEventsFor(std::chrono::milliseconds(50));  // deferred deletions, if any
    EXPECT_TRUE(source);
    QTest::mouseRelease(source, Qt::LeftButton, Qt::NoModifier, start);

    // The rows act on their new clips.
    s.rows()[0]->actionTriggered(VideoRow::Action::remove);
    EXPECT_EQ(s.rowNames(), (QStringList{"clip 3", "clip 1"}));
    test::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(s.rows().size(), 2u);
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
