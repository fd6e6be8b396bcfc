// test-label: media
// Every engine, as one run over several files or with an earlier file where its output goes:
// within a run no output replaces an input of the run or another output of it (it takes the next
// free name), and a file the app never wrote keeps its place; a run that fails (here: cancelled
// halfway) leaves an earlier file under its output name as it was; names near the file-system
// limit work whenever the output name itself fits.
// Every file that was in the folder is byte-identical afterwards unless the run replaced it on
// purpose, and every run the test expects to succeed reports success.

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/OutputNames.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/WrittenOutputs.h"
#include "support/EngineCases.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>

using namespace kivo;

namespace {

// The output name an engine gives "<base>.mp4" (the join numbers past its input: no collision).
std::optional<QString> plannedName(const test::EngineCase& engine, const QString& base) {
    if (engine.name == u"Join") return std::nullopt;
    if (engine.name.startsWith(u"Intro/Outro")) return base + QStringLiteral("_intro.mp4");
    return base + (engine.output == test::EngineOutput::sheet ? QStringLiteral(" copy.jpg") : QStringLiteral(" copy.mp4"));
}

QString clipA() { return test::clip({.width = 320, .height = 180, .seconds = 1}); }

QString clipB() {
    test::ClipSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.seconds = 1;
    spec.frameRate = QStringLiteral("30");
    return test::clip(spec);
}

QMap<QString, QByteArray> snapshot(const QString& folder) {
    QMap<QString, QByteArray> files;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        files.insert(name, test::fileChecksum(QDir(folder).filePath(name)));
    }
    return files;
}

// Every file of `before` is still there with the same bytes, except those named in `replaced`.
void expectUnchanged(const QMap<QString, QByteArray>& before, const QString& folder, const QStringList& replaced = {}) {
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (replaced.contains(it.key())) continue;
        const QString path = QDir(folder).filePath(it.key());
        ASSERT_TRUE(QFileInfo::exists(path)) << it.key().toStdString() << " is gone";
        EXPECT_EQ(test::fileChecksum(path), it.value()) << it.key().toStdString() << " was changed";
    }
}

QStringList hiddenEntries(const QString& folder) {
    QStringList hidden;
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (name.startsWith(u'.')) hidden << name;
    }
    return hidden;
}

test::EngineSetup setupWithLogo() {
    test::EngineSetup setup;
    setup.logo = test::solidLogo({60, 30}, QColor(255, 0, 255));
    return setup;
}

}  // namespace

// "a.mp4", the user's own "a copy.mp4" (what a.mp4's output would be called) and "a.avi" (whose
// output would be called as a.mp4's), as one run: three distinct new files, the inputs untouched.
TEST(OutputsKeepUsersFilesTest, OneRunNeverReplacesItsInputsOrItsOwnOutputs) {
    const QString first = clipA();
    const QString second = clipB();
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    for (const test::EngineCase& engine : test::engineCases(setupWithLogo())) {
        SCOPED_TRACE(engine.name.toStdString());
        const QString folder = test::makeTempFolder(QStringLiteral("one-run"));
        QStringList inputs{test::copyInto(folder, QStringLiteral("a.mp4"), first)};
        const std::optional<QString> collision = plannedName(engine, QStringLiteral("a"));
        if (collision && collision->endsWith(QLatin1String(".mp4"))) inputs << test::copyInto(folder, *collision, second);
        inputs << test::copyInto(folder, QStringLiteral("a.avi"), first);
        const QMap<QString, QByteArray> before = snapshot(folder);

        auto run = std::make_shared<OutputNames::Reservation>();
        run->addInputs(inputs);
        const OutputNames::Binding binding(run);
        QStringList outputs;
        test::EngineLog log;
        for (const QString& input : inputs) {
            try {
                outputs << FileOps::standardizedPath(engine.run(input, log.events()));
            } catch (const std::exception& error) {
                ADD_FAILURE() << QFileInfo(input).fileName().toStdString() << ": " << describe(error).toStdString()
                              << "\n" << log.tail().toStdString();
            }
            // Each input is as it was when its turn comes (and afterwards).
            expectUnchanged(before, folder);
        }
        ASSERT_EQ(outputs.size(), inputs.size());
        EXPECT_EQ(QSet<QString>(outputs.begin(), outputs.end()).size(), outputs.size()) << outputs.join(u',').toStdString();
        for (const QString& output : outputs) {
            EXPECT_FALSE(before.contains(QFileInfo(output).fileName())) << output.toStdString();
            EXPECT_GT(QFileInfo(output).size(), 0) << output.toStdString();
        }
        if (collision) {
            EXPECT_TRUE(log.lines().join(u'\n').contains(QStringLiteral("is an input or another output of this run")))
                << log.tail().toStdString();
        }
        EXPECT_TRUE(hiddenEntries(folder).isEmpty()) << hiddenEntries(folder).join(u',').toStdString();
    }
}

