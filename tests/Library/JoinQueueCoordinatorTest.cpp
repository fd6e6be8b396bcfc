/*
 * Drives the join queue with small executor lambdas in place of real joins, so a test decides when
 * a run reports, writes, fails or ends. A job goes from waiting to running and then to completed,
 * failed or cancelled, and the tests read these states from the queue while they keep handling GUI
 * events. Gates hold a run at a chosen point, so that cancelling, reordering or shutdown meets a
 * known state. Files in temp folders show which outputs are removed after a run and which must
 * stay.
 */
#include "Library/JoinQueueCoordinator.h"

#include "Models/AppChromeState.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace kivo;
using Phase = JoinJob::Phase;

// Without this, gtest would not show a QString as readable text in a failed comparison. It must be
// in the global namespace, beside QString, to be found.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// A latch the test opens to let an executor call go on.
class Gate {
public:
    // Once opened, a gate stays open, so later waits return at once. One open() can thus release
    // several runs in turn.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool isOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }
    // Waits until opened or the token is cancelled; true when opened.
    bool wait(const std::shared_ptr<JoinCancellationToken>& token = nullptr) {
        // The wait wakes every 5 ms because cancelling the token doesn't notify the condition
        // variable. If the gate is open and the token is cancelled, the open gate wins and the
        // result is true. Without a token it blocks until opened.
        std::unique_lock lock(mutex_);
        while (!open_) {
            if (token && token->isCancelled()) return false;
            cv_.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    // Guards open_, which the test and a run touch from different threads.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Replaces any earlier content. A file that can't be opened is skipped without an error, so such a
// failure shows up only in a test's later checks.
void writeFile(const QString& path, const QByteArray& bytes = "partial") {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(bytes);
}

// Builds a clip from its path alone; the file need not exist. The title is the name without its
// last extension, so "/in/clip 0.mp4" gives "clip 0" and the folder "/in".
VideoItem clipAt(const QString& path) {
    return VideoItem(path, QFileInfo(path).completeBaseName(), QFileInfo(path).path(), std::nullopt, std::nullopt, {},
                     0);
}

// With the default of 2 the clips are "/in/clip 0.mp4" and "/in/clip 1.mp4". They need not exist,
// because the executors in these tests never open their inputs.
JoinRequest request(const QString& output, int clips = 2) {
    JoinRequest r;
    for (int i = 0; i < clips; ++i) r.clips.push_back(clipAt(QStringLiteral("/in/clip %1.mp4").arg(i)));
    r.outputURL = output;
    return r;
}

// Null when no job has the id. The tests look a job up again after handling events instead of
// relying on an older pointer.
const JoinJob* jobById(const JoinQueueCoordinator& queue, const QUuid& id) {
    for (const JoinJob& job : queue.jobs()) {
        if (job.id == id) return &job;
    }
    return nullptr;
}

// The id must belong to a job still in the queue, as the pointer is used without a null check.
Phase phaseOf(const JoinQueueCoordinator& queue, const QUuid& id) { return jobById(queue, id)->phase; }

// A join token cancelled with the calling run's task, as the production executor makes one.
std::shared_ptr<JoinCancellationToken> runToken() {
    // Has to be called inside an executor, since it ties the token to the task that is current on
    // the calling thread.
    return std::make_shared<JoinCancellationToken>(Task::currentCancellation());
}

// Handles events while it waits, because the queue starts jobs and takes in their reports through
// the event loop. A plain sleep would never see the phase change.
bool waitPhase(const JoinQueueCoordinator& queue, const QUuid& id, Phase phase) {
    return test::processEventsUntil([&] { return phaseOf(queue, id) == phase; });
}

}  // namespace

TEST(JoinQueueCoordinator, RunsOneAtATimeAndAnnouncesEachOutputBeforeTheNextStarts) {
    const QString dir = test::makeTempFolder(QStringLiteral("queue"));
    // Counts the runs in progress and the highest number seen together. They are atomic so that
    // overlapping runs would be counted correctly if the queue ever let them happen.
    std::atomic<int> concurrent{0}, maxConcurrent{0};
    std::mutex mutex;
    QStringList announced;
    QStringList announcedAtStart;  // what had been announced when each run began

    // Records each announced path. The list is shared with the executor, so both sides take the
    // same mutex.
    auto observer = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoDidExport(), [&](const Notification& n) {
            std::lock_guard lock(mutex);
            announced << n.object.toString();
        });

    JoinQueueCoordinator queue([&](const JoinRequest& r, const RunEvents&) {
        const int now = ++concurrent;
        int seen = maxConcurrent.load();
        // Raises the maximum to now unless it is already as high. When another run changes it
        // first, the exchange loads the new value into seen and the test is made again.
        while (now > seen && !maxConcurrent.compare_exchange_weak(seen, now)) {}
        {
            std::lock_guard lock(mutex);
            // Notes how many outputs had been announced when this run began. The second job must
            // see exactly 1.
            announcedAtStart << QString::number(announced.size());
        }
        // Keeps the run busy for a moment, so that a second one started too early would overlap it
        // and push the maximum to 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        writeFile(r.outputURL, "joined");
        --concurrent;
        return r.outputURL;
    });

    const QUuid a = queue.enqueue(request(dir + "/a.mp4"));
    const QUuid b = queue.enqueue(request(dir + "/b.mp4", 1));
    const QUuid c = queue.enqueue(request(dir + "/c.mp4"));
    // Nothing starts before the current GUI work ends; then only the first.
    EXPECT_EQ(queue.pendingJobs().size(), 3u);
    // No events have been handled since the jobs were added, so all three still wait. The detail
    // has no singular form: one clip reads "1 clips".
    EXPECT_EQ(jobById(queue, b)->status, "Waiting");
    EXPECT_EQ(jobById(queue, b)->detail, "1 clips");
    EXPECT_EQ(jobById(queue, a)->detail, "2 clips");
    EXPECT_TRUE(queue.hasActiveWork());

    // Waiting for the last job is enough, as the queue takes them in order and the other two have
    // ended by then.
    ASSERT_TRUE(waitPhase(queue, c, Phase::completed));
    for (const QUuid& id : {a, b, c}) {
        const JoinJob* job = jobById(queue, id);
        EXPECT_EQ(job->phase, Phase::completed);
        EXPECT_EQ(job->status, "Completed");
        EXPECT_EQ(job->progress, 1.0);
        EXPECT_EQ(job->detail, job->displayName());
        EXPECT_EQ(job->outputURL, job->request.outputURL);
        // These executors report no stages, so the log holds just the queue's own first and last
        // lines.
        EXPECT_EQ(job->logLines, (QStringList{"Preparing join...", "Done"}));
    }
    EXPECT_EQ(maxConcurrent.load(), 1);
    EXPECT_EQ(announced, (QStringList{dir + "/a.mp4", dir + "/b.mp4", dir + "/c.mp4"}));
    // The proof of the order: 0, 1 and 2 mean that each earlier output was announced before the
    // next run started. Announcing after the next start would give a lower number.
    EXPECT_EQ(announcedAtStart, (QStringList{"0", "1", "2"}));
    EXPECT_FALSE(queue.hasActiveWork());
    EXPECT_EQ(queue.completedJobs().size(), 3u);
}

TEST(JoinQueueCoordinator, StagesPhasesProgressAndLogTrimming) {
    const QString dir = test::makeTempFolder(QStringLiteral("stages"));
    Gate afterStages, finish;
    // A copy of the event callbacks, so the test can send reports itself while the run is held at
    // the finish gate and even after it has ended. It is used only once "step 20" has shown that
    // the copy was made.
    RunEvents kept;
    JoinQueueCoordinator queue([&](const JoinRequest& r, const RunEvents& events) {
        kept = events;
        // Twenty steps after the opening "Preparing join..." line make 21 log lines. The log keeps
        // the newest 12, which are steps 9 to 20.
        for (int i = 1; i <= 20; ++i) events.reportStage(QStringLiteral("step %1").arg(i));
        // Below the range, so it must show as 0.0.
        events.reportProgress(-0.5);
        afterStages.open();
        finish.wait();
        return r.outputURL;
    });
    const QUuid id = queue.enqueue(request(dir + "/out.mp4"));
    ASSERT_TRUE(test::processEventsUntil([&] {
        const JoinJob* job = jobById(queue, id);
        return job->logLines.size() == 12 && job->logLines.last() == "step 20";
    }));
    const JoinJob* job = jobById(queue, id);
    EXPECT_EQ(job->logLines.first(), "step 9");
    EXPECT_EQ(job->phase, Phase::running);
    EXPECT_EQ(job->status, "Joining");
    EXPECT_EQ(job->detail, "step 20");
    // The progress report was sent after the last step and may still be on its way. Handling the
    // posted events first makes the check cover that report and not just the starting value.
    test::processPostedEvents();
    EXPECT_EQ(jobById(queue, id)->progress, 0.0);

    // The phase follows the engine's phase event; a stage text only becomes the detail and a log
    // line, whatever it says.
    using EnginePhase = RunEvents::Phase;
    // A row without an event sends only its text, so its expected phase is the one the row before
    // it left behind.
    struct StageCase { std::optional<EnginePhase> event; QString text; Phase phase; QString status; };
    // The order of the rows matters. The fourth row says "validate" but stays in running, set by
    // the third; the sixth stays in validating, set by the fifth.
    const StageCase cases[] = {
        {EnginePhase::validating, "Output validate: probe", Phase::validating, "Validating"},
        {EnginePhase::validating, "All VALIDATED", Phase::validating, "Validating"},
        {EnginePhase::running, "Join route=concat", Phase::running, "Joining"},
        {std::nullopt, "Output validate: without the event", Phase::running, "Joining"},
        {EnginePhase::validating, "Output normalize: remux timestamps", Phase::validating, "Validating"},
        {std::nullopt, "Output warning: minor start offset", Phase::validating, "Validating"},
        {EnginePhase::running, "Join route=composition after validation", Phase::running, "Joining"},
    };
    for (const StageCase& c : cases) {
        if (c.event) kept.reportPhase(*c.event);
        kept.reportStage(c.text);
        // The phase is reported before the text, so once the text shows up as the detail, the
        // phase sent ahead of it can be checked too.
        ASSERT_TRUE(test::processEventsUntil([&] { return jobById(queue, id)->detail == c.text; }));
        EXPECT_EQ(jobById(queue, id)->phase, c.phase) << c.text.toStdString();
        EXPECT_EQ(jobById(queue, id)->status, c.status) << c.text.toStdString();
    }
    // Above the range, so it is cut to 1.0. The next report shows that progress isn't forced to
    // rise.
    kept.reportProgress(1.7);
    ASSERT_TRUE(test::processEventsUntil([&] { return jobById(queue, id)->progress == 1.0; }));
    kept.reportProgress(0.4);
    ASSERT_TRUE(test::processEventsUntil([&] { return jobById(queue, id)->progress == 0.4; }));  // may go down

    finish.open();
    ASSERT_TRUE(waitPhase(queue, id, Phase::completed));
    job = jobById(queue, id);
    // The closing "Done" is added on top of the 12 kept lines without another trim, hence 13.
    EXPECT_EQ(job->logLines.size(), 13);
    EXPECT_EQ(job->logLines.last(), "Done");

    // Reports that reach the GUI thread after the job ended are dropped.
    kept.reportPhase(EnginePhase::validating);
    kept.reportStage(QStringLiteral("late validation"));
    kept.reportProgress(0.1);
    // Gives the late reports their chance to arrive. If they weren't dropped, the phase would go
    // back to validating and the progress to 0.1.
    test::processPostedEvents();
    EXPECT_EQ(jobById(queue, id)->phase, Phase::completed);
    EXPECT_EQ(jobById(queue, id)->progress, 1.0);
    EXPECT_EQ(jobById(queue, id)->logLines.last(), "Done");
}

TEST(JoinQueueCoordinator, CancellingTheRunningJobStopsItAndRemovesItsOutput) {
    const QString dir = test::makeTempFolder(QStringLiteral("cancel"));
    std::atomic<int> handlerRuns{0};
    Gate started;
    JoinQueueCoordinator queue([&](const JoinRequest& r, const RunEvents&) {
        // The join's token, cancelled with the run's task.
        const auto token = runToken();
        // Written before the wait, so there is a partial output to remove when the job is
        // cancelled.
        writeFile(r.outputURL);
        token->registerOperationCancellation([&] { ++handlerRuns; });
        started.open();
        // Nobody opens this gate, so the wait can end only through the token. The run then stops
        // at the cancellation check.
        Gate never;
        never.wait(token);
        token->checkCancellation();
        return r.outputURL;
    });
    const QUuid running = queue.enqueue(request(dir + "/running.mp4"));
    const QUuid waiting = queue.enqueue(request(dir + "/waiting.mp4"));
    ASSERT_TRUE(test::processEventsUntil([&] { return started.isOpen(); }));
    // The open gate shows that the executor has begun; this wait makes sure the queue also lists
    // the job as running before anything is cancelled.
    ASSERT_TRUE(test::processEventsUntil([&] { return queue.runningJob().has_value(); }));

    // A waiting job is cancelled at once; the running one is untouched.
    queue.cancel(waiting);
    // No run has to stop, so the final phase is there as soon as cancel() returns, and the clip
    // count in the detail is cleared.
    EXPECT_EQ(phaseOf(queue, waiting), Phase::cancelled);
    EXPECT_EQ(jobById(queue, waiting)->status, "Cancelled");
    EXPECT_FALSE(jobById(queue, waiting)->detail.has_value());
    EXPECT_EQ(phaseOf(queue, running), Phase::running);

    queue.cancel(running);
    // For a running job only the status text changes at once. The phase stays running until the
    // executor has really ended, which is when the output can be removed.
    EXPECT_EQ(jobById(queue, running)->status, "Cancelling...");
    EXPECT_EQ(phaseOf(queue, running), Phase::running);
    EXPECT_EQ(handlerRuns.load(), 1);  // the stop action runs on the GUI thread, at once
    ASSERT_TRUE(waitPhase(queue, running, Phase::cancelled));
    EXPECT_EQ(jobById(queue, running)->status, "Cancelled");
    EXPECT_FALSE(QFileInfo::exists(dir + "/running.mp4"));
    EXPECT_FALSE(queue.hasActiveWork());

    // Terminal jobs are left alone.
    queue.cancel(running);
    // An id the queue doesn't know is ignored: no job is added, and the count below stays at 2.
    queue.retry(QUuid::createUuid());
    EXPECT_EQ(jobById(queue, running)->status, "Cancelled");
    EXPECT_EQ(queue.jobs().size(), 2u);
}

TEST(JoinQueueCoordinator, ASuccessArrivingAfterCancelBecomesCancelled) {
    const QString dir = test::makeTempFolder(QStringLiteral("late"));
    Gate started, finish;
    JoinQueueCoordinator queue([&](const JoinRequest& r, const RunEvents&) {
        started.open();
        finish.wait();  // does not notice the cancellation
        // The file is written after the cancellation and the run returns normally, so the queue
        // itself has to turn this success into a cancelled job and delete the file.
        writeFile(r.outputURL, "complete");
        return r.outputURL;
    });
    bool announced = false;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoDidExport(), [&](const Notification&) { announced = true; });
    const QUuid id = queue.enqueue(request(dir + "/out.mp4"));
    ASSERT_TRUE(test::processEventsUntil([&] { return started.isOpen(); }));
    ASSERT_TRUE(test::processEventsUntil([&] { return queue.runningJob().has_value(); }));
    // Cancel must come before the gate is opened; the other way round, the run could complete
    // first and the test would no longer cover the late success.
    queue.cancel(id);
    finish.open();
    ASSERT_TRUE(waitPhase(queue, id, Phase::cancelled));
    EXPECT_FALSE(QFileInfo::exists(dir + "/out.mp4"));
    // No output path and no export notification, so nothing points to the file that was just
    // removed.
    EXPECT_FALSE(jobById(queue, id)->outputURL.has_value());
    EXPECT_FALSE(announced);
}

