// test-label: media
// Quitting the window while the join queue runs a real join (an ffmpeg encode of the grouped
// route): "Quit and Cancel" stops the join, the window closes, the event loop ends with status
// 0, and the app's bounded wait at quit finds nothing left: no child process, task, thread,
// output or temporary folder.

#include "Views/Shell/MainWindow.h"

#include "Library/ModuleInspectorStates.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UserDefaults.h"

#include "support/FakeDesktopServices.h"
#include "support/MediaFixtures.h"
#include "support/ProcessTraces.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

VideoItem makeClip(const QString& path) {
    const QFileInfo info(path);
    return VideoItem(path, info.fileName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0);
}

QStringList threadNames() {
    QStringList names;
    for (const QString& id : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(id));
        if (comm.open(QIODevice::ReadOnly)) names << QString::fromUtf8(comm.readAll().trimmed());
    }
    return names;
}

}  // namespace

TEST(QuitDuringJoin, QuitAndCancelStopsTheJoinAndTheAppEndsWithNothingRunning) {
    // A landscape clip long enough to be caught encoding, and a portrait one: the grouped route,
    // whose chunk encodes are ffmpeg children.
    const QString folder = test::makeTempFolder(QStringLiteral("inputs"));
    const QString a = QDir(folder).filePath(QStringLiteral("a.mp4"));
    const QString b = QDir(folder).filePath(QStringLiteral("b.mp4"));
    test::ClipSpec longClip;
    longClip.seconds = 20;
    ASSERT_TRUE(QFile::copy(test::clip(longClip), a));
    ASSERT_TRUE(QFile::copy(test::fixture(test::Fixture::portrait30), b));
    const QString output = QDir(folder).filePath(QStringLiteral("joined.mp4"));

    const test::ProcessTraces before = test::ProcessTraces::now();
    VideoLibraryViewModel joinModel;  // the real join behind the queue
    AppChromeState chrome;
    ModuleInspectorStates moduleStates;
    UserDefaults defaults(test::makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/settings.ini"));
    test::FakeDesktopServices services;
    services.quitAnswer = QuitChoice::quitAndCancel;
    {
        MainWindow window(joinModel, chrome, moduleStates, defaults, services);
        window.show();

        JoinRequest request;
        request.clips = {makeClip(a), makeClip(b)};
        request.outputURL = output;
        joinModel.queue().enqueue(request);
        ASSERT_TRUE(test::processEventsUntil([] { return ChildProcess::liveCount() > 0; }))
            << "the join never started an encoder";
        ASSERT_TRUE(joinModel.queue().runningJob().has_value());

        // The user's quit (File > Quit closes the window) from inside the event loop, as the app
        // runs it; closing the last window ends the loop.
        QTimer::singleShot(0, &window, [&window] { window.action(QStringLiteral("Quit"))->trigger(); });
        bool stuck = false;
        // Only a hang reaches this bound, a busy machine does not.
        QTimer::singleShot(240s, &window, [&stuck] {
            stuck = true;
            QApplication::exit(2);
        });
        const bool quitOnLastWindow = QApplication::quitOnLastWindowClosed();
        QApplication::setQuitOnLastWindowClosed(true);
        const int status = QApplication::exec();
        QApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
        ASSERT_FALSE(stuck) << "the window never closed";
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(services.calls, QStringList{QStringLiteral("ask quit")});
    }

    // Everything stops once the window has quit (the wait only stops a hang).
    EXPECT_TRUE(Task::waitAll(240s));
    EXPECT_TRUE(Task::liveTaskNames().empty());
    EXPECT_FALSE(joinModel.queue().runningJob().has_value());
    ASSERT_FALSE(joinModel.queue().jobs().empty());
    EXPECT_EQ(joinModel.queue().jobs().back().phase, JoinJob::Phase::cancelled);
    // Qt's own pool (image scaling for the window's pictures) keeps idle workers for a while;
    // the application object joins them when it goes, as this does.
    QThreadPool::globalInstance()->waitForDone();
    const test::ProcessTraces after = test::ProcessTraces::settledTo(before);
    EXPECT_EQ(after.children, 0);
    EXPECT_EQ(after.tasks, before.tasks);
    EXPECT_LE(after.threads, before.threads) << threadNames().join(' ').toStdString();
    EXPECT_EQ(after.tempFolders, before.tempFolders);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), (QStringList{QStringLiteral("a.mp4"), QStringLiteral("b.mp4")}))
        << "no partial output";
}
