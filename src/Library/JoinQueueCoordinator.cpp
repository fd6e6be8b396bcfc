#include "Library/JoinQueueCoordinator.h"

#include "Models/AppChromeState.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/NotificationCenter.h"

#include <QFileInfo>
#include <QPointer>

#include <algorithm>

namespace kivo {

namespace {

constexpr int kMaxLogLines = 12;

QString clipsText(int count) { return QString::number(count) + QStringLiteral(" clips"); }

// Removes a partial output of a failed or cancelled run: a plain file only, and never one of the
// request's own inputs (an executor that refused an output equal to an input must not cost the
// user that input).
void removePartialOutput(const JoinRequest& request) {
    const QString output = FileOps::standardizedPath(request.outputURL);
    if (output.isEmpty()) return;
    for (const VideoItem& clip : request.clips) {
        if (FileOps::standardizedPath(clip.url) == output) return;
    }
    FileOps::removeFile(output);
}

}  // namespace

JoinQueueCoordinator::JoinQueueCoordinator(Executor executor, QObject* parent)
    : QObject(parent), executor_(executor ? std::move(executor) : productionExecutor()) {}

JoinQueueCoordinator::~JoinQueueCoordinator() {
    if (active_) {
        if (active_->token) active_->token->cancel();
        if (active_->task.isValid()) active_->task.cancel();
        // The run ends promptly once cancelled; it must not outlive the queue.
        active_->task.wait();
    }
}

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

JoinJob* JoinQueueCoordinator::find(const QUuid& id) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const JoinJob& job) { return job.id == id; });
    return it == jobs_.end() ? nullptr : &*it;
}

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
    active_ = ActiveRun{id, nullptr, {}, false};
    // Runs after the current GUI-thread work, so several enqueues in one go start only the
    // first job. Dropped with this object.
    QMetaObject::invokeMethod(this, [this, id] { run(id); }, Qt::QueuedConnection);
}

void JoinQueueCoordinator::run(const QUuid& id) {
    JoinJob* job = find(id);
    if (!job || job->phase != JoinJob::Phase::queued || !active_ || active_->taskCancelled) {
        active_.reset();
        startNextIfNeeded();
        return;
    }

    const JoinRequest request = job->request;
    auto token = std::make_shared<JoinCancellationToken>();
    active_->token = token;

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

    const QPointer<JoinQueueCoordinator> self(this);
    StageHandler stage = [self, id](const QString& text) {
        MainThread::post([self, id, text] {
            if (self) self->applyStage(id, text);
        });
    };
    ProgressHandler progress = [self, id](double value) {
        MainThread::post([self, id, value] {
            if (self) self->applyProgress(id, value);
        });
    };

    active_->task = Task::run("join queue run", nullptr, [executor = executor_, request, token, stage, progress, self, id] {
        std::optional<QString> written;
        std::exception_ptr error;
        try {
            written = executor(request, token, stage, progress);
        } catch (...) {
            error = std::current_exception();
        }
        MainThread::post([self, id, written, error] {
            if (self) self->finishRun(id, written, error);
        });
    });
}

void JoinQueueCoordinator::finishRun(const QUuid& id, std::optional<QString> written, std::exception_ptr error) {
    // The run posted this as its last step: its thread is ending; join it.
    if (active_ && active_->jobId == id) active_->task.wait();
    const bool taskCancelled = active_ && active_->jobId == id && active_->task.isValid() && active_->task.isCancelled();
    const auto token = active_ && active_->jobId == id ? active_->token : nullptr;
    JoinJob* job = find(id);
    if (job) {
        bool cancelled = false;
        QString failure;
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const CancellationError&) {
                cancelled = true;
            } catch (const std::exception& e) {
                failure = describe(e);
            } catch (...) {
                failure = describeCurrentException();
            }
        } else {
            cancelled = taskCancelled || (token && token->isCancelled());
        }

        if (cancelled) {
            removePartialOutput(job->request);
            markCancelled(*job);
            changed();
        } else if (error) {
            removePartialOutput(job->request);
            job->phase = JoinJob::Phase::failed;
            job->status = QStringLiteral("Failed");
            job->detail = failure;
            job->errorMessage = failure;
            job->logLines.append(QStringLiteral("Failed: ") + failure);
            changed();
        } else {
            const QString output = written.value_or(job->request.outputURL);
            job->phase = JoinJob::Phase::completed;
            job->progress = 1;
            job->status = QStringLiteral("Completed");
            job->detail = QFileInfo(output).fileName();
            job->outputURL = output;
            job->logLines.append(QStringLiteral("Done"));
            changed();
            NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoDidExport(), QVariant(output));
        }
    }
    if (active_ && active_->jobId == id) active_.reset();
    startNextIfNeeded();
}

void JoinQueueCoordinator::applyStage(const QUuid& id, const QString& stage) {
    JoinJob* job = find(id);
    // A report that reaches the GUI thread after its job ended (or was removed) is dropped.
    if (!job || !isActive(job->phase)) return;
    if (stage.toLower().contains(QLatin1String("validat"))) {
        job->status = QStringLiteral("Validating");
        job->phase = JoinJob::Phase::validating;
    } else {
        job->status = QStringLiteral("Joining");
        job->phase = JoinJob::Phase::running;
    }
    job->detail = stage;
    job->logLines.append(stage);
    while (job->logLines.size() > kMaxLogLines) job->logLines.removeFirst();
    changed();
}

void JoinQueueCoordinator::applyProgress(const QUuid& id, double progress) {
    JoinJob* job = find(id);
    if (!job || !isActive(job->phase)) return;
    job->progress = progress > 1 ? 1.0 : (progress > 0 ? progress : 0.0);  // NaN counts as 0
    changed();
}

void JoinQueueCoordinator::markCancelled(JoinJob& job) {
    job.phase = JoinJob::Phase::cancelled;
    job.status = QStringLiteral("Cancelled");
    job.detail.reset();
}

void JoinQueueCoordinator::cancelActive() {
    if (!active_) return;
    if (active_->token) active_->token->cancel();
    if (active_->task.isValid()) {
        active_->task.cancel();
    } else {
        active_->taskCancelled = true;
    }
}

void JoinQueueCoordinator::cancel(const QUuid& id) {
    JoinJob* job = find(id);
    if (!job) return;
    if (job->phase == JoinJob::Phase::queued) {
        markCancelled(*job);
        changed();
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

void JoinQueueCoordinator::retry(const QUuid& id, const std::optional<QString>& outputURL) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const JoinJob& job) {
        return job.id == id && (job.phase == JoinJob::Phase::failed || job.phase == JoinJob::Phase::cancelled);
    });
    if (it == jobs_.end()) return;
    JoinRequest request{it->request.clips, it->request.layoutMode, outputURL.value_or(it->request.outputURL)};
    enqueue(request);
}

void JoinQueueCoordinator::remove(const QUuid& id) {
    if (!find(id)) return;
    const auto running = runningJob();
    if (running && running->id == id) return;
    std::erase_if(jobs_, [&](const JoinJob& job) { return job.id == id; });
    changed();
}

void JoinQueueCoordinator::removeCompleted() {
    const auto removed = std::erase_if(jobs_, [](const JoinJob& job) { return isTerminal(job.phase); });
    if (removed > 0) changed();
}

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
