/*
 * Runs the harness's joinqueue case under different queue settings and checks the exit status with
 * either the exact trace or the folder left behind. Each run goes through runCase, which starts
 * the harness as a task, processes events on the test thread until the task ends, and then reads
 * the trace file. One test compares summaries for plain, cancelled, shut-down and oddly counted
 * queues; the other points TMPDIR at an empty folder and expects it to be empty after each run.
 */
#include "Headless/SmokeTestHarness.h"

#include "Platform/Foundation/Task.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// Runs the harness off the GUI thread (as the app does) while this thread serves the queue.
std::pair<std::optional<int>, QStringList> runCase(const SmokeTestHarness::Environment& extra,
                                                   const QString& traceFolder = test::makeTempFolder()) {
    const QString trace = traceFolder + QStringLiteral("/trace.log");
    SmokeTestHarness::Environment environment = extra;
    // These keys go in after the copy of extra, so they replace any entry of the same name a
    // caller passed.
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace);
    environment.insert(QStringLiteral("KIVOVIDEO_SMOKE_MODULE"), QStringLiteral("joinqueue"));
    auto handle = Task::run([environment] { return SmokeTestHarness::run(environment); });
    // Waiting by processing events matters: a plain blocking wait would leave the queue unserved
    // and the case could not end. The trace is read after this, when the run has written its last
    // line.
    EXPECT_TRUE(test::processEventsUntil([&] { return handle.isFinished(); }));
    QFile file(trace);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    // The file ends in a newline; dropping empty parts lets callers compare the list exactly.
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return {handle.result(), lines};
}

}  // namespace

TEST(SmokeJoinQueueCaseTest, ScenariosGiveTheirSummaries) {
    struct Case {
        SmokeTestHarness::Environment environment;
        QString summary;
    };
    // In every case terminal equals count: each job ends as done, failed or cancelled. Shutdown
    // beats cancel, giving ten cancelled and no failure. A count of -4 is raised to 1, while "ten"
    // is no number and falls back to 10. Cancel takes effect for "1" but not for "true", hence
    // cancelled=0 in the last case.
    const std::vector<Case> cases = {
        {{}, QStringLiteral("joinqueue count=10 terminal=10 failures=1 cancelled=0 maxConcurrent=1 naming=ok")},
        {{{QStringLiteral("KIVOVIDEO_SMOKE_QUEUE_CANCEL"), QStringLiteral("1")}},
         QStringLiteral("joinqueue count=10 terminal=10 failures=1 cancelled=1 maxConcurrent=1 naming=ok")},
        {{{QStringLiteral("KIVOVIDEO_SMOKE_QUEUE_SHUTDOWN"), QStringLiteral("1")},
          {QStringLiteral("KIVOVIDEO_SMOKE_QUEUE_CANCEL"), QStringLiteral("1")}},
         QStringLiteral("joinqueue count=10 terminal=10 failures=0 cancelled=10 maxConcurrent=1 naming=ok")},
        {{{QStringLiteral("KIVOVIDEO_SMOKE_QUEUE_COUNT"), QStringLiteral("-4")}},
         QStringLiteral("joinqueue count=1 terminal=1 failures=0 cancelled=0 maxConcurrent=1 naming=ok")},
        {{{QStringLiteral("KIVOVIDEO_SMOKE_QUEUE_COUNT"), QStringLiteral("ten")},
          {QStringLiteral("KIVOVIDEO_SMOKE_QUEUE_CANCEL"), QStringLiteral("true")}},
         QStringLiteral("joinqueue count=10 terminal=10 failures=1 cancelled=0 maxConcurrent=1 naming=ok")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary.toStdString());
        const auto [status, lines] = runCase(c.environment);
        EXPECT_EQ(lines, (QStringList{QStringLiteral("smoke module joinqueue"), c.summary,
                                      QStringLiteral("smoke case ok: joinqueue"), QStringLiteral("smoke finished")}));
        EXPECT_EQ(status, 0);
    }
}

TEST(SmokeJoinQueueCaseTest, LeavesNothingInTheTemporaryFolder) {
    const QString traceFolder = test::makeTempFolder(QStringLiteral("trace"));
    const QString temp = test::makeTempFolder(QStringLiteral("apptmp"));
    // The trace folder is made before TMPDIR changes and is passed in, so trace.log cannot turn up
    // in the listing below.
    const test::ScopedEnv tmp("TMPDIR", QFile::encodeName(temp).constData());
    // The value "1" means a queue of one job for the first flag and a shutdown of the default
    // queue for the second.
    for (const char* flag : {"KIVOVIDEO_SMOKE_QUEUE_COUNT", "KIVOVIDEO_SMOKE_QUEUE_SHUTDOWN"}) {
        SCOPED_TRACE(flag);
        const auto [status, lines] = runCase({{QString::fromLatin1(flag), QStringLiteral("1")}}, traceFolder);
        EXPECT_EQ(status, 0) << lines.join(QLatin1Char('\n')).toStdString();
        // Hidden and System widen the listing to dot files, sockets and broken links, which a
        // plain listing would pass over.
        EXPECT_EQ(QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList{});
    }
}
