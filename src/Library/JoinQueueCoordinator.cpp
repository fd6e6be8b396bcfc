/*
 * Runs join jobs one at a time from a list that also keeps the finished ones. enqueue appends a
 * job, startNextIfNeeded reserves the single slot (active_) and posts run(), and run() hands the
 * request to the executor through run_. Reports come back to the apply functions, and finishRun
 * records the end, frees the slot and starts the next job. Callbacks carry the job's id instead of
 * a pointer, because the list can change between two of them.
 */
#include "Library/JoinQueueCoordinator.h"

#include "Models/AppChromeState.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/NotificationCenter.h"

#include <QFileInfo>

#include <algorithm>

namespace kivo {

namespace {

// Applied when a stage is added, dropping the oldest lines. The closing "Done" or "Failed" line
// comes on top, so a finished job can hold 13.
constexpr int kMaxLogLines = 12;

QString clipsText(int count) { return QString::number(count) + QStringLiteral(" clips"); }

// What a job's run may leave behind: the file at the requested output, never one of the clips
// (an executor that refused an output equal to an input must not cost the user that input).
ModeRun::OutputGuard outputGuard(const JoinRequest& request) {
    ModeRun::OutputGuard guard;
    guard.output = request.outputURL;
    for (const VideoItem& clip : request.clips) guard.otherInputs.append(clip.url);
    // The user was told the job stops: a file it finished anyway is not kept.
    guard.cancelOverridesSuccess = true;
    return guard;
}

}  // namespace

JoinQueueCoordinator::JoinQueueCoordinator(Executor executor, QObject* parent)
    : QObject(parent), executor_(executor ? std::move(executor) : productionExecutor()) {}

// The run helper cancels a run still going and waits for it.
JoinQueueCoordinator::~JoinQueueCoordinator() = default;

// Returns a copy. A job whose start is posted but has not happened yet is still queued, so it is
// not reported here although active_ already names it.
std::optional<JoinJob> JoinQueueCoordinator::runningJob() const {
    for (const JoinJob& job : jobs_) {
        if (isActive(job.phase)) return job;
    }
    return std::nullopt;
}

std::vector<JoinJob> JoinQueueCoordinator::pendingJobs() const {
    std::vector<JoinJob> result;
    std::copy_if(jobs_.begin(), jobs_.end(), std::back_inserter(result),
                 [](const JoinJob& job) { return job.phase == JoinJob::Phase::queued; });
    return result;
}

std::vector<JoinJob> JoinQueueCoordinator::completedJobs() const {
    std::vector<JoinJob> result;
    std::copy_if(jobs_.begin(), jobs_.end(), std::back_inserter(result),
                 [](const JoinJob& job) { return isTerminal(job.phase); });
    return result;
}

bool JoinQueueCoordinator::hasActiveWork() const {
    return std::any_of(jobs_.begin(), jobs_.end(), [](const JoinJob& job) {
        return isActive(job.phase) || job.phase == JoinJob::Phase::queued;
    });
}

// The pointer goes into jobs_ and can go stale once a job is added or removed, so look the job up
// again instead of storing it.
JoinJob* JoinQueueCoordinator::find(const QUuid& id) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const JoinJob& job) { return job.id == id; });
    return it == jobs_.end() ? nullptr : &*it;
}

// The job is still queued when this returns, even if the slot was free, because its start is only
// posted. The caller therefore has the id before the job begins preparing.
QUuid JoinQueueCoordinator::enqueue(const JoinRequest& request) {
    JoinJob job;
    job.id = QUuid::createUuid();
    job.request = request;
    job.createdAt = QDateTime::currentDateTime();
    job.phase = JoinJob::Phase::queued;
    job.progress = 0;
    job.status = QStringLiteral("Waiting");
    job.detail = clipsText(job.clipCount());
    jobs_.push_back(job);
    changed();
    startNextIfNeeded();
    return job.id;
}

void JoinQueueCoordinator::startNextIfNeeded() {
    if (active_) return;
    auto next = std::find_if(jobs_.begin(), jobs_.end(),
                             [](const JoinJob& job) { return job.phase == JoinJob::Phase::queued; });
    if (next == jobs_.end()) return;
    const QUuid id = next->id;
    // Reserved here and not in run(), so a second call before the posted start returns at the
    // first check and cannot post another one.
    active_ = ActiveRun{id, false};
    // Runs after the current GUI-thread work, so several enqueues in one go start only the
    // first job. Dropped with this object.
    QMetaObject::invokeMethod(this, [this, id] { run(id); }, Qt::QueuedConnection);
}