// A failed join says why in words: the engine's cause stands in place of an error code in the
// job's detail and its error message (a message-less error alone says nothing); its last log line
// keeps the error's text with the cause.
TEST(JoinQueueCoordinator, AFailedJobCarriesTheCauseBesideTheErrorText) {
    const QString dir = test::makeTempFolder(QStringLiteral("fail-cause"));
    JoinQueueCoordinator queue([&](const JoinRequest&, const RunEvents&) -> QString {
        // The message is left empty and only the cause is filled in. That is the case in which the
        // cause has to take over as the visible text.
        throw Error(QStringLiteral("KivoVideo.VideoJoinerError"), 1, {},
                    QStringLiteral("\u201cpart 2.mp4\u201d, stream 0: decode: Invalid data found"));
    });
    const QUuid failed = queue.enqueue(request(dir + "/out.mp4"));
    ASSERT_TRUE(waitPhase(queue, failed, Phase::failed));
    const JoinJob* job = jobById(queue, failed);
    const QString cause = QStringLiteral("\u201cpart 2.mp4\u201d, stream 0: decode: Invalid data found");
    EXPECT_EQ(job->detail, cause);
    EXPECT_EQ(job->errorMessage, cause);
    // The log line has both parts: the general sentence built from the error's domain and code 1,
    // then a dash and the cause.
    EXPECT_EQ(job->logLines.last(),
              QStringLiteral("Failed: The operation couldn\u2019t be completed. (KivoVideo.VideoJoinerError error 1.) \u2014 ") + cause);
}

