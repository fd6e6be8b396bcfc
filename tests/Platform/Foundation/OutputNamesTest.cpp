// Names within one run: no output replaces an input of the run or another of its outputs; and the
// hidden work names beside outputs, their records, and what the next start removes.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/OutputNames.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/WrittenOutputs.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace kivo {
namespace {

using test::writeFile;

// Records go to `folders` while the scope lasts.
struct ScopedRecordFolders {
    explicit ScopedRecordFolders(const QStringList& folders) { FileOps::setWorkRecordFoldersForTesting(folders); }
    ~ScopedRecordFolders() { FileOps::setWorkRecordFoldersForTesting({}); }
};

QStringList recordsIn(const QString& folder) { return QDir(folder).entryList({QStringLiteral("*.record")}, QDir::Files); }

}  // namespace

TEST(OutputNames, UniquePathCases) {
    const QString dir = test::makeTempFolder(QStringLiteral("reserve"));
    test::writeFile(dir + "/clip.mp4");
    test::writeFile(dir + "/a.b.mp4");
    test::writeFile(dir + "/noext");
    test::writeFile(dir + "/noext 2");
    QDir(dir).mkdir(QStringLiteral("folder.mp4"));
    ASSERT_EQ(::symlink("/nonexistent/target.mp4", QFile::encodeName(dir + "/dangling.mp4").constData()), 0);

    struct Case {
        QString preferred;
        QSet<QString> reserved;
        QString expected;
    };
    const Case cases[] = {
        // free and unreserved: unchanged, even in a folder that does not exist
        {dir + "/free.mp4", {}, dir + "/free.mp4"},
        {dir + "/missing/free.mp4", {}, dir + "/missing/free.mp4"},
        // on disk, with the first number reserved
        {dir + "/clip.mp4", {dir + "/clip 2.mp4"}, dir + "/clip 3.mp4"},
        // the reserved entry matches the standardized form of the preferred path
        {dir + "/./other.mp4", {dir + "/other.mp4"}, dir + "/./other 2.mp4"},
        {dir + "/other.mp4", {dir + "/sub/../other.mp4"}, dir + "/other 2.mp4"},
        // only the last extension is split off
        {dir + "/a.b.mp4", {}, dir + "/a.b 2.mp4"},
        // no extension: numbers appended plainly
        {dir + "/noext", {}, dir + "/noext 3"},
        // a folder and a dangling symlink count as taken
        {dir + "/folder.mp4", {}, dir + "/folder 2.mp4"},
        {dir + "/dangling.mp4", {}, dir + "/dangling 2.mp4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OutputNames::uniquePath(c.preferred, c.reserved), c.expected) << c.preferred.toStdString();
    }
    // Pure: asking twice gives the same answer and creates nothing.
    EXPECT_EQ(OutputNames::uniquePath(dir + "/clip.mp4", {}), dir + "/clip 2.mp4");
    EXPECT_EQ(OutputNames::uniquePath(dir + "/clip.mp4", {}), dir + "/clip 2.mp4");
    EXPECT_FALSE(QFile::exists(dir + "/clip 2.mp4"));
}

TEST(OutputNames, UniquePathNeverEqualsAReservedInputEvenWhenItIsMissing) {
    // An input that is (for the moment) absent from disk still cannot become the output when the
    // caller reserves its inputs.
    const QString dir = test::makeTempFolder(QStringLiteral("inputs"));
    const QString input = dir + "/clip.mp4";
    EXPECT_EQ(OutputNames::uniquePath(input, {input}), dir + "/clip 2.mp4");
}

TEST(OutputNames, ARunsOutputTakesTheNextFreeNameWhenItsOwnIsTaken) {
    const QString folder = test::makeTempFolder(QStringLiteral("names"));
    const QString a = QDir(folder).filePath(QStringLiteral("a.mp4"));
    const QString aCopy = QDir(folder).filePath(QStringLiteral("a copy.mp4"));
    const QString aAvi = QDir(folder).filePath(QStringLiteral("a.avi"));
    const QString b = QDir(folder).filePath(QStringLiteral("b.mp4"));
    for (const QString& path : {a, aCopy, aAvi, b}) writeFile(path, "video");
    writeFile(QDir(folder).filePath(QStringLiteral("a copy 3.mp4")), "the user's");
    writeFile(QDir(folder).filePath(QStringLiteral("b copy.mp4")), "an earlier run's");
    WrittenOutputs::record(QDir(folder).filePath(QStringLiteral("b copy.mp4")));

    OutputNames::Reservation run;
    run.addInputs({a, aCopy, aAvi, b});
    struct Case {
        QString input;
        QString planned;
        QString expected;
    };
    const Case cases[] = {
        // The user's "a copy.mp4" is an input of the run.
        {a, aCopy, QDir(folder).filePath(QStringLiteral("a copy 2.mp4"))},
        // A retry of the same file gets the same name again.
        {a, aCopy, QDir(folder).filePath(QStringLiteral("a copy 2.mp4"))},
        {aCopy, QDir(folder).filePath(QStringLiteral("a copy copy.mp4")), QDir(folder).filePath(QStringLiteral("a copy copy.mp4"))},
        // Taken by the input "a copy.mp4" and by a.mp4's output; "a copy 3.mp4" is on disk.
        {aAvi, aCopy, QDir(folder).filePath(QStringLiteral("a copy 4.mp4"))},
        // A file of an earlier run that is no input of this one: replaced, as a rerun does.
        {b, QDir(folder).filePath(QStringLiteral("b copy.mp4")), QDir(folder).filePath(QStringLiteral("b copy.mp4"))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run.claim(c.input, c.planned), c.expected) << QFileInfo(c.input).fileName().toStdString();
    }
}

TEST(OutputNames, EnginesSeeTheRunBoundToTheirTaskAndItsNewThreads) {
    const QString folder = test::makeTempFolder(QStringLiteral("bound"));
    const QString a = QDir(folder).filePath(QStringLiteral("a.mp4"));
    const QString aCopy = QDir(folder).filePath(QStringLiteral("a copy.mp4"));
    QStringList log;
    RunEvents events;
    events.log = [&log](const QString& line) { log << line; };

    // Outside any run: the planned name.
    EXPECT_EQ(OutputNames::claim(a, aCopy, events), aCopy);
    EXPECT_TRUE(log.isEmpty());

    OutputNames::Run run;
    run.addInputs({a, aCopy});
    const auto work = run.bind([&](const RunEvents& e) {
        QString fromThread;
        Task::spawnThread([&] { fromThread = OutputNames::claim(a, aCopy, e); }).join();
        return fromThread;
    });
    EXPECT_EQ(work(events), QDir(folder).filePath(QStringLiteral("a copy 2.mp4")));
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log.front(), QStringLiteral("output \u201ca copy.mp4\u201d is an input or another output of this run: "
                                          "writing \u201ca copy 2.mp4\u201d"));

    // Once the run ended, the next one starts afresh.
    run.end();
    EXPECT_EQ(run.bind([&](const RunEvents& e) { return OutputNames::claim(QDir(folder).filePath("b.mp4"), aCopy, e); })(events),
              aCopy);
}

