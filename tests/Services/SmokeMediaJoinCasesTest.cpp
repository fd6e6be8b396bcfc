// test-label: media
#include "Services/SmokeTestHarness.h"

#include "Platform/Foundation/Task.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// What one harness run leaves behind: its status and the lines of its trace. An empty status
// equals neither 0 nor 1, so a run that gave none fails either comparison below.
struct CaseRun {
    std::optional<int> status;
    QStringList lines;
};

// Runs one smoke case inside the test process. The settings go in as an environment map rather
// than through the real process environment, and a trace file in a new temporary folder keeps the
// lines of one run apart from those of another.
CaseRun runCase(const QString& module, const SmokeTestHarness::Environment& extra) {
    const QString trace = test::makeTempFolder(QStringLiteral("trace")) + QStringLiteral("/trace.log");
    SmokeTestHarness::Environment environment = extra;
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace);
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE_MODULE"), module);
    auto handle = Task::run([environment] { return SmokeTestHarness::run(environment); });
    // Events of this thread go on being handled while the task runs. A wait beyond 240 seconds is
    // recorded as a failure but does not leave the function, which goes on to ask for the result.
    EXPECT_TRUE(test::processEventsUntil([&] { return handle.isFinished(); }, std::chrono::seconds(240)));
    QFile file(trace);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    // Skipping empty parts drops the one that would follow the last line break, so each entry is a
    // line with text.
    return {handle.result(), QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)};
}

// Two copies of a fixture in a fresh folder (the join writes next to its first input).
QStringList copiedInputs(const QString& folder) {
    const QString source = test::fixture(test::Fixture::landscape25);
    QStringList inputs;
    for (const QString& name : {QStringLiteral("a.mp4"), QStringLiteral("b.mp4")}) {
        const QString path = QDir(folder).filePath(name);
        // QFile::copy does not overwrite, so the folder must not yet hold files of these names.
        EXPECT_TRUE(QFile::copy(source, path));
        inputs << path;
    }
    return inputs;
}

[[maybe_unused]] QByteArray digest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Gives the first match, or a null string of size 0 when there is none; the caller tests the size.
QString lineStartingWith(const QStringList& lines, const QString& prefix) {
    for (const QString& line : lines) {
        if (line.startsWith(prefix)) return line;
    }
    return {};
}

[[maybe_unused]] QJsonObject firstVideoStream(const QString& path) {
    const QJsonObject probe = QJsonDocument::fromJson(test::ffprobeJson(path)).object();
    for (const auto& stream : probe[QStringLiteral("streams")].toArray()) {
        if (stream.toObject()[QStringLiteral("codec_type")] == QStringLiteral("video")) return stream.toObject();
    }
    return {};
}

[[maybe_unused]] double formatDuration(const QString& path) {
    const QJsonObject probe = QJsonDocument::fromJson(test::ffprobeJson(path)).object();
    return probe[QStringLiteral("format")].toObject()[QStringLiteral("duration")].toString().toDouble();
}

}  // namespace

TEST(SmokeMediaJoinCasesTest, NativeJoinCaseWritesItsOutput) {
    const QString folder = test::makeTempFolder(QStringLiteral("native"));
    const QStringList inputs = copiedInputs(folder);
    const QString output = QDir(folder).filePath(QStringLiteral("native out.mp4"));
    // The module name is given in mixed case here and in lower case in the second run, while the
    // trace is expected in lower case. The output name holds a space, so the path has to come
    // through whole.
    const CaseRun run = runCase(QStringLiteral("NativeJoin"), {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs.join(QLatin1Char(','))},
                                                           {QStringLiteral("KIVOVIDEO_SMOKE_NATIVE_OUTPUT"), output}});
    EXPECT_EQ(run.status, 0) << run.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(run.lines.first(), QStringLiteral("smoke module nativejoin"));
    // The space after video=1 closes the number, so a count such as 10 would not match; whatever
    // follows on the line is left open.
    EXPECT_TRUE(lineStartingWith(run.lines, QStringLiteral("smoke nativejoin output=") + output + QStringLiteral(" video=1 ")).size() > 0);
    EXPECT_TRUE(run.lines.contains(QStringLiteral("smoke case ok: nativejoin")));

    // A folder at the output path is left alone and the case fails.
    const QString folderOutput = QDir(folder).filePath(QStringLiteral("taken.mp4"));
    // The output path becomes a folder with something in it. If the inner folder is still there
    // afterwards, the join neither replaced nor emptied what it found.
    ASSERT_TRUE(QDir().mkpath(folderOutput + QStringLiteral("/inside")));
    const CaseRun refused = runCase(QStringLiteral("nativejoin"), {{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs.join(QLatin1Char(','))},
                                                               {QStringLiteral("KIVOVIDEO_SMOKE_NATIVE_OUTPUT"), folderOutput}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(QFileInfo(folderOutput + QStringLiteral("/inside")).isDir());
}
