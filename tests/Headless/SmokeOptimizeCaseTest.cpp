// test-label: media
#include "Headless/SmokeTestHarness.h"

#include "Platform/Foundation/Task.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace kivo;
using kivo::test::Fixture;

namespace {

// An empty status means the smoke gate stayed shut, which differs from 0 for a good run and 1 for
// a failed one.
struct CaseRun {
    std::optional<int> status;
    QStringList lines;
};

// Runs the harness through a Task and reads its trace back as lines. The four fixed settings go in
// after `extra`, so they win over the same keys in it. The trace gets a folder of its own, which
// keeps it out of the tests' listings of the input folder.
CaseRun runOptimize(const QStringList& inputs, const SmokeTestHarness::Environment& extra = {}) {
    const QString trace = test::makeTempFolder(QStringLiteral("trace")) + QStringLiteral("/trace.log");
    SmokeTestHarness::Environment environment = extra;
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace);
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE_MODULE"), QStringLiteral("optimize"));
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs.join(QLatin1Char(',')));
    auto handle = Task::run([environment] { return SmokeTestHarness::run(environment); });
    // Events are pumped while waiting, up to 240 seconds. EXPECT is used because ASSERT needs a
    // function that returns void.
    EXPECT_TRUE(test::processEventsUntil([&] { return handle.isFinished(); }, std::chrono::seconds(240)));
    QFile file(trace);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    // Skipping empty parts drops the piece after the final newline, so the last element is the
    // last line written.
    return {handle.result(), QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)};
}

}  // namespace

TEST(SmokeOptimizeCaseTest, OptimizesEachInputAndTracesTheOptimizerLines) {
    const QString folder = test::makeTempFolder(QStringLiteral("optimize"));
    // Copies are used because the optimized files land beside their inputs.
    const QStringList inputs{test::copyInto(folder, QStringLiteral("one.mp4"), test::fixture(Fixture::landscape25)),
                             test::copyInto(folder, QStringLiteral("two.mp4"), test::fixture(Fixture::portrait30))};
    // Neither value is usable: "abc" is no number and "Auto" still has to give mode Smart in the
    // trace.
    const CaseRun run = runOptimize(inputs, {{QStringLiteral("KIVOVIDEO_SMOKE_OPT_MIN_SIZE"), QStringLiteral("abc")},
                                            {QStringLiteral("KIVOVIDEO_SMOKE_OPT_MODE"), QStringLiteral("Auto")}});
    const std::string trace = run.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(run.status, 0) << trace;
    // value() yields an empty string past the end, so a short trace fails the comparison instead
    // of indexing out of range.
    EXPECT_EQ(run.lines.value(0), QStringLiteral("smoke module optimize"));
    EXPECT_EQ(run.lines.value(1), QStringLiteral("smoke optimize mode Smart preset Balanced policy Create Optimized Copy"));
    EXPECT_EQ(run.lines.value(2), QStringLiteral("smoke case 1/2: one.mp4"));
    EXPECT_EQ(run.lines.value(3), QStringLiteral("log optimize start file=one.mp4"));
    // The minimum size stayed at 30 MB: both small clips take the copy fast path.
    EXPECT_TRUE(run.lines.contains(QStringLiteral("progress 1.000"))) << trace;
    const qsizetype firstOk = run.lines.indexOf(QStringLiteral("smoke case ok: one.mp4"));
    const qsizetype second = run.lines.indexOf(QStringLiteral("smoke case 2/2: two.mp4"));
    // indexOf gives -1 for a missing line, and the loop below would then check nothing. Passing
    // here also proves the list is long enough for last().
    ASSERT_GT(firstOk, 3) << trace;
    EXPECT_GT(second, firstOk);
    // Between the start line at index 3 and the ok line, just stage and progress lines may appear.
    for (qsizetype i = 4; i < firstOk; ++i) {
        EXPECT_TRUE(run.lines[i].startsWith(QStringLiteral("log stage ")) || run.lines[i].startsWith(QStringLiteral("progress ")))
            << run.lines[i].toStdString();
    }
    EXPECT_EQ(run.lines.value(run.lines.size() - 2), QStringLiteral("smoke case ok: two.mp4"));
    EXPECT_EQ(run.lines.last(), QStringLiteral("smoke finished"));
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("one.optimized.mp4"))));
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("two.optimized.mp4"))));
}

TEST(SmokeOptimizeCaseTest, AFileThatIsNotAVideoFailsTheCaseAndWritesNothing) {
    const QString folder = test::makeTempFolder(QStringLiteral("not-video"));
    const QString input = test::copyInto(folder, QStringLiteral("notes.mp4"), test::fixture(Fixture::notAVideo));
    // A good video placed second shows that the run stops at the first failure.
    const QString never = test::copyInto(folder, QStringLiteral("later.mp4"), test::fixture(Fixture::landscape25));
    const CaseRun run = runOptimize({input, never}, {{QStringLiteral("KIVOVIDEO_SMOKE_OPT_POLICY"), QStringLiteral("backup")}});
    EXPECT_EQ(run.status, 1);
    // Seven lines leave no room for a "smoke case 2/2" line, and the exact size makes the indexes
    // below valid.
    ASSERT_EQ(run.lines.size(), 7) << run.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(run.lines[1], QStringLiteral("smoke optimize mode Smart preset Balanced policy Move Original to Backup"));
    EXPECT_EQ(run.lines[2], QStringLiteral("smoke case 1/2: notes.mp4"));
    EXPECT_EQ(run.lines[3], QStringLiteral("log optimize start file=notes.mp4"));
    // The engine's failure line: the file, the text and the cause.
    EXPECT_TRUE(run.lines[4].startsWith(QStringLiteral("log failed: ") + input + QStringLiteral(": ")))
        << run.lines[4].toStdString();
    EXPECT_TRUE(run.lines[4].endsWith(u')')) << run.lines[4].toStdString();
    EXPECT_TRUE(run.lines[5].startsWith(QStringLiteral("smoke case failed: notes.mp4 "))) << run.lines[5].toStdString();
    // The prefix "smoke case failed: notes.mp4 " is 29 characters long, so a longer line carries
    // some reason text.
    EXPECT_GT(run.lines[5].size(), 29);
    EXPECT_EQ(run.lines[6], QStringLiteral("smoke finished"));
    // Hidden entries are listed too, so a leftover temporary file would fail this. The original
    // must also still be in place despite the backup policy.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
              (QStringList{QStringLiteral("later.mp4"), QStringLiteral("notes.mp4")}));
}