// A file under the planned name that the app did not write (the user's own "clip copy.mp4")
// keeps its place, in a run or outside one; the app's own earlier output is replaced, until the
// user changes it.
TEST(OutputNames, AFileTheAppDidNotWriteKeepsItsPlace) {
    const QString folder = test::makeTempFolder(QStringLiteral("users"));
    const QString input = QDir(folder).filePath(QStringLiteral("clip.mp4"));
    const QString planned = QDir(folder).filePath(QStringLiteral("clip copy.mp4"));
    const QString second = QDir(folder).filePath(QStringLiteral("clip copy 2.mp4"));
    writeFile(input, "video");
    writeFile(planned, "the user's");
    QStringList log;
    RunEvents events;
    events.log = [&log](const QString& line) { log << line; };

    EXPECT_EQ(OutputNames::claim(input, planned, events), second);
    EXPECT_EQ(log, QStringList{QStringLiteral("\u201cclip copy.mp4\u201d was not written by this app: keeping it and "
                                              "writing \u201cclip copy 2.mp4\u201d")});
    // The app wrote "clip copy 2.mp4": a rerun replaces it, outside a run and in one.
    writeFile(second, "the app's output");
    WrittenOutputs::record(second);
    EXPECT_EQ(OutputNames::claim(input, planned, events), second);
    OutputNames::Run run;
    run.addInputs({input});
    EXPECT_EQ(run.bind([&](const RunEvents& e) { return OutputNames::claim(input, planned, e); })(events), second);
    // The user changed it: it is theirs now.
    writeFile(second, "the user's edit of it");
    EXPECT_EQ(OutputNames::claim(input, planned, events), QDir(folder).filePath(QStringLiteral("clip copy 3.mp4")));
    // Once the user's own file is gone, the planned name is free again.
    ASSERT_TRUE(QFile::remove(planned));
    log.clear();
    EXPECT_EQ(OutputNames::claim(input, planned, events), planned);
    EXPECT_TRUE(log.isEmpty());
}

