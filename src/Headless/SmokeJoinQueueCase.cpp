// The join-queue smoke case: the sequential join queue driven by a fake executor that sleeps
// instead of joining; no media is read or written.

#include "Headless/SmokeTestCases.h"
#include "Headless/SmokeError.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/OutputNames.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Task.h"
#include "Library/JoinQueueCoordinator.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kivo::SmokeTestCases {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts the fake executors running at the same moment.
struct JoinQueueConcurrencyProbe {
    // Guards both counters, since overlapping executors would be on different threads.
    std::mutex lock;
    int current = 0;
    // The highest value current has reached. It never falls, so an overlap that is long over still
    // shows at the end.
    int maximum = 0;
};

// Holds one executor's place in the probe until it leaves, however it leaves.
class ProbeEntry {
public:
    explicit ProbeEntry(JoinQueueConcurrencyProbe& probe) : probe_(probe) {
        // The count and its peak change under one lock. If a second executor enters before the
        // first has left, current goes from 1 to 2 and maximum keeps the 2, which fails the case.
        std::lock_guard guard(probe_.lock);
        probe_.current += 1;
        probe_.maximum = std::max(probe_.maximum, probe_.current);
    }
    ~ProbeEntry() {
        // Runs on a normal return, on the injected failure and on cancellation alike, so a job
        // that throws does not stay counted and make the next one look concurrent.
        std::lock_guard guard(probe_.lock);
        probe_.current = std::max(probe_.current - 1, 0);
    }

private:
    JoinQueueConcurrencyProbe& probe_;
};

JoinQueueCoordinator::Executor fakeExecutor(std::shared_ptr<JoinQueueConcurrencyProbe> probe, bool slow) {
    return [probe, slow](const JoinRequest& request, const RunEvents& events) {
        ProbeEntry entry(*probe);
        Task::checkCancellation();
        events.reportStage(QStringLiteral("fake serial encode"));
        events.reportProgress(0.5);
        // A sleep that returns false was cut short and counts as a cancellation. The 30 ms of slow
        // mode leaves time for the case, which looks every 2 ms, to catch a job while it runs.
        if (!Task::sleepFor(slow ? 30ms : 3ms)) throw CancellationError();
        Task::checkCancellation();
        // The file name alone picks the failing job, so the failure travels through the queue
        // inside an ordinary request.
        if (QFileInfo(request.outputURL).fileName().contains(QLatin1String("fail"))) {
            throw joinQueueInjectedFailure();
        }
        events.reportProgress(1.0);
        return request.outputURL;
    };
}

}  // namespace

