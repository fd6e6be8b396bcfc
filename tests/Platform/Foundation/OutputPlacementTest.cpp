// Output policies: copy, backup and overwrite, with every step failing in turn. The source path
// always holds the untouched source or the whole finished output, never neither; a backup never
// replaces an earlier one.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>
#include <stdexcept>

#include <sys/stat.h>

namespace kivo {
namespace {

using FileOps::FileStep;

using kivo::test::writeFile;

// A missing or unreadable file gives nullopt, which compares unequal to any QByteArray, so a lost
// file can't pass for an empty one.
std::optional<QByteArray> readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

// Hidden entries are listed so that a leftover partial or temporary file shows up, and sorting by
// name lets a test compare the whole list in one check.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Fails one step for the scope's lifetime.
class FailStep {
public:
    // With nullopt the hook is still installed but doesn't throw, so the run without a failure
    // goes through the same code as the failing ones. The step is captured by value and doesn't
    // depend on this object's lifetime.
    explicit FailStep(std::optional<FileStep> step) {
        FileOps::setStepHookForTesting([step](FileStep s) {
            if (step && s == *step) throw std::runtime_error("step failed");
        });
    }
    // The hook is set through a free function and would outlast this object, so an empty one
    // replaces it; otherwise later placements would go on failing.
    ~FailStep() { FileOps::setStepHookForTesting({}); }
};

const QByteArray kSource = "the user's original video";
const QByteArray kFinished = "the finished, checked output";
const QByteArray kEarlierBackup = "a backup from an earlier run";

// One way of placing an output. The flags decide which paths the test builds: destination equal to
// source for an overwrite, finished file equal to destination when there is nothing left to move.
struct Policy {
    const char* name;
    bool destinationIsSource;  // overwrite
    bool backupSource;
    bool finishedInPlace;  // the encoder already wrote the destination (Smart Optimize's copy)
};

// Runs 6 policies against 5 step choices, 30 placements in all. A policy need not pass through the
// step chosen to fail; nothing throws then and the run is checked as a success, because the
// expectations follow the exception that was caught and not the step that was asked for.
TEST(OutputPlacement, EveryPolicySurvivesEveryFailedStep) {
    const Policy policies[] = {
        {"copy", false, false, false},
        {"copy, output already in place", false, false, true},
        {"overwrite", true, false, false},
        {"backup then overwrite", true, true, false},
        {"backup beside a new copy", false, true, false},
        {"backup beside an output in place", false, true, true},
    };
    const std::optional<FileStep> steps[] = {std::nullopt, FileStep::copy, FileStep::backup, FileStep::attributes,
                                             FileStep::rename};
    for (const Policy& policy : policies) {
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(policy.name) + ", failing step " + (step ? std::to_string(int(*step)) : "none"));
            const QString folder = test::makeTempFolder(QStringLiteral("policy"));
            const QString source = folder + QStringLiteral("/clip.mov");
            writeFile(source, kSource);
            ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/backup")));
            // This file holds the name clip.mov, so a new backup has to move on to "clip 2.mov".
            writeFile(folder + QStringLiteral("/backup/clip.mov"), kEarlierBackup);
            const QString destination = policy.destinationIsSource ? source : folder + QStringLiteral("/clip copy.mp4");
            // An older output at the destination shows whether a failed run leaves it alone and a
            // successful one replaces it. For an overwrite the destination is the source, which
            // must not be written over here.
            if (!policy.destinationIsSource) writeFile(destination, "an older output");
            const QString finished = policy.finishedInPlace ? destination : FileOps::partialPathFor(destination);
            writeFile(finished, kFinished);

            bool failed = false;
            FileOps::PlacedOutput placed;
            {
                // The block ends the hook's life before the checks below and before the next
                // round.
                FailStep fail(step);
                try {
                    placed = FileOps::placeOutput({finished, source, destination, policy.backupSource});
                } catch (const std::exception&) {
                    failed = true;
                }
            }

            // Never neither: the source path holds the source, or (overwrite) the whole output.
            const auto atSource = readFile(source);
            // Stops here if the file is gone, since the checks below dereference the optional.
            ASSERT_TRUE(atSource.has_value());
            // Just one outcome changes the source path: an overwrite that succeeded. A failed
            // overwrite must still show the original bytes.
            if (failed || !policy.destinationIsSource) {
                EXPECT_EQ(*atSource, kSource);
            } else {
                EXPECT_EQ(*atSource, kFinished);
            }
            // The earlier backup is never touched.
            EXPECT_EQ(readFile(folder + QStringLiteral("/backup/clip.mov")), kEarlierBackup);

            if (failed) {
                // The finished file is still there for the caller; no new backup is left.
                EXPECT_EQ(readFile(finished), kFinished);
                // This also covers a step that fails after the backup was made: the new backup has
                // to be gone again.
                EXPECT_EQ(entries(folder + QStringLiteral("/backup")), QStringList{QStringLiteral("clip.mov")});
                // The other two cases have no older output to keep: an overwrite's destination is
                // the source, checked above, and an output in place already holds the finished
                // bytes.
                if (!policy.destinationIsSource && !policy.finishedInPlace) {
                    EXPECT_EQ(readFile(destination), QByteArray("an older output"));
                }
                continue;
            }
            EXPECT_EQ(readFile(destination), kFinished);
            EXPECT_EQ(placed.output, destination);
            if (policy.backupSource) {
                EXPECT_EQ(placed.backup, folder + QStringLiteral("/backup/clip 2.mov"));
                EXPECT_EQ(readFile(placed.backup), kSource);
                // A space sorts before a dot, so "clip 2.mov" comes ahead of "clip.mov".
                EXPECT_EQ(entries(folder + QStringLiteral("/backup")),
                          (QStringList{QStringLiteral("clip 2.mov"), QStringLiteral("clip.mov")}));
            } else {
                EXPECT_TRUE(placed.backup.isEmpty());
            }
            // Nothing hidden is left over: no partial file, no temporary copy.
            QStringList expected{QStringLiteral("backup"), QStringLiteral("clip.mov")};
            // Index 1 keeps the list in name order: backup, "clip copy.mp4", clip.mov. After an
            // overwrite just the two entries remain, as the finished file has moved onto the
            // source path.
            if (!policy.destinationIsSource) expected.insert(1, QStringLiteral("clip copy.mp4"));
            EXPECT_EQ(entries(folder), expected);
        }
    }
}