// Checks everything again, since the job may have been cancelled or removed after its start was
// posted. In that case the slot is freed first and the next job sought, otherwise the queue would
// stand still behind a job that never runs.
void JoinQueueCoordinator::run(const QUuid& id) {
    JoinJob* job = find(id);
    if (!job || job->phase != JoinJob::Phase::queued || !active_ || active_->cancelledBeforeStart) {
        active_.reset();
        startNextIfNeeded();
        return;
    }

    const JoinRequest request = job->request;
    const QString clips = clipsText(job->clipCount());
    job->phase = JoinJob::Phase::preparing;
    job->status = QStringLiteral("Preparing");
    job->detail = QStringLiteral("Inspecting ") + clips;
    job->logLines = QStringList{QStringLiteral("Preparing join...")};
    changed();

    job->phase = JoinJob::Phase::running;
    job->status = QStringLiteral("Joining");
    job->detail = QStringLiteral("Starting pipeline");
    changed();

    ModeRun::Handlers handlers;
    handlers.stage = [this, id](const QString& text) { applyStage(id, text); };
    handlers.phase = [this, id](RunEvents::Phase phase) { applyPhase(id, phase); };
    handlers.progress = [this, id](double value) { applyProgress(id, value); };
    // The lambda owns copies of the executor and the request, so the work does not depend on
    // jobs_, which may change during the run.
    run_.start<QString>([executor = executor_, request](const RunEvents& events) { return executor(request, events); },
                        std::move(handlers), [this, id](ModeRun::End<QString> end) { finishRun(id, end); },
                        outputGuard(request));
}

void JoinQueueCoordinator::finishRun(const QUuid& id, const ModeRun::End<QString>& end) {
    if (JoinJob* job = find(id)) {
        switch (end.kind) {
        case ModeRun::EndKind::cancelled:
            markCancelled(*job);
            changed();
            break;
        case ModeRun::EndKind::failed: {
            // Why, in words: the error's reason (its sentence, else the engine's cause) beside the
            // error's own text, or alone in place of an error code; the job's log keeps the error's
            // text with the technical cause.
            const QString description = failureText(end.errorText, end.errorReason);
            job->phase = JoinJob::Phase::failed;
            job->status = QStringLiteral("Failed");
            job->detail = description;
            job->errorMessage = description;
            const QString cause = end.errorCause.trimmed();
            // The cause is added only when it says something new: error text "Export failed" with
            // cause "disk full" logs both, but a cause already contained in the text is not
            // repeated.
            job->logLines.append(QStringLiteral("Failed: ") + end.errorText +
                                 (cause.isEmpty() || end.errorText.contains(cause) ? QString() : QStringLiteral(" \u2014 ") + cause));
            changed();
            break;
        }
        case ModeRun::EndKind::completed: {
            // A run that completes without returning a path counts as written to the requested
            // output.
            const QString output = end.value.value_or(job->request.outputURL);
            job->phase = JoinJob::Phase::completed;
            job->progress = 1;
            job->status = QStringLiteral("Completed");
            job->detail = QFileInfo(output).fileName();
            job->outputURL = output;
            job->logLines.append(QStringLiteral("Done"));
            changed();
            // Posted after the job is completed and announced, so an observer that looks at the
            // queue finds the finished state.
            NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoDidExport(), QVariant(output));
            break;
        }
        }
    }
    // Outside the lookup, so the slot is freed even when the job is no longer in the list. It must
    // come before startNextIfNeeded, which does nothing while the slot is taken.
    if (active_ && active_->jobId == id) active_.reset();
    startNextIfNeeded();
}

void JoinQueueCoordinator::applyStage(const QUuid& id, const QString& stage) {
    JoinJob* job = find(id);
    // A report that reaches the GUI thread after its job ended (or was removed) is dropped.
    if (!job || !isActive(job->phase)) return;
    job->detail = stage;
    job->logLines.append(stage);
    while (job->logLines.size() > kMaxLogLines) job->logLines.removeFirst();
    changed();
}

void JoinQueueCoordinator::applyPhase(const QUuid& id, RunEvents::Phase phase) {
    JoinJob* job = find(id);
    // Without this check a late report would make an ended job active again.
    if (!job || !isActive(job->phase)) return;
    switch (phase) {
    case RunEvents::Phase::preparing:
        job->phase = JoinJob::Phase::preparing;
        job->status = QStringLiteral("Preparing");
        break;
    case RunEvents::Phase::running:
        job->phase = JoinJob::Phase::running;
        job->status = QStringLiteral("Joining");
        break;
    case RunEvents::Phase::validating:
        job->phase = JoinJob::Phase::validating;
        job->status = QStringLiteral("Validating");
        break;
    }
    changed();
}