void joinQueue(const Context& context) {
    const auto& env = context.environment;
    int count = 10;
    if (env.contains(QStringLiteral("KIVOVIDEO_SMOKE_QUEUE_COUNT"))) {
        // Text that does not parse keeps the default of 10, and a parsed number is held between 1
        // and 100000, so "0" runs one job.
        if (const auto parsed = Numbers::parseInt(env.value(QStringLiteral("KIVOVIDEO_SMOKE_QUEUE_COUNT")))) {
            count = static_cast<int>(std::clamp<std::int64_t>(*parsed, 1, 100000));
        }
    }
    const bool cancelFlag = env.value(QStringLiteral("KIVOVIDEO_SMOKE_QUEUE_CANCEL")) == u"1";
    const bool shutdownFlag = env.value(QStringLiteral("KIVOVIDEO_SMOKE_QUEUE_SHUTDOWN")) == u"1";
    // The failing job sits in the middle, with jobs before and after it, so the run shows that the
    // queue goes on after a failure: index 5 of 10, index 1 of 3. With one or two jobs none fails.
    const std::optional<int> failIndex = count >= 3 ? std::optional<int>(count / 2) : std::nullopt;
    const bool slow = cancelFlag || shutdownFlag;

    auto probe = std::make_shared<JoinQueueConcurrencyProbe>();
    // The jobs' clips and outputs are named in a folder of this run's own, removed when the case
    // ends (a killed run's folder goes at the next start). Nothing is ever written into it; when
    // it cannot be made the names still work, in a folder that does not exist.
    std::optional<FileOps::TemporaryFolder> ownFolder;
    // A failure to make the folder is swallowed on purpose, because the jobs only need path names.
    try {
        ownFolder.emplace(QStringLiteral("kivo-smoke-joinqueue-"));
    } catch (const std::exception&) {
    }
    const QString folder = ownFolder ? ownFolder->path()
                                     : QDir(QDir::tempPath()).filePath(QStringLiteral("kivovideo-join-queue-smoke"));

    // The queue lives on the GUI thread like the library's; this case only waits here.
    std::unique_ptr<JoinQueueCoordinator> queue;
    // runSync returns only after the block has run, so capturing this function's locals by
    // reference is sound here and in the later blocks.
    MainThread::runSync([&] {
        queue = std::make_unique<JoinQueueCoordinator>(fakeExecutor(probe, slow));
        for (int i = 0; i < count; ++i) {
            const QString digits = QString::number(i);
            VideoItem clip(QDir(folder).filePath(QStringLiteral("source-") + digits + QStringLiteral(".mp4")),
                           QStringLiteral("source-") + digits, folder, std::nullopt, i, {i}, i);
            const QString outputName =
                (failIndex && *failIndex == i ? QStringLiteral("fail-") : QStringLiteral("output-")) + digits +
                QStringLiteral(".mp4");
            queue->enqueue(JoinRequest{{clip}, VideoJoiner::LayoutMode::automatic, QDir(folder).filePath(outputName)});
        }
    });

    if (cancelFlag || shutdownFlag) {
        // Cancel and shutdown are meant to hit a job in progress, so the case first waits for one
        // to be running, for two seconds at most.
        const auto deadline = Clock::now() + 2s;
        std::optional<QUuid> running;
        for (;;) {
            MainThread::runSync([&] {
                const auto job = queue->runningJob();
                // Only the id is copied out, so nothing read on this thread refers into the queue.
                running = job ? std::optional<QUuid>(job->id) : std::nullopt;
            });
            if (running || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(2ms);
        }
        MainThread::runSync([&] {
            // Shutdown wins when both flags are set, and it is called even if no running job was
            // seen. Cancel needs the id of a job that was seen running.
            if (shutdownFlag) {
                queue->shutdown();
            } else if (running) {
                queue->cancel(*running);
            }
        });
    }

    int terminal = 0, failures = 0, cancelled = 0;
    auto countJobs = [&] {
        MainThread::runSync([&] {
            // Every call counts again from zero; without the reset, repeated polling would add the
            // same finished jobs several times.
            terminal = failures = cancelled = 0;
            for (const JoinJob& job : queue->jobs()) {
                if (isTerminal(job.phase)) ++terminal;
                if (job.phase == JoinJob::Phase::failed) ++failures;
                if (job.phase == JoinJob::Phase::cancelled) ++cancelled;
            }
        });
    };
    // The wait ends when all jobs are terminal or after ten seconds. A stuck queue therefore ends
    // as a failed case, with terminal below count, instead of hanging the run.
    const auto settleDeadline = Clock::now() + 10s;
    for (;;) {
        countJobs();
        if (terminal >= count || Clock::now() >= settleDeadline) break;
        std::this_thread::sleep_for(10ms);
    }
    countJobs();
    int maximum = 0;
    {
        std::lock_guard guard(probe->lock);
        maximum = probe->maximum;
    }

    // A shutdown must cancel every job, the one named to fail included, so no failure is expected.
    // In cancel mode the failing job still has to run and fail: ten jobs should end as one
    // cancelled, one failed and eight finished.
    const int expectedFailures = shutdownFlag ? 0 : (count >= 3 ? 1 : 0);
    bool cancelledOk = true;
    if (shutdownFlag) {
        cancelledOk = cancelled == count;
    } else if (cancelFlag) {
        cancelledOk = cancelled == 1;
    }

    const QString preferred = QDir(folder).filePath(QStringLiteral("duplicate.mp4"));
    // The preferred path is passed as already taken, so the helper has to move on to the next free
    // name, "duplicate 2.mp4". The set holds the standardized form of the path.
    const QString unique = OutputNames::uniquePath(preferred, {FileOps::standardizedPath(preferred)});
    const bool namingOk = QFileInfo(unique).fileName() == u"duplicate 2.mp4";

    // A maximum of exactly 1 proves two things: the executor did run, and no two runs overlapped.
    bool passed = terminal == count && failures == expectedFailures && cancelledOk && namingOk && maximum == 1;
    // Terminal phases alone are not enough: the queue must also say that it has no active work. It
    // is asked on the GUI thread, and only if the other checks passed.
    if (passed) MainThread::runSync([&] { passed = !queue->hasActiveWork(); });
    // The queue is destroyed on the thread that made it and used it, before this function's locals
    // go away.
    MainThread::runSync([&] { queue.reset(); });

    context.log(QStringLiteral("joinqueue count=%1 terminal=%2 failures=%3 cancelled=%4 maxConcurrent=%5 naming=%6")
                    .arg(QString::number(count), QString::number(terminal), QString::number(failures),
                         QString::number(cancelled), QString::number(maximum),
                         namingOk ? QStringLiteral("ok") : QStringLiteral("failed")));
    context.log(passed ? QStringLiteral("smoke case ok: joinqueue") : QStringLiteral("smoke case failed: joinqueue"));
}

}  // namespace kivo::SmokeTestCases