TEST(JoinQueueCoordinator, FailureShowsTheErrorRemovesOutputButNeverAnInput) {
    const QString dir = test::makeTempFolder(QStringLiteral("fail"));
    JoinQueueCoordinator queue([&](const JoinRequest& r, const RunEvents&) -> QString {
        // Acts as an executor that refuses an output which already exists. The first job finds
        // nothing there, writes a partial file and fails with "boom"; the later two stop here
        // before writing.
        if (QFileInfo::exists(r.outputURL)) throw Error(QStringLiteral("Test"), 7, QStringLiteral("output is an input"));
        writeFile(r.outputURL);
        throw Error(QStringLiteral("Test"), 1, QStringLiteral("boom"));
    });
    const QUuid failed = queue.enqueue(request(dir + "/out.mp4"));
    ASSERT_TRUE(waitPhase(queue, failed, Phase::failed));
    const JoinJob* job = jobById(queue, failed);
    EXPECT_EQ(job->status, "Failed");
    EXPECT_EQ(job->detail, "boom");
    EXPECT_EQ(job->errorMessage, "boom");
    EXPECT_EQ(job->logLines.last(), "Failed: boom");
    EXPECT_FALSE(QFileInfo::exists(dir + "/out.mp4"));

    // A request whose output is one of its inputs: the executor refuses, the input survives.
    const QString input = dir + "/input.mp4";
    writeFile(input, "precious");
    JoinRequest selfOutput;
    // The clip's path has an extra "/./", so it names the same file as the output while the two
    // strings differ.
    selfOutput.clips = {clipAt(dir + "/./input.mp4")};
    selfOutput.outputURL = input;
    const QUuid refused = queue.enqueue(selfOutput);
    ASSERT_TRUE(waitPhase(queue, refused, Phase::failed));
    // The file at the output path was there before the run and wasn't written by it, so the
    // clean-up after the failure must leave it.
    EXPECT_TRUE(QFileInfo::exists(input));

    // A folder at the requested output is never removed.
    QDir(dir).mkdir("folder.mp4");
    // The executor refuses because something exists at the path. The job fails like the others,
    // but the clean-up must not take the folder.
    const QUuid folder = queue.enqueue(request(dir + "/folder.mp4"));
    ASSERT_TRUE(waitPhase(queue, folder, Phase::failed));
    EXPECT_TRUE(QFileInfo(dir + "/folder.mp4").isDir());
}

