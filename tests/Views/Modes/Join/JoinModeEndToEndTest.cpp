// test-label: media
// The Join mode in the real window with the real join engine: three generated clips (one
// without sound, one portrait) dropped on the window, Join pressed, the panel follows the job
// to its end, and the written file holds every second of every clip. And the name a finished
// row shows is the file the join wrote.

#include "Views/Modes/Join/JoinModeView.h"

#include "Library/ModuleInspectorStates.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Models/KivoVideoNotifications.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Media/MediaAsset.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/Modes/Join/JoinQueuePanel.h"
#include "Views/Shell/MainShellView.h"
#include "support/FakeDesktopServices.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QSet>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

using namespace kivo;
using kivo::test::Fixture;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

double videoSeconds(const QString& path) {
    const MediaAsset asset(path);
    const auto video = asset.firstTrack(MediaType::video);
    return video ? video->timeRange.duration.seconds() : 0;
}

// The main window on the Join mode, with the library's real queue and join engine.
struct JoinWindow {
    UserDefaults defaults{test::makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/settings.ini")};
    VideoLibraryViewModel library;  // the join engine's own executor
    AppChromeState chrome;
    ModuleInspectorStates moduleStates;
    test::FakeDesktopServices services;
    std::unique_ptr<MainShellView> shell;
    JoinModeView* view = nullptr;

    JoinWindow() {
        defaults.setValue(MainShellView::selectedModeKey, QStringLiteral("join"));
        shell = std::make_unique<MainShellView>(library, chrome, moduleStates, defaults, services);
        shell->resize(1460, 900);
        shell->show();
        view = qobject_cast<JoinModeView*>(shell->stageView());
    }
};

}  // namespace

TEST(JoinModeEndToEnd, DroppedClipsJoinIntoOneFileHoldingEverySecond) {
    test::ScopedEnv still("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    JoinWindow window;
    VideoLibraryViewModel& library = window.library;
    MainShellView& shell = *window.shell;
    const AppChromeState& chrome = window.chrome;
    JoinModeView* view = window.view;
    ASSERT_TRUE(view);

    const QString folder = test::makeTempFolder(QStringLiteral("trip"));
    const std::pair<Fixture, QString> sources[] = {{Fixture::landscape25, QStringLiteral("trip 1.mp4")},
                                                   {Fixture::noAudio, QStringLiteral("trip 2.mp4")},
                                                   {Fixture::portrait30, QStringLiteral("trip 3.mp4")}};
    QList<QUrl> urls;
    double expected = 0;
    for (const auto& [fixture, name] : sources) {
        const QString path = QDir(folder).filePath(name);
        ASSERT_TRUE(QFile::copy(test::fixture(fixture), path));
        urls.prepend(QUrl::fromLocalFile(path));  // dropped out of order
        expected += videoSeconds(path);
    }
    int exports = 0;
    QString exported;
    const ObserverToken observer = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoDidExport(), [&](const Notification& n) {
            ++exports;
            exported = n.object.toString();
        });

    QMimeData mime;
    mime.setUrls(urls);
    ASSERT_TRUE(shell.handleGlobalDrop(&mime));
    ASSERT_TRUE(test::processEventsUntil([&] { return library.items().size() == 3; }));
    QStringList names;
    for (const VideoItem& item : library.items()) names << item.displayName;
    EXPECT_EQ(names, (QStringList{"trip 1", "trip 2", "trip 3"}));

    JoinQueuePanel* panel = view->footer();
    ASSERT_TRUE(panel->primaryButton()->isVisible());
    QTest::mouseClick(panel->primaryButton(), Qt::LeftButton);
    // The panel follows the job: the running card with its chips, then the finished row.
    QSet<QString> chips;
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            if (panel->runningCard()->isVisible()) chips.insert(panel->runningCard()->model().chip);
            return !library.queue().hasActiveWork();
        },
        std::chrono::seconds(120)));
    EXPECT_TRUE(chips.contains(QStringLiteral("Running")));
    ASSERT_EQ(library.queue().jobs().size(), 1u);
    const JoinJob job = library.queue().jobs()[0];
    ASSERT_EQ(job.phase, JoinJob::Phase::completed) << job.errorMessage.value_or(QString()).toStdString();
    EXPECT_FALSE(panel->runningCard()->isVisible());
    ASSERT_EQ(panel->recentGroup()->rows().size(), 1u);
    EXPECT_EQ(panel->recentGroup()->rows()[0]->model().symbol, "checkmark");

    ASSERT_TRUE(job.outputURL);
    EXPECT_EQ(exports, 1);
    EXPECT_EQ(exported, *job.outputURL);
    EXPECT_EQ(chrome.lastExportedURL(), *job.outputURL);
    // Every second of every clip: the joined video is as long as the three, within a frame each.
    EXPECT_NEAR(videoSeconds(*job.outputURL), expected, 3.0 / 25.0);
    const MediaAsset joined(*job.outputURL);
    EXPECT_TRUE(joined.firstTrack(MediaType::audio).has_value());
}

// The planned name was free when Join was pressed; by the time the job ran, a file the app did not
// write stood there. The join keeps that file and writes a free name, and the finished row names
// the file written, not the one planned.
TEST(JoinModeEndToEnd, FinishedRowNamesTheFileWrittenWhenThePlannedNameWasTaken) {
    test::ScopedEnv still("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    JoinWindow window;
    ASSERT_TRUE(window.view);
    test::ClipSpec small;
    small.width = 320;
    small.height = 180;
    small.seconds = 1;
    const QString folder = test::makeTempFolder(QStringLiteral("taken"));
    QList<QUrl> urls;
    for (const QString& name : {QStringLiteral("part1.mp4"), QStringLiteral("part2.mp4")}) {
        urls << QUrl::fromLocalFile(test::copyInto(folder, name, test::clip(small)));
    }
    QMimeData mime;
    mime.setUrls(urls);
    ASSERT_TRUE(window.shell->handleGlobalDrop(&mime));
    ASSERT_TRUE(test::processEventsUntil([&] { return window.library.items().size() == 2; }));

    JoinQueuePanel* panel = window.view->footer();
    QTest::mouseClick(panel->primaryButton(), Qt::LeftButton);
    ASSERT_EQ(window.library.queue().jobs().size(), 1u);
    const JoinJob queued = window.library.queue().jobs()[0];
    // The queue starts the job only once the window's events run again.
    ASSERT_EQ(queued.phase, JoinJob::Phase::queued);
    const QString planned = queued.request.outputURL;
    test::writeFile(planned, "the user's own file");
    const QByteArray usersFile = test::fileChecksum(planned);

    ASSERT_TRUE(test::processEventsUntil([&] { return !window.library.queue().hasActiveWork(); },
                                         std::chrono::seconds(120)));
    const JoinJob job = window.library.queue().jobs()[0];
    ASSERT_EQ(job.phase, JoinJob::Phase::completed) << job.errorMessage.value_or(QString()).toStdString();
    ASSERT_TRUE(job.outputURL);
    const QFileInfo planInfo(planned);
    const QString written = planInfo.completeBaseName() + QStringLiteral(" 2.") + planInfo.suffix();
    EXPECT_EQ(QFileInfo(*job.outputURL).fileName(), written);
    EXPECT_EQ(test::fileChecksum(planned), usersFile) << "the user's file stays";
    ASSERT_EQ(panel->recentGroup()->rows().size(), 1u);
    EXPECT_EQ(panel->recentGroup()->rows()[0]->model().title, written);
    EXPECT_NEAR(videoSeconds(*job.outputURL), 2.0, 2.0 / 25.0);
}
