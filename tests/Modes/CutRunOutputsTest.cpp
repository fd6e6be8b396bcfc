// test-label: media
// The Cut mode with the real cutter: a batch never replaces one of its own files (the user's
// "a copy.mp4" stays, a.mp4's output takes "a copy 2.mp4"), and a later batch replaces only what
// the app wrote; the output is named once, by the engine, so a suffix changed while the batch
// runs names the file being written and the controller reports that name; a file cancelled
// halfway leaves nothing behind.

#include "Modes/Cut/CutController.h"

#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UserDefaults.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kivo;

namespace {

QString smallClip() { return test::clip({.width = 320, .height = 180, .seconds = 1}); }

QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

bool settle(const std::function<bool()>& done) { return test::processEventsUntil(done); }

struct ScopedSuffix {
    ~ScopedSuffix() { UserDefaults::standard().remove(QString::fromLatin1(VideoCutter::exportSuffixKey)); }
};

}  // namespace

TEST(CutRunOutputs, ABatchKeepsTheUsersFileThatHasItsOutputsName) {
    const QString folder = test::makeTempFolder(QStringLiteral("cut-run"));
    const QString a = test::copyInto(folder, QStringLiteral("a.mp4"), smallClip());
    const QString userCopy = test::copyInto(folder, QStringLiteral("a copy.mp4"), test::fixture(test::Fixture::noAudio));
    const QByteArray userBytes = test::fileChecksum(userCopy);
    AppChromeState chrome;
    CutController controller(chrome);
    controller.acceptDroppedURLs({a, userCopy});
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    EXPECT_EQ(controller.statusText(), QStringLiteral("Saved 2 video(s)"));
    EXPECT_EQ(test::fileChecksum(userCopy), userBytes);
    EXPECT_EQ(entries(folder), (QStringList{"a copy 2.mp4", "a copy copy.mp4", "a copy.mp4", "a.mp4"}));
    EXPECT_EQ(chrome.lastExportedURL(), QDir(folder).filePath(QStringLiteral("a copy copy.mp4")));

    // A new batch replaces its own earlier outputs, the numbered one too (the app wrote it); the
    // user's file stays. Once the user changed the numbered output, it is theirs: the next batch
    // leaves it and takes the next free name.
    const QString numbered = QDir(folder).filePath(QStringLiteral("a copy 2.mp4"));
    const auto inode = [](const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const ino_t earlierNumbered = inode(numbered);
    controller.acceptDroppedURLs({a, userCopy});
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    EXPECT_EQ(test::fileChecksum(userCopy), userBytes);
    EXPECT_NE(inode(numbered), earlierNumbered) << "not replaced";
    EXPECT_EQ(entries(folder), (QStringList{"a copy 2.mp4", "a copy copy.mp4", "a copy.mp4", "a.mp4"}));

    test::writeFile(numbered, "the user's edit");
    const QByteArray editedBytes = test::fileChecksum(numbered);
    controller.acceptDroppedURLs({a, userCopy});
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    EXPECT_EQ(test::fileChecksum(userCopy), userBytes);
    EXPECT_EQ(test::fileChecksum(numbered), editedBytes);
    EXPECT_EQ(entries(folder), (QStringList{"a copy 2.mp4", "a copy 3.mp4", "a copy copy.mp4", "a copy.mp4", "a.mp4"}));
}

TEST(CutRunOutputs, ASuffixChangedDuringTheRunNamesTheFileTheEngineWrites) {
    const ScopedSuffix restore;
    const QString folder = test::makeTempFolder(QStringLiteral("cut-suffix"));
    const QString a = test::copyInto(folder, QStringLiteral("a.mp4"), smallClip());
    const QString b = test::copyInto(folder, QStringLiteral("b.mp4"), smallClip());
    AppChromeState chrome;
    int calls = 0;
    CutController controller(chrome, [&calls](const QString& input, const VideoCutter::Settings& settings,
                                              const RunEvents& events) {
        if (++calls == 1) {
            // Changed after the file started, before the engine named its output.
            UserDefaults::standard().setValue(QString::fromLatin1(VideoCutter::exportSuffixKey), QStringLiteral("later"));
            return VideoCutter::cut(input, settings, events);
        }
        // The second file is cancelled halfway.
        RunEvents stopping = events;
        stopping.progress = [flag = Task::currentCancellation()](double) { flag->cancel(); };
        return VideoCutter::cut(input, settings, stopping);
    });
    controller.acceptDroppedURLs({a, b});
    ASSERT_TRUE(settle([&] { return !controller.isBusy(); }));
    EXPECT_EQ(controller.errorCount(), 1);
    EXPECT_EQ(controller.failedURL(), b);
    EXPECT_EQ(chrome.lastExportedURL(), QDir(folder).filePath(QStringLiteral("a later.mp4")));
    EXPECT_EQ(entries(folder), (QStringList{"a later.mp4", "a.mp4", "b.mp4"}));
}