// The user's own "<name> copy.mp4" (or sheet, or the join's "<name> 2.mp4") beside the input, a
// file the app never wrote: every engine leaves it byte for byte and writes "<name> copy 2.*"
// instead, saying so; a rerun replaces that own output rather than taking a third name. The
// input is private (mode 600): so is every output.
TEST(OutputsKeepUsersFilesTest, TheUsersOwnFileUnderTheOutputNameKeepsItsPlace) {
    const QString source = clipA();
    ASSERT_FALSE(source.isEmpty());
    for (const test::EngineCase& engine : test::engineCases(setupWithLogo())) {
        SCOPED_TRACE(engine.name.toStdString());
        const QString folder = test::makeTempFolder(QStringLiteral("users-copy"));
        const QString input = test::copyInto(folder, QStringLiteral("clip.mp4"), source);
        ASSERT_TRUE(QFile::setPermissions(input, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        // The join numbers its output past its first clip ("clip 2.mp4"): the user's file is there.
        const bool join = engine.name == u"Join";
        const QString usersName = plannedName(engine, QStringLiteral("clip")).value_or(QStringLiteral("clip 2.mp4"));
        const QString usersFile = QDir(folder).filePath(usersName);
        test::writeFile(usersFile, "the user's own file, never written by the app");
        const QMap<QString, QByteArray> before = snapshot(folder);
        const QFileInfo named(usersFile);
        const QString expected = QDir(folder).filePath(
            join ? QStringLiteral("clip 3.mp4") : named.completeBaseName() + QStringLiteral(" 2.") + named.suffix());

        // Run twice; the second run (not for the join, which never replaces a file) replaces
        // the first one's output.
        const int runs = join || engine.name.endsWith(u" ffmpeg") ? 1 : 2;
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(run == 0 ? "first run" : "rerun");
            test::EngineLog log;
            const std::optional<QString> written =
                log.run([&](const RunEvents& events) { return engine.run(input, events); });
            if (!written) continue;
            const QString output = *written;
            EXPECT_EQ(FileOps::standardizedPath(output), FileOps::standardizedPath(expected)) << log.tail().toStdString();
            EXPECT_GT(QFileInfo(output).size(), 0);
            if (run == 0 && !join) {
                EXPECT_TRUE(log.lines().join(u'\n').contains(QStringLiteral("was not written by this app")))
                    << log.tail().toStdString();
            }
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(output).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "mode " << std::oct << (st.st_mode & 0777);
            expectUnchanged(before, folder);
            QStringList expectedEntries = before.keys();
            expectedEntries << QFileInfo(expected).fileName();
            expectedEntries.sort();
            EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                      expectedEntries);
        }
    }
}

// An earlier "<name> copy.mp4" (or sheet) stays as it was when the run that would replace it
// stops halfway; a run that completes replaces it (a rerun replaces its own earlier output).
TEST(OutputsKeepUsersFilesTest, AFailedRunLeavesTheEarlierOutputAsItWas) {
    const QString source = clipA();
    ASSERT_FALSE(source.isEmpty());
    int stopped = 0;
    for (const test::EngineCase& engine : test::engineCases(setupWithLogo())) {
        SCOPED_TRACE(engine.name.toStdString());
        const std::optional<QString> earlierName = plannedName(engine, QStringLiteral("clip"));
        if (!earlierName) continue;
        const QString folder = test::makeTempFolder(QStringLiteral("earlier"));
        const QString input = test::copyInto(folder, QStringLiteral("clip.mp4"), source);
        const QString earlier = QDir(folder).filePath(*earlierName);
        test::writeFile(earlier, "the output of an earlier run");
        WrittenOutputs::record(earlier);
        const QMap<QString, QByteArray> before = snapshot(folder);

        // Stopped at its first progress value.
        std::atomic<bool> completed{false};
        TaskHandle<void> task = Task::run("stopped-run", nullptr, [&] {
            RunEvents events;
            events.progress = [flag = Task::currentCancellation()](double) { flag->cancel(); };
            try {
                engine.run(input, events);
                completed = true;
            } catch (const std::exception&) {
            }
        });
        task.wait();
        if (completed) {
            // Too quick to stop: the earlier output was replaced on purpose.
            expectUnchanged(before, folder, {*earlierName});
        } else {
            ++stopped;
            expectUnchanged(before, folder);
            EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), before.size());
        }
    }
    EXPECT_GT(stopped, 5) << "too few runs were stopped halfway to show anything";
}

