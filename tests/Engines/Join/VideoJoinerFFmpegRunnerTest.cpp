/*
 * Runs the ffmpeg runner against small shell scripts that stand in for ffmpeg, so each test
 * decides exactly what the child prints, how it exits and how it reacts to signals. A script is
 * written to a temporary folder and started through runFFmpeg, while a recorder collects the
 * progress reports and files on disk (a pid, a marker, the output) show what the child did. Tests
 * that must act during a run start it as a Task, wait for a sign that the child is up, and only
 * then release or cancel it. Cancellation is tried both through the join token bound to the task
 * and through the task itself.
 */
#include "Engines/Join/VideoJoinerFFmpegRunner.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Task.h"
#include "support/MediaFixtures.h"
#include "support/OutputGate.h"
#include "support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

// Collects progress reports under a lock, because a test may read them while the runner is still
// reporting. The callback captures this, so the recorder must outlive the run.
struct Recorder {
    std::mutex mutex;
    std::vector<double> values;
    VideoJoiner::ProgressCallback callback() {
        return [this](double value) {
            std::lock_guard lock(mutex);
            values.push_back(value);
        };
    }
    std::vector<double> snapshot() {
        std::lock_guard lock(mutex);
        return values;
    }
};

// The body is shell script text, and the returned path is the executable itself rather than its
// folder.
QString fakeFFmpeg(const QString& body) {
    return test::makeFakeToolFolder(QStringLiteral("ffmpeg"), body) + QStringLiteral("/ffmpeg");
}

// The output path must come last: the runner returns the last argument as its result, and the
// scripts find their output with "${@: -1}".
QStringList argumentsFor(const QString& output) {
    return {QStringLiteral("-hide_banner"), QStringLiteral("-progress"), QStringLiteral("pipe:1"), output};
}

// The size assertion comes first so that the loop cannot index past a shorter list. It leaves only
// this helper, so the calling test goes on after a mismatch.
void expectValues(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << "report " << i;
}

// Signal 0 delivers nothing and only asks whether the pid exists; any error but ESRCH, such as
// EPERM, still means it does. Pids of 0 or less are refused because kill would address process
// groups. A child that has exited but has not been reaped still counts as existing.
bool processExists(qint64 pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); }

// Gives 0 while the file is absent or still empty, so callers can poll until the pid is above 0.
qint64 readPid(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return f.readAll().trimmed().toLongLong();
}

}  // namespace

