// test-label: media
#include "Headless/SmokeTestHarness.h"

#include "Platform/Foundation/Task.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// What a run left behind: its status and the non-empty lines of its trace. An empty status equals
// neither 0 nor 1, so it fails either comparison.
struct CaseRun {
    std::optional<int> status;
    QStringList lines;
};

// Runs the harness in a task while the calling thread keeps handling events until the task ends.
// The trace file is read only after that.
CaseRun runWatermarkCase(const SmokeTestHarness::Environment& extra) {
    // The trace gets a temp folder of its own, apart from the folder that holds the inputs and
    // outputs.
    const QString trace = test::makeTempFolder(QStringLiteral("trace")) + QStringLiteral("/trace.log");
    SmokeTestHarness::Environment environment = extra;
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace);
    auto handle = Task::run([environment] { return SmokeTestHarness::run(environment); });
    // A non-fatal check, since the fatal gtest macros can't be used in a function that returns a
    // value. A timeout is recorded and the function goes on to ask for the result.
    EXPECT_TRUE(test::processEventsUntil([&] { return handle.isFinished(); }, std::chrono::seconds(240)));
    QFile file(trace);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    // Skipping empty parts drops the piece after the final newline, so last() is the last line
    // written.
    return {handle.result(), QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)};
}

int indexOf(const QStringList& lines, const QString& prefix, int from = 0) {
    for (int i = from; i < lines.size(); ++i) {
        if (lines[i].startsWith(prefix)) return i;
    }
    return -1;
}

}  // namespace

TEST(SmokeWatermarkCaseTest, FullAndHiddenRunsTraceEveryStep) {
    for (const QString& mode : {QStringLiteral("full"), QStringLiteral("hidden")}) {
        SCOPED_TRACE(mode.toStdString());
        // Each mode gets new copies in a new folder, so the first output is named "a copy.mp4" in
        // both rounds.
        const QString folder = test::makeTempFolder();
        const QString a = test::copyInto(folder, QStringLiteral("a.mp4"), test::fixture(test::Fixture::landscape25));
        const QString b = test::copyInto(folder, QStringLiteral("b.mp4"), test::fixture(test::Fixture::portrait30));
        const CaseRun run = runWatermarkCase({{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), a + QLatin1Char(',') + b},
                                              {QStringLiteral("KIVOVIDEO_SMOKE_LOGO"), test::fixture(test::Fixture::logoPng)},
                                              {QStringLiteral("KIVOVIDEO_SMOKE_MODE"), mode},
                                              {QStringLiteral("KIVOVIDEO_SMOKE_PLACEMENT"), QStringLiteral("Top Left")}});
        // On a failure the whole trace is printed, as the status alone doesn't tell which step
        // went wrong.
        EXPECT_EQ(run.status, 0) << run.lines.join('\n').toStdString();
        // Fatal because the fixed positions 0 to 2 are read next.
        ASSERT_GE(run.lines.size(), 4);
        EXPECT_EQ(run.lines[0], QStringLiteral("smoke module watermark"));
        // An unknown placement word keeps the default.
        EXPECT_EQ(run.lines[1], QStringLiteral("smoke mode ") + (mode == u"full" ? "Full" : "Hidden") +
                                    QStringLiteral(" placement Bottom Right"));
        EXPECT_EQ(run.lines[2], QStringLiteral("smoke case 1/2: a.mp4"));
        const int route = indexOf(run.lines, QStringLiteral("route "));
        const int stage = indexOf(run.lines, QStringLiteral("stage Probing source"));
        const int log = indexOf(run.lines, QStringLiteral("log watermark start: a.mp4"));
        const int progress = indexOf(run.lines, QStringLiteral("progress 0.030"));
        EXPECT_GT(route, 2);
        EXPECT_GT(stage, 2);
        EXPECT_GT(log, 2);
        EXPECT_GT(progress, 2);
        const int output = indexOf(run.lines, QStringLiteral("smoke output="));
        // Fatal because output is used as an index. The search starts at the top, so this is the
        // output line of the first case, a.mp4.
        ASSERT_GT(output, 0);
        EXPECT_EQ(run.lines[output], QStringLiteral("smoke output=") + QDir(folder).filePath(QStringLiteral("a copy.mp4")) +
                                         QStringLiteral(" streams video=1 audio=1"));
        // The output line, the verdict and the start of the next case must be direct neighbours,
        // with no other trace line between them.
        EXPECT_EQ(run.lines[output + 1], QStringLiteral("smoke case ok: a.mp4"));
        EXPECT_EQ(run.lines[output + 2], QStringLiteral("smoke case 2/2: b.mp4"));
        EXPECT_TRUE(run.lines.contains(QStringLiteral("smoke case ok: b.mp4")));
        EXPECT_EQ(run.lines.last(), QStringLiteral("smoke finished"));
    }
}

TEST(SmokeWatermarkCaseTest, SourceWithoutAudioFails) {
    const QString folder = test::makeTempFolder();
    const QString silent = test::copyInto(folder, QStringLiteral("silent.mp4"), test::fixture(test::Fixture::noAudio));
    // This run gives its one file through KIVOVIDEO_SMOKE_INPUT, not the list variable, and sets
    // no mode or placement.
    const CaseRun run = runWatermarkCase({{QStringLiteral("KIVOVIDEO_SMOKE_INPUT"), silent},
                                          {QStringLiteral("KIVOVIDEO_SMOKE_LOGO"), test::fixture(test::Fixture::logoPng)}});
    EXPECT_EQ(run.status, 1);
    const int output = indexOf(run.lines, QStringLiteral("smoke output="));
    // The output line is there even though the case fails: the tracks are counted and traced
    // first, and audio=0 then turns the case into a failure. The run still ends with its finishing
    // line.
    ASSERT_GT(output, 0) << run.lines.join('\n').toStdString();
    EXPECT_TRUE(run.lines[output].endsWith(QStringLiteral(" streams video=1 audio=0")));
    EXPECT_EQ(run.lines[output + 1], QStringLiteral("smoke case failed: silent.mp4 Output is missing video or audio track"));
    EXPECT_EQ(run.lines.last(), QStringLiteral("smoke finished"));
}