// Within one run: a retry of a file keeps the name it got; the same file given again after its
// work completed is a new request and takes the next free name; so does another input.
TEST(OutputNames, AFileGivenAgainAfterItCompletedTakesTheNextName) {
    const QString folder = test::makeTempFolder(QStringLiteral("again"));
    const auto path = [&](const char* name) { return QDir(folder).filePath(QLatin1String(name)); };
    OutputNames::Reservation run;
    run.addInputs({path("a.mp4"), path("b.mp4")});
    EXPECT_EQ(run.claim(path("a.mp4"), path("a copy.mp4")), path("a copy.mp4"));
    EXPECT_EQ(run.claim(path("a.mp4"), path("a copy.mp4")), path("a copy.mp4")) << "a retry";
    writeFile(path("a copy.mp4"), "the app's output");
    WrittenOutputs::record(path("a copy.mp4"));
    run.complete(path("a.mp4"), path("a copy.mp4"));
    EXPECT_EQ(run.claim(path("a.mp4"), path("a copy.mp4")), path("a copy 2.mp4")) << "given again";
    EXPECT_EQ(run.claim(path("a.mp4"), path("a copy.mp4")), path("a copy 2.mp4")) << "its retry";
    EXPECT_EQ(run.claim(path("b.mp4"), path("a copy.mp4")), path("a copy 3.mp4"));
    // A later run replaces the app's own outputs again.
    OutputNames::Reservation later;
    EXPECT_EQ(later.claim(path("a.mp4"), path("a copy.mp4")), path("a copy.mp4"));
}

// Work names stay within the 255-byte limit whenever the output name fits; an output name that
// does not fit fails with that reason.
TEST(OutputNames, WorkNamesFitWheneverTheOutputNameFits) {
    const QString folder = test::makeTempFolder(QStringLiteral("work-names"));
    for (const int bytes : {20, 205, 234, 250, 255}) {
        const QString name = QString((bytes - 4) / 2, QChar(0x0436)) + (bytes % 2 ? QStringLiteral("x.mp4") : QStringLiteral(".mp4"));
        ASSERT_EQ(QFile::encodeName(name).size(), bytes);
        const QString work = FileOps::workPathFor(QDir(folder).filePath(name), QStringLiteral("partial"), QStringLiteral("mp4"));
        const QString workName = QFileInfo(work).fileName();
        EXPECT_TRUE(workName.startsWith(u'.')) << workName.toStdString();
        EXPECT_TRUE(workName.endsWith(QLatin1String(".partial.mp4"))) << workName.toStdString();
        EXPECT_LE(QFile::encodeName(workName).size(), FileOps::kMaxFileNameBytes) << bytes;
        EXPECT_EQ(QFileInfo(work).absolutePath(), folder);
        FileOps::PartialOutput output(QDir(folder).filePath(name));
        writeFile(output.path(), "data");
        EXPECT_TRUE(QFileInfo::exists(output.path())) << bytes;
    }
    const QString tooLong = QDir(folder).filePath(QString(128, QChar(0x0436)) + QStringLiteral(".mp4"));
    try {
        FileOps::PartialOutput output(tooLong);
        ADD_FAILURE() << "a 260-byte output name was taken";
    } catch (const PlatformError& error) {
        EXPECT_TRUE(error.message().contains(QLatin1String("File name too long"))) << error.message().toStdString();
    }
}