// The source has mode 0640 and the finished file 0666, so the mode found after the overwrite tells
// which of the two it came from.
TEST(OutputPlacement, AReplacementTakesTheSourcesPermissions) {
    const QString folder = test::makeTempFolder(QStringLiteral("mode"));
    const QString source = folder + QStringLiteral("/clip.mp4");
    writeFile(source, kSource);
    ASSERT_TRUE(QFile::setPermissions(source, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    const QString finished = FileOps::partialPathFor(source);
    writeFile(finished, kFinished);
    // Set with chmod because the mode of a newly created file depends on the umask; 0666 differs
    // from 0640 whatever the umask is.
    ASSERT_EQ(::chmod(QFile::encodeName(finished).constData(), 0666), 0);

    FileOps::placeOutput({finished, source, source, false});
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(source).constData(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner
    // (6), read for the group (4), nothing for others (0).
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile(source), kFinished);
}

// Two names are taken beforehand, "My Clip.mp4" by a file and "My Clip 2.mp4" by a dangling
// symlink, so the two backups made in the loop must land on 3 (copy) and 4 (link).
TEST(OutputPlacement, BackupsTakeTheFirstFreeNameAndNeverFollowWhatHoldsOne) {
    const QString folder = test::makeTempFolder(QStringLiteral("names"));
    const QString source = folder + QStringLiteral("/My Clip.mp4");
    writeFile(source, kSource);
    const QString backups = FileOps::backupFolderFor(source);
    ASSERT_TRUE(QDir().mkpath(backups));
    writeFile(backups + QStringLiteral("/My Clip.mp4"), kEarlierBackup);
    // A dangling symlink holds a name too: writing through it would land elsewhere.
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/elsewhere.mp4"), backups + QStringLiteral("/My Clip 2.mp4")));

    for (auto method : {FileOps::BackupMethod::copy, FileOps::BackupMethod::link}) {
        FileOps::keepBackup(source, backups, method);
    }
    EXPECT_EQ(readFile(backups + QStringLiteral("/My Clip.mp4")), kEarlierBackup);
    // This path would exist only if a backup had been written through the symlink.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/elsewhere.mp4")));
    EXPECT_EQ(readFile(backups + QStringLiteral("/My Clip 3.mp4")), kSource);
    EXPECT_EQ(readFile(backups + QStringLiteral("/My Clip 4.mp4")), kSource);
    EXPECT_EQ(readFile(source), kSource);
    // A file without an extension numbers its whole name.
    const QString bare = folder + QStringLiteral("/clip");
    writeFile(bare, kSource);
    // The first call takes the free name "clip"; the second finds it held and must use "clip 2".
    FileOps::keepBackup(bare, backups, FileOps::BackupMethod::copy);
    FileOps::keepBackup(bare, backups, FileOps::BackupMethod::copy);
    EXPECT_EQ(readFile(backups + QStringLiteral("/clip 2")), kSource);
}

// Both ways of writing a file, placeOutput and copyFile, must throw Error when the target is a
// folder or a symlink, and must leave the target, the source and the finished file as they were.
TEST(OutputPlacement, RefusesToReplaceAFolderOrASymlink) {
    const QString folder = test::makeTempFolder(QStringLiteral("refuse"));
    const QString source = folder + QStringLiteral("/clip.mp4");
    writeFile(source, kSource);
    const QString folderTarget = folder + QStringLiteral("/clip copy.mp4");
    ASSERT_TRUE(QDir().mkpath(folderTarget));
    const QString linkTarget = folder + QStringLiteral("/linked.mp4");
    // The link points at the source itself, so a write that followed it would change the source,
    // which the last check would show.
    ASSERT_TRUE(QFile::link(source, linkTarget));
    for (const QString& target : {folderTarget, linkTarget}) {
        const QString finished = FileOps::partialPathFor(target);
        writeFile(finished, kFinished);
        EXPECT_THROW(FileOps::placeOutput({finished, source, target, false}), Error);
        EXPECT_THROW(FileOps::copyFile(source, target), Error);
        EXPECT_EQ(readFile(finished), kFinished);
        QFile::remove(finished);
    }
    EXPECT_TRUE(QFileInfo(folderTarget).isDir());
    // Still a link, so it was not swapped for a regular file either.
    EXPECT_TRUE(QFileInfo(linkTarget).isSymLink());
    EXPECT_EQ(readFile(source), kSource);
}

}  // namespace
}  // namespace kivo
