#pragma once

// The sequential join queue: runs join requests one at a time in queue order through an
// executor, keeps the record of every job (waiting, running, finished) for the join view, and
// announces finished files with "kivoVideoDidExport". Each job runs through the app's one run
// helper (ModeRun), which carries the executor's events to the GUI thread, sorts the job's end,
// cancels it through its task and removes the partial output of a failed or cancelled job.
// Lives on the GUI thread; only the executor's work runs elsewhere.

#include "Models/JoinJob.h"
#include "Models/VideoJoinerTypes.h"
#include "Platform/Foundation/ModeRun.h"
#include "Platform/Foundation/RunEvents.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kivo {

class JoinQueueCoordinator : public QObject {
    Q_OBJECT
public:
    // Performs one join on its job's task: writes the request's output (or another file it
    // returns), reports stage texts, progress and its phase (from any thread) through the events,
    // and throws CancellationError when its task is cancelled (Task::checkCancellation). Any
    // other exception fails the job with describe(error) as the text the user sees.
    using Executor = std::function<QString(const JoinRequest& request, const RunEvents& events)>;

    // The join engine's production executor.
    static Executor productionExecutor();

    // An empty queue; an empty executor means productionExecutor().
    explicit JoinQueueCoordinator(Executor executor = {}, QObject* parent = nullptr);
    // Cancels a run still in progress and waits for it (bounded); nothing else.
    ~JoinQueueCoordinator() override;

    // Every job in queue order.
    const std::vector<JoinJob>& jobs() const { return jobs_; }
    // The first job in the preparing, running or validating phase.
    std::optional<JoinJob> runningJob() const;
    std::vector<JoinJob> pendingJobs() const;
    // Jobs in a terminal phase, in queue order.
    std::vector<JoinJob> completedJobs() const;
    // A running job exists or a job waits.
    bool hasActiveWork() const;

    // Appends a waiting job and starts it when nothing runs (after the current GUI work).
    QUuid enqueue(const JoinRequest& request);
    void startNextIfNeeded();
    // A waiting job is cancelled at once; the running job shows "Cancelling..." and ends when its
    // executor returns (as cancelled, also when it returned a file). Terminal or unknown ids:
    // nothing.
    void cancel(const QUuid& id);
    // A failed or cancelled job is queued again as a new job (same clips and layout) writing
    // `outputURL`, or the old requested output when none is given. The old job stays.
    void retry(const QUuid& id, const std::optional<QString>& outputURL = std::nullopt);
    // Removes a job that is not running.
    void remove(const QUuid& id);
    void removeCompleted();
    // Moves a waiting job among the waiting jobs by `offset` (clamped), swapping it with the job
    // at the target place.
    void movePending(const QUuid& id, int offset);
    // Cancels the running job and every waiting one (at quit).
    void shutdown();

signals:
    // After every change of jobs().
    void jobsChanged();

private:
    struct ActiveRun {
        QUuid jobId;
        bool cancelledBeforeStart = false;
    };

    void run(const QUuid& id);
    void finishRun(const QUuid& id, const ModeRun::End<QString>& end);
    void applyStage(const QUuid& id, const QString& stage);
    void applyPhase(const QUuid& id, RunEvents::Phase phase);
    void applyProgress(const QUuid& id, double progress);
    JoinJob* find(const QUuid& id);
    void cancelActive();
    void markCancelled(JoinJob& job);
    void changed() { emit jobsChanged(); }

    Executor executor_;
    std::vector<JoinJob> jobs_;
    std::optional<ActiveRun> active_;
    // Last: destroyed first, while the jobs its run reports to still exist.
    ModeRun run_{"join queue run"};
};

}  // namespace kivo
