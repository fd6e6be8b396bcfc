/*
 * Checks how the paths of ffmpeg and ffprobe are found: an ordered list of folders is scanned, and
 * each tool is looked up on its own. Most tests fill folders with fake scripts, install them
 * through a scoped override and then ask for one tool or for the pair, which throws if either is
 * absent. VideoJoiner's getters must give the same answers as the lookup. The folder list is
 * shared state, so the override object has to stay alive for as long as the lookups run.
 */
#include "Platform/Tools/ToolPaths.h"

#include "Platform/Foundation/VideoErrors.h"
#include "support/MediaFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// QTemporaryDir deletes its tree when destroyed, so base must outlive every use of the returned
// path.
QString emptyFolder(QTemporaryDir& base, const QString& name) {
    QDir(base.path()).mkpath(name);
    return QDir(base.path()).filePath(name);
}

}  // namespace

// Runs against the machine's real folders with no override, so it needs an installed ffmpeg.
TEST(ToolPathsTest, StandardFoldersFindDebiansTools) {
    EXPECT_EQ(ToolLookup::searchFolders(),
              (QStringList{QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin")}));
    // The machine has the Debian packages in /usr/bin (or a newer build earlier in the list).
    ASSERT_TRUE(ToolLookup::ffmpeg());
    EXPECT_TRUE(ToolLookup::ffmpeg()->endsWith(QStringLiteral("/ffmpeg")));
    EXPECT_EQ(VideoJoiner::ffmpegBinaryPath(), ToolLookup::ffmpeg());
    EXPECT_EQ(VideoJoiner::ffprobeBinaryPath(), ToolLookup::ffprobe());
}

TEST(ToolPathsTest, FirstExecutableFileInFolderOrderWins) {
    QTemporaryDir base;
    const QString first = emptyFolder(base, QStringLiteral("first"));
    const QString second = test::makeFakeToolFolder(QStringLiteral("ffmpeg"), QStringLiteral("exit 0"));
    const QString third = test::makeFakeToolFolder(QStringLiteral("ffmpeg"), QStringLiteral("exit 0"));
    test::addFakeTool(third, QStringLiteral("ffprobe"), QStringLiteral("exit 0"));

    // Not tools: a folder named ffmpeg, a file without the execute bit.
    QDir(first).mkpath(QStringLiteral("ffmpeg"));
    // Starts like a script, so the missing execute bit is what rules it out.
    QFile plain(QDir(first).filePath(QStringLiteral("ffprobe")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("#!/bin/sh\n");
    plain.close();
    plain.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    // For ffmpeg, first holds a directory, so second wins and third is not the answer. For
    // ffprobe, first holds a non-executable file and second has nothing, so third wins.
    ToolLookup::ScopedSearchFoldersForTesting scope({first, second, third});
    EXPECT_EQ(ToolLookup::ffmpeg(), QDir(second).filePath(QStringLiteral("ffmpeg")));
    // The two lookups are independent: ffprobe comes from another folder.
    EXPECT_EQ(ToolLookup::ffprobe(), QDir(third).filePath(QStringLiteral("ffprobe")));
    EXPECT_EQ(VideoJoiner::ffmpegBinaryPath(), QDir(second).filePath(QStringLiteral("ffmpeg")));
    EXPECT_EQ(ToolLookup::locateToolPaths(),
              (ToolPaths{QDir(second).filePath(QStringLiteral("ffmpeg")), QDir(third).filePath(QStringLiteral("ffprobe"))}));
}

// The target is called real-ffmpeg, so only the link matches the name. The result is the link's
// own path, not the path it resolves to.
TEST(ToolPathsTest, SymlinkToAnExecutableCounts) {
    QTemporaryDir base;
    const QString tools = test::makeFakeToolFolder(QStringLiteral("real-ffmpeg"), QStringLiteral("exit 0"));
    const QString folder = emptyFolder(base, QStringLiteral("links"));
    ASSERT_TRUE(QFile::link(QDir(tools).filePath(QStringLiteral("real-ffmpeg")), QDir(folder).filePath(QStringLiteral("ffmpeg"))));
    ToolLookup::ScopedSearchFoldersForTesting scope({folder});
    EXPECT_EQ(ToolLookup::ffmpeg(), QDir(folder).filePath(QStringLiteral("ffmpeg")));
}

TEST(ToolPathsTest, MissingToolsAreAbsentEvenWhenOnTheSearchPath) {
    QTemporaryDir base;
    const QString onPath = test::makeFakeToolFolder(QStringLiteral("ffmpeg"), QStringLiteral("exit 0"));
    test::addFakeTool(onPath, QStringLiteral("ffprobe"), QStringLiteral("exit 0"));
    const QByteArray previousPath = qgetenv("PATH");
    // The fakes go to the front of PATH, so a lookup that consulted PATH would find them and fail
    // the checks below.
    qputenv("PATH", QFile::encodeName(onPath) + ':' + previousPath);
    {
        ToolLookup::ScopedSearchFoldersForTesting scope({emptyFolder(base, QStringLiteral("a")), emptyFolder(base, QStringLiteral("b"))});
        EXPECT_FALSE(ToolLookup::ffmpeg());
        EXPECT_FALSE(VideoJoiner::ffprobeBinaryPath());
        try {
            ToolLookup::locateToolPaths();
            // Reached only when nothing was thrown. The explicit try block, unlike EXPECT_THROW,
            // lets the error code be checked too.
            ADD_FAILURE() << "no error";
        } catch (const VideoProcessingError& error) {
            EXPECT_EQ(error.value(), VideoProcessingErrorCode::exportFailed);
        }
    }
    // PATH belongs to the whole process, so later tests would otherwise inherit the fake tools.
    qputenv("PATH", previousPath);
}

TEST(ToolPathsTest, LocateNeedsBothTools) {
    QTemporaryDir base;
    const QString empty = emptyFolder(base, QStringLiteral("empty"));
    const QString onlyFfmpeg = test::makeFakeToolFolder(QStringLiteral("ffmpeg"), QStringLiteral("exit 0"));
    {
        // ffmpeg only: ffprobe neither in the folders nor beside it.
        ToolLookup::ScopedSearchFoldersForTesting scope({empty, onlyFfmpeg});
        // ffmpeg is found in the second folder, yet the call throws instead of returning a
        // half-filled pair.
        EXPECT_THROW(ToolLookup::locateToolPaths(), VideoProcessingError);
    }
    const QString pair = test::makeFakeToolFolder(QStringLiteral("ffmpeg"), QStringLiteral("exit 0"));
    test::addFakeTool(pair, QStringLiteral("ffprobe"), QStringLiteral("exit 0"));
    {
        ToolLookup::ScopedSearchFoldersForTesting scope({pair});
        EXPECT_EQ(ToolLookup::locateToolPaths().ffprobe, QDir(pair).filePath(QStringLiteral("ffprobe")));
    }
    // The scopes nest and restore the standard list.
    EXPECT_EQ(ToolLookup::searchFolders().size(), 3);
}
