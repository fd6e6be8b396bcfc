// Removing outputs, atomic replacement and temporary folders.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <stdexcept>

#include <unistd.h>

namespace kivo {
namespace {

using FileOps::RemoveResult;

using kivo::test::writeFile;

// Checks the file operations on real files in temporary folders: what removal refuses, that a
// replaced file is either the old or the new one, that temporary folders go away with their owner,
// and how paths are tidied. Each test sets up its files, calls FileOps, and then looks at the disk
// as well as at the result, since a refused or interrupted call must also leave things as they
// were. Contents are read back through a helper that returns a marker text when a file cannot be
// opened, so a lost file is not mistaken for an empty one.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// All five paths end in .mp4, so a refusal can only come from what the path is, not from its name.
TEST(FileOps, RemoveFileRefusesFoldersAndSymlinksAndLeavesThem) {
    const QDir dir(test::makeTempFolder());
    const QString file = dir.filePath(QStringLiteral("target.mp4"));
    const QString folder = dir.filePath(QStringLiteral("folder.mp4"));
    const QString linkToFile = dir.filePath(QStringLiteral("link-to-file.mp4"));
    const QString linkToFolder = dir.filePath(QStringLiteral("link-to-folder.mp4"));
    const QString dangling = dir.filePath(QStringLiteral("dangling.mp4"));
    writeFile(file, "keep me");
    ASSERT_TRUE(QDir().mkpath(folder));
    writeFile(QDir(folder).filePath(QStringLiteral("inside")), "inside");
    ASSERT_TRUE(QFile::link(file, linkToFile));
    ASSERT_TRUE(QFile::link(folder, linkToFolder));
    // The link's target is never created. QFileInfo::exists follows links and would report this
    // one as missing, yet removeFile must answer refused and not absent.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere")), dangling));

    EXPECT_EQ(FileOps::removeFile(folder), RemoveResult::refused);
    EXPECT_EQ(FileOps::removeFile(linkToFile), RemoveResult::refused);
    EXPECT_EQ(FileOps::removeFile(linkToFolder), RemoveResult::refused);
    EXPECT_EQ(FileOps::removeFile(dangling), RemoveResult::refused);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(readFile(QDir(folder).filePath(QStringLiteral("inside"))), QByteArray("inside"));
    EXPECT_TRUE(QFileInfo(linkToFile).isSymLink());
    EXPECT_TRUE(QFileInfo(linkToFolder).isSymLink());
    // isSymLink looks at the link itself, so it still sees one whose target is missing.
    EXPECT_TRUE(QFileInfo(dangling).isSymLink());
    EXPECT_EQ(readFile(file), QByteArray("keep me"));
    EXPECT_FALSE(FileOps::isRegularFile(linkToFile));
    EXPECT_FALSE(FileOps::isRegularFile(folder));
    EXPECT_TRUE(FileOps::isRegularFile(file));
    // True here means that no plain file is at the path, not that the path is free: the folder is
    // still there.
    EXPECT_TRUE(FileOps::removeFileIfPresent(folder)) << "no plain file is left there";

    // The first call removes the file, and the second finds nothing and says absent, which is not
    // a failure. An empty path is treated the same way.
    EXPECT_EQ(FileOps::removeFile(file), RemoveResult::removed);
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_EQ(FileOps::removeFile(file), RemoveResult::absent);
    EXPECT_EQ(FileOps::removeFile(QString()), RemoveResult::absent);
    EXPECT_TRUE(FileOps::removeFileIfPresent(file));
}

TEST(FileOps, ReplaceAtomicallyInterruptedBeforeTheRenameLeavesTheOriginal) {
    const QDir dir(test::makeTempFolder());
    const QString target = dir.filePath(QStringLiteral("settings.json"));
    const QByteArray original("{\"original\": true}\n");
    writeFile(target, original);

    const QString candidate = dir.filePath(QStringLiteral("candidate.json"));
    writeFile(candidate, "{\"new\": 1}");
    // The hook runs when the new content is ready but not yet renamed into place, so throwing from
    // it stands for an interruption at the last moment before the target changes.
    FileOps::setBeforeRenameHookForTesting([] { throw std::runtime_error("interrupted"); });
    EXPECT_THROW(FileOps::replaceAtomically(candidate, target), std::runtime_error);
    EXPECT_THROW(FileOps::writeFileAtomically(target, "{\"new\": 2}"), std::runtime_error);
    // The hook stays set until it is replaced; without this reset the calls below would throw as
    // well.
    FileOps::setBeforeRenameHookForTesting({});

    EXPECT_EQ(readFile(target), original);
    EXPECT_TRUE(QFileInfo::exists(candidate)) << "the candidate is left for the caller";
    // writeFileAtomically cleaned its own temporary file.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 2);

    // The same candidate can be used again after the interruption. This time the rename consumes
    // it, so its old path no longer exists.
    FileOps::replaceAtomically(candidate, target);
    EXPECT_EQ(readFile(target), QByteArray("{\"new\": 1}"));
    EXPECT_FALSE(QFileInfo::exists(candidate));
    FileOps::writeFileAtomically(target, "{\"new\": 2}");
    EXPECT_EQ(readFile(target), QByteArray("{\"new\": 2}"));
    // Only the target is left, down from target and candidate. Hidden files are counted too, so a
    // leftover temporary file with a leading dot would show up.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(FileOps, ReplaceAtomicallyRefusesFoldersAndSymlinksAsTarget) {
    const QDir dir(test::makeTempFolder());
    const QString real = dir.filePath(QStringLiteral("real.txt"));
    writeFile(real, "real");
    const QString link = dir.filePath(QStringLiteral("link.txt"));
    ASSERT_TRUE(QFile::link(real, link));
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder));