// A failed or cancelled job's partial output goes through the run helper's one rule: what the
// run wrote at the requested output is removed; a file there that the run never touched stays.
TEST(JoinQueueCoordinator, AnEndedJobRemovesOnlyTheOutputItsRunWrote) {
    enum class Ending { fails, cancelled };
    // writes says whether the run writes the output, and kept whether a file is expected there
    // afterwards. In each row one is the opposite of the other.
    struct Case { const char* name; Ending ending; bool writes; bool kept; };
    const Case cases[] = {
        {"failed-wrote", Ending::fails, true, false},
        {"failed-untouched", Ending::fails, false, true},
        {"cancelled-wrote", Ending::cancelled, true, false},
        {"cancelled-untouched", Ending::cancelled, false, true},
    };
    const QString dir = test::makeTempFolder(QStringLiteral("ended"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString output = dir + "/" + c.name + ".mp4";
        // Only the untouched cases have a file beforehand. In the others the path is empty at the
        // start, so a file found there can only come from the run.
        if (!c.writes) writeFile(output, "the user's own file");
        Gate started;
        JoinQueueCoordinator queue([&](const JoinRequest& r, const RunEvents&) -> QString {
            if (c.writes) writeFile(r.outputURL);
            // Opened after the write, so a cancellation can't arrive before the partial file
            // exists.
            started.open();
            if (c.ending == Ending::fails) throw Error(QStringLiteral("Test"), 1, QStringLiteral("broken clip"));
            Gate never;
            // Ends when the queue cancels the task; the run then reports the cancellation by
            // throwing it.
            never.wait(runToken());
            throw CancellationError();
        });
        const QUuid id = queue.enqueue(request(output));
        ASSERT_TRUE(test::processEventsUntil([&] { return started.isOpen(); }));
        if (c.ending == Ending::cancelled) {
            // A job cancelled while still waiting would never have run, so the queue must first
            // show it as running.
            ASSERT_TRUE(test::processEventsUntil([&] { return queue.runningJob().has_value(); }));
            queue.cancel(id);
        }
        ASSERT_TRUE(waitPhase(queue, id, c.ending == Ending::fails ? Phase::failed : Phase::cancelled));
        EXPECT_EQ(QFileInfo::exists(output), c.kept);
        QFile kept(output);
        if (c.kept && kept.open(QIODevice::ReadOnly)) {
            // Being present isn't enough: the bytes must be the same as before, which rules out a
            // file that was emptied or replaced.
            EXPECT_EQ(kept.readAll(), QByteArray("the user's own file"));
        }
    }
}

TEST(JoinQueueCoordinator, RetryRemoveAndMovePending) {
    const QString dir = test::makeTempFolder(QStringLiteral("edit"));
    Gate release;
    // Chooses the behaviour of the next run. The first fails at once; after the flag is cleared,
    // runs wait for the release gate or for a cancellation.
    std::atomic<bool> fail{true};
    JoinQueueCoordinator queue([&](const JoinRequest& r, const RunEvents&) -> QString {
        if (fail) throw Error(QStringLiteral("Test"), 1, QStringLiteral("no"));
        if (!release.wait(runToken())) throw CancellationError();
        return r.outputURL;
    });
    JoinRequest original = request(dir + "/f.mp4", 3);
    original.layoutMode = VideoJoiner::LayoutMode::portrait;
    const QUuid failed = queue.enqueue(original);
    ASSERT_TRUE(waitPhase(queue, failed, Phase::failed));
    // Cleared after the first job has failed and before the retry, so the new job stays running
    // while the waiting list is edited.
    fail = false;

    queue.retry(failed, dir + "/f 2.mp4");
    ASSERT_EQ(queue.jobs().size(), 2u);
    // Taken as a copy because the queue is changed many times before its id is used for the last
    // time.
    const JoinJob retried = queue.jobs()[1];
    // A retry adds a new job at the end and leaves the failed one as it was. The new output path
    // replaces the old one; the layout and the clips with their ids carry over.
    EXPECT_EQ(phaseOf(queue, failed), Phase::failed);
    EXPECT_EQ(retried.request.outputURL, dir + "/f 2.mp4");
    EXPECT_EQ(retried.request.layoutMode, VideoJoiner::LayoutMode::portrait);
    ASSERT_EQ(retried.request.clips.size(), 3u);
    EXPECT_EQ(retried.request.clips[0].id, original.clips[0].id);
    // Once the retried job runs, the three added next are the only waiting ones, so their
    // positions start at 0.
    ASSERT_TRUE(test::processEventsUntil([&] { return queue.runningJob().has_value(); }));

    const QUuid a = queue.enqueue(request(dir + "/a.mp4"));
    const QUuid b = queue.enqueue(request(dir + "/b.mp4"));
    const QUuid c = queue.enqueue(request(dir + "/c.mp4"));
    auto pendingIds = [&] {
        std::vector<QUuid> ids;
        for (const JoinJob& job : queue.pendingJobs()) ids.push_back(job.id);
        return ids;
    };
    // c is already last and a already first, so neither move changes the order, not even one as
    // large as -5.
    queue.movePending(c, +1);
    queue.movePending(a, -5);
    queue.movePending(retried.id, -1);  // running: not a waiting job
    EXPECT_EQ(pendingIds(), (std::vector<QUuid>{a, b, c}));
    queue.movePending(a, +2);
    // The job moved by +2 trades places with the one it lands on: a goes from position 0 to 2 and
    // c comes to 0. Shifting the others up would have given b, c, a instead.
    EXPECT_EQ(pendingIds(), (std::vector<QUuid>{c, b, a}));

    // Retrying a queued or running job changes nothing; removing the running job neither.
    queue.retry(a);
    queue.retry(retried.id);
    queue.remove(retried.id);
    // Five jobs: the failed one, its retry and a, b and c. None of the three calls added or
    // removed one.
    EXPECT_EQ(queue.jobs().size(), 5u);

    queue.remove(b);
    queue.removeCompleted();  // takes the failed job, keeps running and waiting in order
    std::vector<QUuid> order;
    for (const JoinJob& job : queue.jobs()) order.push_back(job.id);
    EXPECT_EQ(order, (std::vector<QUuid>{retried.id, c, a}));

    // The gate stays open, so the retried job, c and a pass it one after another. Waiting for a,
    // the last in the new order, covers them all.
    release.open();
    ASSERT_TRUE(waitPhase(queue, a, Phase::completed));
}

TEST(JoinQueueCoordinator, ShutdownCancelsRunningAndWaitingJobs) {
    const QString dir = test::makeTempFolder(QStringLiteral("shutdown"));
    std::atomic<int> runs{0};
    JoinQueueCoordinator queue([&](const JoinRequest& r, const RunEvents&) {
        ++runs;
        writeFile(r.outputURL);
        Gate never;
        never.wait(runToken());
        throw CancellationError();
        // Never reached, but it gives the lambda its QString return type; with only the throw, the
        // type would be void.
        return QString();
    });
    const QUuid running = queue.enqueue(request(dir + "/1.mp4"));
    const QUuid w1 = queue.enqueue(request(dir + "/2.mp4"));
    const QUuid w2 = queue.enqueue(request(dir + "/3.mp4"));
    // Shutdown has to meet one running and two waiting jobs, so the first must have started.
    ASSERT_TRUE(test::processEventsUntil([&] { return queue.runningJob().has_value(); }));
    queue.shutdown();
    // Waiting jobs are cancelled within the call itself, while the running one reaches its final
    // phase later, through the event loop.
    EXPECT_EQ(phaseOf(queue, w1), Phase::cancelled);
    EXPECT_EQ(phaseOf(queue, w2), Phase::cancelled);
    EXPECT_EQ(jobById(queue, running)->status, "Joining");  // the active job keeps its status
    ASSERT_TRUE(waitPhase(queue, running, Phase::cancelled));
    EXPECT_FALSE(queue.hasActiveWork());
    EXPECT_FALSE(QFileInfo::exists(dir + "/1.mp4"));
    test::processPostedEvents();
    // The posted events are handled first, so a wrongly started next job would be counted. Only
    // the first job ever ran.
    EXPECT_EQ(runs.load(), 1);
}

TEST(JoinQueueCoordinator, ShutdownBeforeTheFirstRunBeginsStartsNothing) {
    std::atomic<int> runs{0};
    JoinQueueCoordinator queue([&](const JoinRequest& r, const RunEvents&) {
        ++runs;
        return r.outputURL;
    });
    const QUuid id = queue.enqueue(request(QStringLiteral("/nonexistent/x.mp4")));
    // The job's start is still pending in the event loop at this point. Shutdown cancels it, and
    // handling the posted events afterwards must not call the executor.
    queue.shutdown();
    test::processPostedEvents();
    EXPECT_EQ(phaseOf(queue, id), Phase::cancelled);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_FALSE(queue.hasActiveWork());
}
