#pragma once

// The queue every batch mode runs on: files accepted wait in one list (the queue dock edits it in
// place) and are worked off one at a time on a ModeRun, each with the work a mode gives for it.
// The queue keeps the counters ("i/n", left, closed, failed), the remembered failed file and its
// retry, the output names a run reserves, the last output, the export notice and the end texts.
// A mode gives its texts and, per file, the work that writes that file's output.
//
// Two ways files accepted while work goes on are handled:
// - chain (Cut, Thumb, Face Find, Intro/Outro): files accepted while idle form a batch; files
//   accepted while a batch runs wait and form the next batch when it ends. "i/n" counts within the
//   batch. The export notice is posted for the last batch of a chain only. A retried file that the
//   running batch has already processed waits for the next batch; one the batch has still to
//   reach is not queued twice.
// - growingRun (Encode, Full and Hidden Watermark): files accepted while a file is worked on join
//   the same run, whose total grows. A run lasts until the controller is idle with nothing
//   waiting, and is processing all along, between its files too: its phase changes only when it
//   starts and ends. The file in work and the waiting ones are known; a file given twice in one
//   drop is queued twice.
//
// The counters are read from the queue itself, never kept beside it: removing or reordering a
// waiting file in the dock, or retrying one, keeps "i/n", "left" and the end text true. A run's
// (or batch's) failed files are those whose latest attempt in it failed.

#include "Modes/Shared/ModeController.h"
#include "Platform/Foundation/ModeRun.h"
#include "Platform/Foundation/OutputNames.h"

#include <functional>
#include <optional>
#include <string>

namespace kivo {

// How a growing run starts and what a retry joins.
struct BatchQueueOptions {
    // A run starts on the next event-loop turn, so files accepted in one turn (a drop and a
    // global drop, say) start together and a mode's acceptance texts are seen first.
    bool startOnNextTurn = false;
    // A file retried while idle joins the last run (its counters go on) instead of starting a
    // new one.
    bool retryJoinsLastRun = false;
};

class BatchQueueController : public ModeController {
    Q_OBJECT
public:
    enum class Policy { chain, growingRun };

    // Each text is set on the run state's status line; an empty one leaves the line as it is.
    struct Texts {
        // chain: a batch of `count` files starts.
        std::function<QString(int count)> started;
        // File `position` (from 1) of `count` starts.
        std::function<QString(int position, int count)> file;
        // Files were accepted (chain: only while a batch runs). `count`: chain, the waiting
        // files; growingRun, the waiting files plus the one in work.
        std::function<QString(int count)> queued = [](int count) {
            return QStringLiteral("Added ") + QString::number(count) + QStringLiteral(" to queue");
        };
        // growingRun: a file closed and `waiting` files wait.
        std::function<QString(int waiting)> left;
        // A batch (or run) of `total` files ends with `errors` failed ones.
        std::function<QString(int errors, int total)> finished;
    };

    using Options = BatchQueueOptions;

    // One file's work: run on the queue's task, returns the written file.
    struct FileJob {
        std::function<QString(const RunEvents&)> work;
        // Where the output goes; a file the failed work left there is removed (empty: the work
        // looks after it).
        QString expectedOutput;
        // The work's log, stage and route lines (GUI thread); any may be empty.
        RunEvents::Text log;
        RunEvents::Text stage;
        RunEvents::Text route;
        // Hears the work's progress after the run state took it (GUI thread); may be empty.
        RunEvents::Fraction progress;
    };

    BatchQueueController(AppChromeState& chrome, QString initialStatus, Policy policy, Texts texts,
                         std::string runName);
    // A queue whose run state is `state` itself (a mode's module state, which the inspector reads).
    BatchQueueController(AppChromeState& chrome, ModeRunState& state, Policy policy, Texts texts,
                         std::string runName, Options options = {});

    Policy policy() const { return policy_; }

    // Files waiting, in the order they will run; the queue dock edits it in place.
    const QStringList& waitingURLs() const { return state().inputs(); }
    void setWaitingURLs(const QStringList& urls);
    // chain: the files of the running batch, or of the last one once it has ended. growingRun:
    // the files of the run taken so far (closed and in work).
    const QStringList& batchURLs() const { return batch_; }
    // The index in batchURLs() of the file in work (or its count once all are closed).
    int currentIndex() const { return index_; }
    const std::optional<QString>& currentURL() const { return current_; }
    // Files of the batch (or run) closed, successfully or not.
    int closedCount() const { return index_; }
    // chain: the batch's files; growingRun: the run's files, taken and waiting.
    int totalCount() const;
    // Files of the running (or last) batch or run whose latest attempt failed; the run state's
    // failed count, kept until the next batch or run starts.
    int errorCount() const { return static_cast<int>(failed_.size()); }
    // The positions in batchURLs() of the closed files whose attempt failed, and failed last
    // for their file (a file retried into the run that then succeeds is no longer among them).
    const QList<int>& failedPositions() const { return failedAt_; }
    // The last successful output of the running (or last) batch or run.
    const std::optional<QString>& lastOutput() const { return lastOutput_; }