TEST(VideoJoinerFFmpegRunnerTest, ProgressFractionsFromWhatFFmpegPrints) {
    struct Case {
        const char* name;
        QString script;
        double totalDuration;
        std::vector<double> expected;
        // The fake stops at "{pause}" until that many reports have come: the pieces around it
        // reach the runner in two reads, however the threads run.
        std::size_t reportsBeforeGoingOn = 0;
    };
    // A report is 0.02 + 0.96 * time / total, held within 0.02 to 0.98, and each run begins with a
    // bare 0.02. So 1500000 microseconds of 3 s gives 0.02 + 0.96 * 0.5 = 0.5, and 9 s of 3 s
    // stops at 0.98. In the split line the first piece already reads as 2500 microseconds of 5 s,
    // a fraction of 0.0005, before the whole line gives 2.5 s and 0.5.
    const std::vector<Case> cases = {
        {"out_time_ms carries microseconds", "echo out_time_ms=1500000", 3, {0.02, 0.5}},
        {"out_time_us", "echo out_time_us=1500000; echo progress=continue", 3, {0.02, 0.5}},
        {"N/A and padded values", "echo out_time_us=N/A; echo 'out_time_us=  750000'", 1.5, {0.02, 0.5}},
        {"beyond the total and below zero", "echo out_time_us=9000000; echo out_time_us=-23220", 3, {0.02, 0.98, 0.02}},
        {"stderr statistics time", "echo 'frame=  5 fps=0.0 size=N/A time=00:01:30.00 bitrate=N/A speed=1x' >&2",
         180, {0.02, 0.5}},
        {"stderr time with two fields or N/A ignored", "echo 'size=N/A time=1:30.00 x' >&2; echo 'time=N/A' >&2", 180,
         {0.02}},
        // Each CR-terminated statistics rewrite counts: the newest time is the one reported.
        {"statistics rewritten with CR", "printf 'time=00:00:01.00 x\\r' >&2; {pause}; printf 'time=00:00:02.00 x\\r' >&2",
         4, {0.02, 0.26, 0.5}, 2},
        {"progress=end without a duration", "echo out_time_us=1000000; echo 'time=00:00:01.00' >&2; echo progress=end", 0,
         {0.02, 0.98}},
        {"a line split across two reads", "printf out_time_us=2500; {pause}; printf '000\\n'", 5,
         {0.02, 0.02 + 0.96 * 0.0005, 0.5}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::OutputGate gate;
        const QString ffmpeg = fakeFFmpeg(gate.script(c.script));
        const QString output = test::makeTempFolder() + QStringLiteral("/joined.mp4");
        Recorder recorder;
        // The run goes into a task so that this thread stays free to open the gate while the
        // script waits at its pause.
        auto run = Task::run(
            [&] { return VideoJoiner::runFFmpeg(ffmpeg, argumentsFor(output), c.totalDuration, recorder.callback()); });
        // The count includes the opening 0.02, so 2 means that the piece before the pause has been
        // read and reported.
        if (c.reportsBeforeGoingOn > 0) {
            EXPECT_TRUE(gate.release([&] { return recorder.snapshot().size() >= c.reportsBeforeGoingOn; }));
        }
        ASSERT_TRUE(run.waitFor(60s));
        EXPECT_EQ(run.result(), output);
        expectValues(recorder.snapshot(), c.expected);
    }
}

TEST(VideoJoinerFFmpegRunnerTest, ArgumentsReachFFmpegUnchanged) {
    const QString folder = test::makeTempFolder();
    const QString record = folder + QStringLiteral("/args");
    // Writes each received argument on a line of its own, which shows both their values and where
    // one ends and the next begins.
    const QString ffmpeg = fakeFFmpeg(QStringLiteral("printf '%s\\n' \"$@\" > '") + record + QStringLiteral("'"));
    // The quote, the $(x) and the spaces would be changed or split if a shell ever parsed the
    // command line.
    const QStringList arguments = {QStringLiteral("-i"), QStringLiteral("it's $(x) a clip.mp4"), QStringLiteral("-progress"),
                                   QStringLiteral("pipe:1"), folder + QStringLiteral("/out put.mp4")};
    VideoJoiner::runFFmpeg(ffmpeg, arguments, 1, {});
    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), arguments.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

TEST(VideoJoinerFFmpegRunnerTest, FailuresKeepTheirKinds) {
    const QString folder = test::makeTempFolder();
    const QString output = folder + QStringLiteral("/joined.mp4");

    // A failing ffmpeg: exportFailed, and the partial output stays for the caller.
    Recorder recorder;
    // Writes to the output before exiting with 1, so there is a partial file whose survival can be
    // checked.
    const QString failing = fakeFFmpeg(QStringLiteral("echo partial > \"${@: -1}\"; echo 'Error opening' >&2; exit 1"));
    try {
        VideoJoiner::runFFmpeg(failing, argumentsFor(output), 1, recorder.callback());
        ADD_FAILURE() << "no error";
    } catch (const VideoJoinerError& error) {
        EXPECT_EQ(error.value(), VideoJoinerErrorCode::exportFailed);
    }
    EXPECT_TRUE(QFile::exists(output));

    // A missing ffmpeg: the launch error itself; nothing beyond the first report.
    Recorder missing;
    EXPECT_THROW(VideoJoiner::runFFmpeg(folder + QStringLiteral("/no-ffmpeg"), argumentsFor(output), 1, missing.callback()),
                 ChildProcessError);
    // The 0.02 is reported before the launch is attempted, so it arrives even when there is
    // nothing to start.
    expectValues(missing.snapshot(), {0.02});

    // No arguments: runs, and returns the empty path.
    EXPECT_EQ(VideoJoiner::runFFmpeg(fakeFFmpeg(QStringLiteral("exit 0")), {}, 1, {}), QString());
}

TEST(VideoJoinerFFmpegRunnerTest, CancelledTokenLaunchesNothing) {
    const QString folder = test::makeTempFolder();
    const QString output = folder + QStringLiteral("/joined.mp4");
    const QString marker = folder + QStringLiteral("/ran");
    // The marker is touched as soon as the script runs, so its absence shows that no child was
    // started, not merely that one was stopped early.
    const QString ffmpeg = fakeFFmpeg(QStringLiteral("touch '") + marker + QStringLiteral("'; echo x > \"${@: -1}\""));
    auto token = std::make_shared<JoinCancellationToken>();
    token->cancel();
    // The runner takes no token parameter; it finds the token through this task-local binding,
    // which lasts until the end of the scope.
    TaskLocal<std::shared_ptr<JoinCancellationToken>>::Binding bind(JoinCancellationContext::token, token);
    EXPECT_THROW(VideoJoiner::runFFmpeg(ffmpeg, argumentsFor(output), 1, {}), CancellationError);
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_FALSE(QFile::exists(output));
}

TEST(VideoJoinerFFmpegRunnerTest, CancelWhileRunningStopsTheChildAndDeletesTheOutput) {
    struct Case {
        const char* name;
        QString trap;
    };
    for (const Case& c : {Case{"honours SIGTERM", QString()}, Case{"ignores SIGTERM", QStringLiteral("trap '' TERM; ")}}) {
        SCOPED_TRACE(c.name);
        const QString folder = test::makeTempFolder();
        const QString output = folder + QStringLiteral("/joined.mp4");
        const QString pidFile = folder + QStringLiteral("/pid");
        // The order matters: the trap is set first, then the partial output is written, then the
        // pid. Once the pid can be read, the signal handling is in place and there is an output to
        // delete.
        const QString ffmpeg = fakeFFmpeg(c.trap + QStringLiteral("echo partial > \"${@: -1}\"; echo $$ > '") + pidFile +
                                          QStringLiteral("'; while true; do echo out_time_us=1000000; sleep 0.2; done"));
        auto token = std::make_shared<JoinCancellationToken>();
        auto handle = Task::run([&, token] {
            // Bound inside the task's own body, where runFFmpeg is called, and not in the test
            // that starts the task.
            TaskLocal<std::shared_ptr<JoinCancellationToken>>::Binding bind(JoinCancellationContext::token, token);
            return VideoJoiner::runFFmpeg(ffmpeg, argumentsFor(output), 10, {});
        });
        ASSERT_TRUE(test::processEventsUntil([&] { return readPid(pidFile) > 0; }));
        token->cancel();
        ASSERT_TRUE(handle.waitFor(60s)) << "the join is stuck behind its child";
        EXPECT_THROW(handle.result(), CancellationError);
        EXPECT_FALSE(QFile::exists(output));
        // With SIGTERM ignored, this holds only if the runner goes on to stronger means than
        // asking the child to end.
        EXPECT_FALSE(processExists(readPid(pidFile)));
    }
}

// What a stopped ffmpeg prints on its way out (a time of zero, "progress=end") does not reach
// the cancelled job's progress: no jump back to the start, no leap to the end.
TEST(VideoJoinerFFmpegRunnerTest, NothingIsReportedOnceCancelled) {
    const QString folder = test::makeTempFolder();
    const QString output = folder + QStringLiteral("/joined.mp4");
    // On SIGTERM the script prints a zero time and an end marker, which would be reported as 0.02
    // and 0.98 if they got through.
    const QString ffmpeg = fakeFFmpeg(QStringLiteral(
        "trap 'echo out_time_us=0; echo progress=end; exit 255' TERM; "
        "while true; do echo out_time_us=1000000; sleep 0.1; done"));
    Recorder recorder;
    auto token = std::make_shared<JoinCancellationToken>();
    auto handle = Task::run([&, token] {
        TaskLocal<std::shared_ptr<JoinCancellationToken>>::Binding bind(JoinCancellationContext::token, token);
        return VideoJoiner::runFFmpeg(ffmpeg, argumentsFor(output), 10, recorder.callback());
    });
    // The second report comes from the script's loop, so by then the trap is already set.
    ASSERT_TRUE(test::processEventsUntil([&] { return recorder.snapshot().size() >= 2; }));
    token->cancel();
    ASSERT_TRUE(handle.waitFor(60s));
    EXPECT_THROW(handle.result(), CancellationError);
    const std::vector<double> values = recorder.snapshot();
    EXPECT_NEAR(values.front(), 0.02, 1e-9);
    // Past the opening report, 1 s of 10 s gives 0.02 + 0.96 * 0.1 = 0.116 each time, so a late
    // 0.02 or 0.98 fails here.
    for (std::size_t i = 1; i < values.size(); ++i) {
        EXPECT_NEAR(values[i], 0.02 + 0.96 * 0.1, 1e-9) << "report " << i << ": " << ::testing::PrintToString(values);
    }
}

TEST(VideoJoinerFFmpegRunnerTest, CancellingTheTaskStopsTheChild) {
    const QString folder = test::makeTempFolder();
    const QString output = folder + QStringLiteral("/joined.mp4");
    const QString pidFile = folder + QStringLiteral("/pid");
    // With exec, sleep takes over the shell's pid, so the recorded pid is that of the process that
    // has to be stopped.
    const QString ffmpeg = fakeFFmpeg(QStringLiteral("echo $$ > '") + pidFile + QStringLiteral("'; exec sleep 30"));
    auto handle = Task::run([&] { return VideoJoiner::runFFmpeg(ffmpeg, argumentsFor(output), 10, {}); });
    ASSERT_TRUE(test::processEventsUntil([&] { return readPid(pidFile) > 0; }));
    // No join token is bound here; cancelling the task alone must end the child and surface as
    // CancellationError.
    handle.cancel();
    ASSERT_TRUE(handle.waitFor(60s));
    EXPECT_THROW(handle.result(), CancellationError);
    EXPECT_FALSE(processExists(readPid(pidFile)));
}

// Takes its real 14 s: run apart with ctest -R Watchdog.
TEST(VideoJoinerFFmpegRunnerWatchdogTest, TimesWithoutADurationDoNotKeepAStalledChildAlive) {
    const QString folder = test::makeTempFolder();
    const QString pidFile = folder + QStringLiteral("/pid");
    const QString ffmpeg = fakeFFmpeg(QStringLiteral("echo $$ > '") + pidFile +
                                      QStringLiteral("'; while true; do echo out_time_us=1000000; "
                                                     "echo 'time=00:00:01.00' >&2; sleep 0.5; done"));
    Recorder recorder;
    const auto started = std::chrono::steady_clock::now();
    try {
        // With a total of 0 the printed times cannot become a fraction, so the child's steady
        // output does not count as progress and the run ends as exportFailed.
        VideoJoiner::runFFmpeg(ffmpeg, argumentsFor(folder + QStringLiteral("/joined.mp4")), 0, recorder.callback());
        ADD_FAILURE() << "no error";
    } catch (const VideoJoinerError& error) {
        EXPECT_EQ(error.value(), VideoJoinerErrorCode::exportFailed);
    }
    // Stopped at the check 14 s after the start (the checks at 8 s and 11 s find less than 12 s).
    EXPECT_GE(std::chrono::steady_clock::now() - started, 14s);
    expectValues(recorder.snapshot(), {0.02});
    EXPECT_FALSE(processExists(readPid(pidFile)));
}