void JoinQueueCoordinator::applyProgress(const QUuid& id, double progress) {
    JoinJob* job = find(id);
    if (!job || !isActive(job->phase)) return;
    // 1.2 becomes 1.0 and -0.1 becomes 0.0; NaN fails both comparisons and so falls through to the
    // last value.
    job->progress = progress > 1 ? 1.0 : (progress > 0 ? progress : 0.0);  // NaN counts as 0
    changed();
}

// Leaves progress and log lines as they were and announces nothing: the caller calls changed(),
// which lets shutdown() mark several jobs with one announcement.
void JoinQueueCoordinator::markCancelled(JoinJob& job) {
    job.phase = JoinJob::Phase::cancelled;
    job.status = QStringLiteral("Cancelled");
    job.detail.reset();
}

void JoinQueueCoordinator::cancelActive() {
    if (!active_) return;
    if (run_.isRunning()) {
        run_.cancel();
    } else {
        active_->cancelledBeforeStart = true;
    }
}

// A queued job is cancelled on the spot. An active one only gets a new status here; its phase
// turns to cancelled in finishRun, when the run has ended. Jobs in other phases are left alone.
void JoinQueueCoordinator::cancel(const QUuid& id) {
    JoinJob* job = find(id);
    if (!job) return;
    if (job->phase == JoinJob::Phase::queued) {
        markCancelled(*job);
        changed();
        // If the cancelled job held the slot, this does nothing yet: the posted run() finds the
        // job no longer queued, frees the slot and moves on.
        startNextIfNeeded();
        return;
    }
    const auto running = runningJob();
    if (running && running->id == id) {
        job->status = QStringLiteral("Cancelling...");
        changed();
        cancelActive();
    }
}

// Adds a new job with its own id at the end of the queue and leaves the old one in the list. Clips
// and layout mode are taken over, and so is the output path unless another is given.
void JoinQueueCoordinator::retry(const QUuid& id, const std::optional<QString>& outputURL) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const JoinJob& job) {
        return job.id == id && (job.phase == JoinJob::Phase::failed || job.phase == JoinJob::Phase::cancelled);
    });
    if (it == jobs_.end()) return;
    // Copied out before enqueue, because appending to jobs_ can invalidate the iterator.
    JoinRequest request{it->request.clips, it->request.layoutMode, outputURL.value_or(it->request.outputURL)};
    enqueue(request);
}

// Refuses the active job, which must be cancelled first. A queued job can go even when its start
// is already posted, as run() copes with a missing id.
void JoinQueueCoordinator::remove(const QUuid& id) {
    if (!find(id)) return;
    const auto running = runningJob();
    if (running && running->id == id) return;
    std::erase_if(jobs_, [&](const JoinJob& job) { return job.id == id; });
    changed();
}

// Uses the same test as completedJobs(), so it clears exactly the jobs listed there.
void JoinQueueCoordinator::removeCompleted() {
    const auto removed = std::erase_if(jobs_, [](const JoinJob& job) { return isTerminal(job.phase); });
    if (removed > 0) changed();
}

// Counts positions among queued jobs only, so jobs in other phases keep their places. With queued
// jobs A, B, C at indexes 2, 3, 4, moving C by -1 swaps indexes 4 and 3. An offset of -5 is
// clamped to the first position and swaps C with A, giving C, B, A: the two trade places and
// nothing between them shifts.
void JoinQueueCoordinator::movePending(const QUuid& id, int offset) {
    std::vector<size_t> queued;
    for (size_t i = 0; i < jobs_.size(); ++i) {
        if (jobs_[i].phase == JoinJob::Phase::queued) queued.push_back(i);
    }
    auto it = std::find_if(queued.begin(), queued.end(), [&](size_t i) { return jobs_[i].id == id; });
    if (it == queued.end()) return;
    const long position = it - queued.begin();
    const long target = std::clamp<long>(position + offset, 0, static_cast<long>(queued.size()) - 1);
    if (target == position) return;
    std::swap(jobs_[queued[position]], jobs_[queued[target]]);
    changed();
}

// Marking the queued jobs cancelled keeps finishRun from starting another one when the current run
// ends. A job already running is only asked to stop and gets its final phase in finishRun.
void JoinQueueCoordinator::shutdown() {
    cancelActive();
    bool any = false;
    for (JoinJob& job : jobs_) {
        if (job.phase == JoinJob::Phase::queued) {
            markCancelled(job);
            any = true;
        }
    }
    if (any) changed();
}

}  // namespace kivo