    const QString& statusText() const { return state().statusText(); }
    // chain: the running batch's fraction; growingRun: the fraction of the file in work.
    double progress() const { return state().progress(); }
    bool isProcessing() const { return state().isProcessing(); }
    const std::optional<QString>& errorMessage() const { return state().errorMessage(); }
    // How many files the latest accepted drop, global drop or retry held (0 before any).
    int lastScanCount() const { return lastScanCount_; }

    void acceptDroppedURLs(const QStringList& urls) override { accept(urls, false); }
    void retryFailedItem() override;
    // The queue dock's retry row: forgets the failed file and queues `url`.
    void retry(const QString& url);
    bool isBusy() const override { return isProcessing() || !waitingURLs().isEmpty() || startsPending_ > 0; }

    // What the status card and drop card show.
    // chain: the file in work (or the last of the batch); growingRun: the file in work, else the
    // first waiting one.
    virtual std::optional<QString> currentFileName() const;
    int statusCurrent() const;
    // chain: the batch plus the waiting files; growingRun: the run's total.
    int statusTotal() const;
    // The whole batch's (or run's) fraction.
    double statusProgress() const;
    // The drop card's count. chain: as statusTotal(); growingRun: the waiting files plus the one
    // in work.
    virtual int queueCount() const;

protected:
    // The work for one file, made on the GUI thread when the file starts (settings in force now).
    virtual FileJob jobFor(const QString& input) = 0;
    // A file's turn has come (its "i/n" is shown). By default its job runs at once; a mode with
    // a step before (a probe, say) runs that on modeRun() and then calls runJob or, when the step
    // failed, closeFile.
    virtual void startFile(const QString& input) { runJob(input, jobFor(input)); }
    // Runs `job` for the file in work; its end closes the file.
    void runJob(const QString& input, FileJob job);
    // Closes the file in work with the end of its work: the next file starts, or the run ends.
    void closeFile(const QString& input, ModeRun::End<QString> end);
    // The queue's run, for a step of the file in work before its job.
    ModeRun& modeRun() { return run_; }
    // The files of `urls` the queue hears at all: by default those with a video extension, in a
    // chain each path once (growingRun: as often as given). None: the call changes nothing.
    virtual QStringList candidates(const QStringList& urls, bool isRetry) const;
    // Which candidates join the waiting files (growingRun always; chain while a batch runs): by
    // default those not known. Known are the waiting files and the file in work, and in a chain
    // every file of the running batch, except that a retried file the batch has already
    // processed is not.
    virtual QStringList unknown(const QStringList& candidates, bool isRetry) const;
    // chain: the batch ended with files waiting. By default they are accepted anew, as if dropped
    // on an idle view, and become the next batch.
    virtual void chainNextBatch();
    // Takes every waiting file as a new batch (chain) and starts it.
    void startBatch();
    // After files were accepted, before work starts on them.
    virtual void filesAccepted(const QStringList&) {}
    // A file's work wrote `output`. By default the chrome's working folder and last export follow it.
    virtual void fileCompleted(const QString& input, const QString& output);
    // A file's work failed or was cancelled: `description` is already the error message.
    virtual void fileFailed(int /*index*/, const QString& /*description*/) {}
    // A chain's batch starts, before its first file.
    virtual void batchStarted() {}
    // A batch (or run) ended: before its end text is shown and the next batch starts or the run ends.
    virtual void batchEnded() {}
    // The end text of the batch (or run) that just ended; by default Texts::finished.
    virtual QString endText() const;
    // The output announced when the run ends; by default its last successful one.
    virtual std::optional<QString> announcedOutput() const { return lastOutput_; }
    // Standardized paths: the identity of a file wherever the queue looks for one already known.
    static QStringList standardized(const QStringList& urls);
    // `urls` without repeats and without those whose standardized path is in `knownPaths`.
    static QStringList eachPathOnce(const QStringList& urls, QStringList knownPaths = {});

private:
    void accept(const QStringList& urls, bool isRetry);
    void runNext();
    void finish();
    // "i/n" of the file in work.
    QString fileText() const;
    // A file is in work (a growing run is processing between its files too, with none in work).
    bool fileInWork() const;
    // A new batch or run: no file of it has failed yet.
    void forgetFailures();

    Policy policy_;
    Texts texts_;
    Options options_;
    // Starts asked for on a later turn and not yet taken.
    int startsPending_ = 0;
    ModeRun run_;
    // The run's outputs never replace its files or each other's outputs.
    OutputNames::Run outputNames_;
    QStringList batch_;
    int index_ = 0;
    std::optional<QString> current_;
    QStringList failed_;
    QList<int> failedAt_;
    std::optional<QString> lastOutput_;
    int lastScanCount_ = 0;
};

}  // namespace kivo
