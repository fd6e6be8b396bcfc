// The record of the outputs the app wrote: a file matches only as the app left it; the record
// survives damage, forgets files that changed, and takes writers from many threads at once.

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/WrittenOutputs.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo {
namespace {

using test::writeFile;

// Returns an empty array when the record cannot be opened, the same as for an empty record.
QByteArray recordText() {
    QFile file(WrittenOutputs::recordFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets the modification time of `path` to `seconds` since the epoch.
void setModified(const QString& path, time_t seconds) {
    // utimensat takes the access time, then the modification time. Both get whole seconds with
    // zero nanoseconds, so a later call with the same number restores exactly the same time.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

}  // namespace

// After the first checks, each change starts from a freshly written, recorded and matching file,
// so a mismatch can only come from that one change.
TEST(WrittenOutputs, AFileMatchesOnlyAsTheAppLeftIt) {
    const QString folder = test::makeTempFolder(QStringLiteral("written"));
    const QString output = QDir(folder).filePath(QStringLiteral("clip copy.mp4"));
    writeFile(output, "the app's output");
    setModified(output, 1'600'000'000);
    EXPECT_FALSE(WrittenOutputs::wasWrittenByApp(output)) << "never recorded";
    WrittenOutputs::record(output);
    EXPECT_TRUE(WrittenOutputs::wasWrittenByApp(output));
    EXPECT_TRUE(WrittenOutputs::wasWrittenByApp(folder + QStringLiteral("/./clip copy.mp4"))) << "the same file named otherwise";

    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    // The lambdas hold the paths by reference and run in the loop below. A failed ASSERT inside
    // one leaves only that lambda, and the loop goes on to its check.
    const Change changes[] = {
        {"rewritten in place, its time set back",
         [&] {
             // The time is put back but the size is not: the text grows from 16 bytes to 21. Equal
             // modification times alone must not count as a match.
             writeFile(output, "the user's own output");
             setModified(output, 1'600'000'000);
         }},
        {"touched", [&] { setModified(output, 1'600'000'100); }},
        {"replaced by another file of the same bytes and time",
         [&] {
             const QString other = QDir(folder).filePath(QStringLiteral("other"));
             writeFile(other, "the app's output");
             setModified(other, 1'600'000'000);
             // The rename puts a different file under the same path, with the same 16 bytes and
             // the same modification time. Only what belongs to the file itself, such as its inode
             // or change time, can tell the two apart.
             ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(output).constData()), 0);
         }},
        {"removed", [&] { ASSERT_TRUE(QFile::remove(output)); }},
        {"a link to a recorded file in its place",
         [&] {
             // The link's target is itself recorded and matching, so a check that simply followed
             // the link would answer true. The link standing at the output's path must still not
             // match.
             const QString target = QDir(folder).filePath(QStringLiteral("target.mp4"));
             writeFile(target, "recorded");
             WrittenOutputs::record(target);
             ASSERT_TRUE(QFile::remove(output));
             ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(output).constData()), 0);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        // Clears what the previous round left, so that the write below creates a new file. The
        // result is not checked, because after the "removed" round there is nothing to delete.
        QFile::remove(output);
        writeFile(output, "the app's output");
        setModified(output, 1'600'000'000);
        WrittenOutputs::record(output);
        // Without this the expectation after the change would prove little: a file that did not
        // match beforehand would pass it too.
        ASSERT_TRUE(WrittenOutputs::wasWrittenByApp(output));
        change.apply();
        EXPECT_FALSE(WrittenOutputs::wasWrittenByApp(output));
    }

    // Forgotten: no longer the app's, though nothing changed.
    QFile::remove(output);
    // The last round left a symbolic link here. It had to be removed first, or this write would go
    // through it into target.mp4 and leave the link in place.
    writeFile(output, "again");
    WrittenOutputs::record(output);
    WrittenOutputs::forget(output);
    EXPECT_FALSE(WrittenOutputs::wasWrittenByApp(output));
}

TEST(WrittenOutputs, ADamagedOrMissingRecordIsEmptyAndWrittenAnew) {
    const QString folder = test::makeTempFolder(QStringLiteral("damaged"));
    const QString output = QDir(folder).filePath(QStringLiteral("a copy.mp4"));
    writeFile(output, "output");
    WrittenOutputs::record(output);
    ASSERT_TRUE(WrittenOutputs::wasWrittenByApp(output));

    const QString record = WrittenOutputs::recordFilePath();
    // Four kinds of damage: JSON cut off midway, bytes that are no JSON, valid JSON with an array
    // at the root, and an empty file. The second gives its length, 10, because it begins with a
    // zero byte, at which a plain C string would end.
    for (const QByteArray& damage : {QByteArray("{\"outputs\": [ {\"path\": 12"), QByteArray("\x00\xff garbage", 10),
                                     QByteArray("[1, 2, 3]"), QByteArray()}) {
        writeFile(record, damage);
        // The output has not changed since it was recorded, so this answer depends on the record
        // alone. The damage must read as "nothing recorded", and the next record() must replace it
        // with a usable one.
        EXPECT_FALSE(WrittenOutputs::wasWrittenByApp(output)) << damage.toStdString();
        WrittenOutputs::record(output);
        EXPECT_TRUE(WrittenOutputs::wasWrittenByApp(output)) << damage.toStdString();
    }
    ASSERT_TRUE(QFile::remove(record));
    EXPECT_FALSE(WrittenOutputs::wasWrittenByApp(output));
    WrittenOutputs::record(output);
    EXPECT_TRUE(WrittenOutputs::wasWrittenByApp(output));
}

// Each write keeps only the entries whose file still matches: the record does not grow with
// files long gone.
TEST(WrittenOutputs, EntriesOfFilesThatChangedAreDropped) {
    const QString folder = test::makeTempFolder(QStringLiteral("pruned"));
    const QString gone = QDir(folder).filePath(QStringLiteral("gone copy.mp4"));
    const QString changed = QDir(folder).filePath(QStringLiteral("changed copy.mp4"));
    const QString kept = QDir(folder).filePath(QStringLiteral("kept copy.mp4"));
    for (const QString& path : {gone, changed, kept}) {
        writeFile(path, "output");
        WrittenOutputs::record(path);
    }
    ASSERT_TRUE(QFile::remove(gone));
    // The file grows from 6 bytes to 20, so its entry no longer matches whatever the resolution of
    // the file times.
    writeFile(changed, "the user's new bytes");
    const QString next = QDir(folder).filePath(QStringLiteral("next copy.mp4"));
    writeFile(next, "output");
    // Recording an unrelated file is the write that has to drop the two stale entries.
    WrittenOutputs::record(next);
    // The text itself is searched, since wasWrittenByApp() would answer false for both files even
    // if their entries were still there.
    const QByteArray text = recordText();
    EXPECT_FALSE(text.contains("gone copy.mp4")) << text.toStdString();
    EXPECT_FALSE(text.contains("changed copy.mp4")) << text.toStdString();
    EXPECT_TRUE(WrittenOutputs::wasWrittenByApp(kept));
    EXPECT_TRUE(WrittenOutputs::wasWrittenByApp(next));
}

// Six threads record 15 files each, 90 distinct paths in one shared record. If two writers each
// read the old record and wrote back their own addition, one entry would be lost, and the checks
// after the join would name it.
TEST(WrittenOutputs, ManyThreadsRecordAtOnce) {
    const QString folder = test::makeTempFolder(QStringLiteral("threads"));
    constexpr int kThreads = 6;
    constexpr int kEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The folder
        // is captured by reference, which holds because the threads are joined before it goes out
        // of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const QString path = QDir(folder).filePath(QStringLiteral("%1-%2.mp4").arg(t).arg(i));
                writeFile(path, "output");
                WrittenOutputs::record(path);
                // Mixes reads in among the writes, for i = 0, 3, 6, 9 and 12. The answers are
                // checked only after the join.
                if (i % 3 == 0) WrittenOutputs::wasWrittenByApp(path);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_TRUE(WrittenOutputs::wasWrittenByApp(QDir(folder).filePath(QStringLiteral("%1-%2.mp4").arg(t).arg(i))))
                << t << "-" << i;
        }
    }
    // No work file of the record's own writes is left beside it.
    const QStringList beside = QDir(QFileInfo(WrittenOutputs::recordFilePath()).absolutePath())
                                   .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    // The listing includes hidden files, so a leftover whose name starts with a dot would show as
    // well. The match is exact: any other file in the record's folder fails the test.
    EXPECT_EQ(beside, QStringList{QStringLiteral("written-outputs.json")});
}

}  // namespace kivo