    // The candidate is written anew for each target and removed by hand afterwards, so both rounds
    // start alike.
    for (const QString& target : {link, folder}) {
        const QString candidate = dir.filePath(QStringLiteral("candidate"));
        writeFile(candidate, "new");
        EXPECT_THROW(FileOps::replaceAtomically(candidate, target), Error);
        EXPECT_THROW(FileOps::writeFileAtomically(target, "new"), Error);
        QFile::remove(candidate);
    }
    // A rename onto the link would turn it into a plain file, and a write through it would change
    // real.txt; the link check and the content check rule out one each.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(readFile(real), QByteArray("real"));
    // A missing candidate must fail before the target is touched.
    EXPECT_THROW(FileOps::replaceAtomically(dir.filePath(QStringLiteral("missing")), real), Error);
    EXPECT_EQ(readFile(real), QByteArray("real"));
}

TEST(FileOps, TemporaryFolderIsNamedAndRemovedOnEveryExitPath) {
    // The name is the given prefix followed by a UUID in upper case, without braces.
    const QRegularExpression name(
        QStringLiteral("^kivo-join-concat-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    // Something outside that a symlink inside the folder points at: removal must not follow it.
    const QString outside = test::makeTempFolder(QStringLiteral("outside"));
    writeFile(QDir(outside).filePath(QStringLiteral("precious")), "precious");

    // Declared outside the try block because the folder object is gone by the time the path is
    // checked.
    QString path;
    try {
        FileOps::TemporaryFolder folder(QStringLiteral("kivo-join-concat-"));
        path = folder.path();
        EXPECT_TRUE(name.match(QFileInfo(path).fileName()).hasMatch()) << path.toStdString();
        EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(QDir::tempPath()).absolutePath());
        EXPECT_TRUE(QFileInfo(path).isDir());
        ASSERT_TRUE(QDir().mkpath(folder.filePath(QStringLiteral("sub/deeper"))));
        writeFile(folder.filePath(QStringLiteral("sub/deeper/part.ts")), "data");
        ASSERT_TRUE(QFile::link(outside, folder.filePath(QStringLiteral("link"))));
        // Leaving the block by an exception runs the folder's destructor, which must remove nested
        // folders and files as well as the link.
        throw std::runtime_error("engine failed");
    } catch (const std::runtime_error&) {
    }
    // An empty path would make the next check pass without proving anything.
    ASSERT_FALSE(path.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(readFile(QDir(outside).filePath(QStringLiteral("precious"))), QByteArray("precious"));

    // The same prefix twice must still give two different folders.
    FileOps::TemporaryFolder first(QStringLiteral("kivo-x-y-"));
    FileOps::TemporaryFolder second(QStringLiteral("kivo-x-y-"));
    EXPECT_NE(first.path(), second.path());
    FileOps::TemporaryFolder moved(std::move(first));
    // After the move only one object owns the folder. The empty path in the old one keeps its
    // destructor from removing a folder that now belongs to the other.
    EXPECT_TRUE(first.path().isEmpty());
    const QString movedPath = moved.path();
    moved.remove();
    // A second remove must do nothing, as the destructor will also run after an explicit call.
    moved.remove();
    EXPECT_FALSE(QFileInfo::exists(movedPath));
    EXPECT_TRUE(QFileInfo::exists(second.path()));
}

TEST(FileOps, StandardizedPathResolvesDotsWithoutFollowingLinks) {
    const QDir dir(test::makeTempFolder());
    // None of these path parts exist on disk: dots are resolved from the text alone.
    EXPECT_EQ(FileOps::standardizedPath(dir.filePath(QStringLiteral("a/../b/./c.mp4"))), dir.filePath(QStringLiteral("b/c.mp4")));
    EXPECT_EQ(FileOps::standardizedPath(dir.path() + QStringLiteral("/x/")), dir.filePath(QStringLiteral("x")));
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(dir.path(), link));
    // The link points back at dir, so following it would give dir/f.mp4; the link's own name must
    // stay in the result.
    EXPECT_EQ(FileOps::standardizedPath(link + QStringLiteral("/f.mp4")), link + QStringLiteral("/f.mp4"));
    // An empty path stays empty and does not turn into the current folder.
    EXPECT_TRUE(FileOps::standardizedPath(QString()).isEmpty());
}


// Folders of a killed run are cleared at the next start; a live run's, and anything that is
// not plainly ours and ownerless, stay.
TEST(FileOps, StaleTemporaryFoldersOfGoneOwnersAreRemoved) {
    // This is the folder where TemporaryFolder creates its own, so the live one below lies within
    // reach of the cleanup.
    const QString parent = QDir::tempPath();
    FileOps::TemporaryFolder live(QStringLiteral("kivo-join-grouped-"));
    // Makes a folder by hand as a killed run would leave it. A null record means that no owner
    // file is written at all, which is not the same as an empty one.
    auto folderWithRecord = [&](const QString& name, const QByteArray& record) {
        const QString path = QDir(parent).filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        if (!record.isNull()) writeFile(QDir(path).filePath(QStringLiteral(".kivo-owner")), record);
        writeFile(QDir(path).filePath(QStringLiteral("chunk-000.mp4")), "data");
        return path;
    };
    // This process's id with another start time: the id was reused, the owner is gone.
    const QByteArray ownPid = QByteArray::number(::getpid());
    const QString reused = folderWithRecord(QStringLiteral("kivo-join-ffmpeg-reused"), ownPid + " 1");
    const QString noRecord = folderWithRecord(QStringLiteral("kivo-join-concat-norecord"), QByteArray());
    const QString garbage = folderWithRecord(QStringLiteral("kivo-join-concat-garbage"), "not a record");
    // The record is the same as in the folder that gets removed, so only the foreign name prefix
    // protects this one.
    const QString notOurs = folderWithRecord(QStringLiteral("other-join-dead"), ownPid + " 1");

    EXPECT_EQ(FileOps::removeStaleTemporaryFolders(parent), 1);
    EXPECT_FALSE(QFileInfo::exists(reused));
    EXPECT_TRUE(QFileInfo(live.path()).isDir());
    // The test wrote no record for the live folder, so the file must come from TemporaryFolder
    // itself.
    EXPECT_TRUE(QFileInfo::exists(QDir(live.path()).filePath(QStringLiteral(".kivo-owner"))));
    // A missing or unreadable record does not prove that the owner is gone, so such folders are
    // kept.
    for (const QString& kept : {noRecord, garbage, notOurs}) EXPECT_TRUE(QFileInfo(kept).isDir()) << kept.toStdString();
}

}  // namespace
}  // namespace kivo