// Names of 234 and 250 bytes (Cyrillic, two bytes a letter): every engine whose output name fits
// in 255 bytes writes it; one whose output name does not fit fails with that reason.
TEST(OutputsKeepUsersFilesTest, LongNamesWorkWheneverTheOutputNameFits) {
    const QString source = clipA();
    ASSERT_FALSE(source.isEmpty());
    for (const int bytes : {234, 250}) {
        const QString name = QString((bytes - 4) / 2, QChar(0x0436)) + QStringLiteral(".mp4");
        ASSERT_EQ(QFile::encodeName(name).size(), bytes);
        for (const test::EngineCase& engine : test::engineCases(setupWithLogo())) {
            SCOPED_TRACE(engine.name.toStdString() + ", " + std::to_string(bytes) + " bytes");
            const QString folder = test::makeTempFolder(QStringLiteral("long"));
            const QString input = test::copyInto(folder, name, source);
            const QMap<QString, QByteArray> before = snapshot(folder);
            const std::optional<QString> planned = plannedName(engine, QFileInfo(name).completeBaseName());
            const bool fits = !planned || QFile::encodeName(*planned).size() <= FileOps::kMaxFileNameBytes;
            test::EngineLog log;
            try {
                const QString output = engine.run(input, log.events());
                EXPECT_TRUE(fits) << "wrote " << output.toStdString();
                EXPECT_GT(QFileInfo(output).size(), 0);
            } catch (const std::exception& error) {
                EXPECT_FALSE(fits) << describe(error).toStdString() << "\n" << log.tail().toStdString();
                EXPECT_TRUE((describe(error) + describeDetail(error)).contains(QLatin1String("too long")))
                    << describe(error).toStdString() << " / " << describeDetail(error).toStdString();
            }
            expectUnchanged(before, folder);
            EXPECT_TRUE(hiddenEntries(folder).isEmpty()) << hiddenEntries(folder).join(u',').toStdString();
        }
    }
}

// The cache folder cannot be written (a file holds its place, as a read-only home would refuse
// it): every engine still runs, its work file recorded in the next place that takes the record.
TEST(OutputsKeepUsersFilesTest, EnginesRunWhenTheCacheFolderCannotBeWritten) {
    const QString source = clipA();
    ASSERT_FALSE(source.isEmpty());
    const QString blocked = test::makeTempFolder(QStringLiteral("cache")) + QStringLiteral("/not-a-folder");
    test::writeFile(blocked, "a file where the cache folder would be");
    const QByteArray ownCache = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(blocked));
    const QStringList recordFolders = FileOps::workRecordFolders();
    for (const test::EngineCase& engine : test::engineCases(setupWithLogo())) {
        SCOPED_TRACE(engine.name.toStdString());
        const QString folder = test::makeTempFolder(QStringLiteral("cacheless"));
        const QString input = test::copyInto(folder, QStringLiteral("clip.mp4"), source);
        test::EngineLog log;
        try {
            EXPECT_GT(QFileInfo(engine.run(input, log.events())).size(), 0);
        } catch (const std::exception& error) {
            ADD_FAILURE() << describe(error).toStdString() << "\n" << log.tail().toStdString();
        }
        EXPECT_TRUE(hiddenEntries(folder).isEmpty()) << hiddenEntries(folder).join(u',').toStdString();
    }
    for (const QString& records : recordFolders) {
        EXPECT_TRUE(QDir(records).entryList({QStringLiteral("*.record")}, QDir::Files).isEmpty()) << records.toStdString();
    }
    qputenv("XDG_CACHE_HOME", ownCache);
}