// The cache folder cannot be written (here: a file holds its place): records go to the next
// folder; when none takes them, the error names the folder and the cause.
TEST(OutputNames, WorkRecordsFallBackToAWritableFolder) {
    const QString base = test::makeTempFolder(QStringLiteral("records"));
    const QString blocked = QDir(base).filePath(QStringLiteral("cache"));
    writeFile(blocked, "a file where the cache folder would be");
    const QString unwritable = blocked + QStringLiteral("/kivo-video/partial-outputs");
    const QString fallback = QDir(base).filePath(QStringLiteral("runtime/kivo-video/partial-outputs"));
    const QString output = QDir(base).filePath(QStringLiteral("clip copy.mp4"));
    {
        const ScopedRecordFolders folders({unwritable, fallback});
        FileOps::PartialOutput work(output);
        EXPECT_EQ(recordsIn(fallback).size(), 1);
    }
    EXPECT_TRUE(recordsIn(fallback).isEmpty()) << "the record outlived its work file";

    const ScopedRecordFolders folders({unwritable});
    try {
        FileOps::PartialOutput work(output);
        ADD_FAILURE() << "recorded in a folder that cannot be made";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Could not record the work file in \u201c%1\u201d: Not a directory").arg(unwritable));
    }
}

// A killed run's work files and work folders (recorded, hidden) are removed at the next start;
// a live run's, and anything with a visible name, stay.
TEST(OutputNames, StaleWorkFilesAndFoldersAreRemovedAtTheNextStart) {
    const QString base = test::makeTempFolder(QStringLiteral("stale"));
    const QString records = QDir(base).filePath(QStringLiteral("records"));
    const ScopedRecordFolders folders({records});
    FileOps::WorkFolder live(QDir(base).filePath(QStringLiteral("clip_intro.mp4")), QStringLiteral("segments"));
    writeFile(live.filePath(QStringLiteral("intro.mp4")), "piece");
    EXPECT_TRUE(QFileInfo(live.path()).fileName().startsWith(u'.'));

    // Records of a gone process (this process's id with another start time).
    const QString deadFile = QDir(base).filePath(QStringLiteral(".clip copy.mp4.X.partial.mp4"));
    const QString deadFolder = QDir(base).filePath(QStringLiteral(".clip_intro.mp4.Y.segments"));
    const QString visible = QDir(base).filePath(QStringLiteral("clip copy.mp4"));
    writeFile(deadFile, "partial");
    ASSERT_TRUE(QDir().mkpath(deadFolder));
    writeFile(QDir(deadFolder).filePath(QStringLiteral("middle.mp4")), "piece");
    writeFile(visible, "the user's");
    const QByteArray gone = QByteArray::number(::getpid()) + " 1\n";
    writeFile(QDir(records).filePath(QStringLiteral("a.record")), gone + QFile::encodeName(deadFile));
    writeFile(QDir(records).filePath(QStringLiteral("b.record")), gone + QFile::encodeName(deadFolder) + '/');
    writeFile(QDir(records).filePath(QStringLiteral("c.record")), gone + QFile::encodeName(visible));

    EXPECT_EQ(FileOps::removeStalePartialOutputs(), 2);
    EXPECT_FALSE(QFileInfo::exists(deadFile));
    EXPECT_FALSE(QFileInfo::exists(deadFolder));
    EXPECT_TRUE(QFileInfo::exists(visible));
    EXPECT_TRUE(QFileInfo::exists(live.filePath(QStringLiteral("intro.mp4"))));
    EXPECT_EQ(recordsIn(records).size(), 1);  // the live folder's
}

}  // namespace kivo
