#include "Modes/Shared/BatchQueueController.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"

#include <QFileInfo>

#include <algorithm>

namespace kivo {

BatchQueueController::BatchQueueController(AppChromeState& chrome, QString initialStatus, Policy policy, Texts texts,
                                           std::string runName)
    : ModeController(chrome, std::move(initialStatus)),
      policy_(policy),
      texts_(std::move(texts)),
      run_(std::move(runName)) {}

BatchQueueController::BatchQueueController(AppChromeState& chrome, ModeRunState& state, Policy policy, Texts texts,
                                           std::string runName, Options options)
    : ModeController(chrome, state),
      policy_(policy),
      texts_(std::move(texts)),
      options_(options),
      run_(std::move(runName)) {}

QStringList BatchQueueController::standardized(const QStringList& urls) {
    QStringList paths;
    for (const QString& url : urls) paths << FileOps::standardizedPath(url);
    return paths;
}

int BatchQueueController::totalCount() const {
    const auto taken = static_cast<int>(batch_.size());
    return policy_ == Policy::chain ? taken : taken + static_cast<int>(waitingURLs().size());
}

void BatchQueueController::setWaitingURLs(const QStringList& urls) {
    if (urls == waitingURLs()) return;
    state().setInputs(urls);
    // The run's total follows the queue at once.
    if (policy_ == Policy::growingRun && isProcessing() && texts_.file) state().setStatusText(fileText());
    emit changed();
}

QStringList BatchQueueController::eachPathOnce(const QStringList& urls, QStringList knownPaths) {
    QStringList kept;
    for (const QString& url : urls) {
        const QString path = FileOps::standardizedPath(url);
        if (knownPaths.contains(path)) continue;
        knownPaths << path;
        kept << url;
    }
    return kept;
}

QStringList BatchQueueController::candidates(const QStringList& urls, bool) const {
    const QStringList videos = videoFiles(urls);
    return policy_ == Policy::growingRun ? videos : eachPathOnce(videos);
}

QStringList BatchQueueController::unknown(const QStringList& candidates, bool isRetry) const {
    QStringList known = standardized(waitingURLs());
    if (policy_ == Policy::chain) {
        // A retried file that the batch has already processed is not known: it waits for the next batch.
        known += standardized(isRetry ? batch_.mid(std::min<qsizetype>(index_, batch_.size())) : batch_);
    } else if (current_) {
        known << FileOps::standardizedPath(*current_);
    }
    QStringList fresh;
    for (const QString& url : candidates) {
        if (!known.contains(FileOps::standardizedPath(url))) fresh << url;
    }
    return fresh;
}

void BatchQueueController::accept(const QStringList& urls, bool isRetry) {
    const QStringList heard = candidates(urls, isRetry);
    if (heard.isEmpty()) return;
    const bool chain = policy_ == Policy::chain;
    if (chain && !isProcessing()) {
        // A new batch, running from this moment: a second acceptance in the same turn waits behind it.
        lastScanCount_ = static_cast<int>(heard.size());
        outputNames_.addInputs(heard);
        state().setInputs(waitingURLs() + heard);
        state().setErrorMessage(std::nullopt);
        chrome().setLastWorkingDirectory(folderOf(heard.front()));
        flashReceiving();
        filesAccepted(heard);
        startBatch();
        return;
    }

    const QStringList fresh = unknown(heard, isRetry);
    // A growing run hears only new files; a chain notes every drop, even of known files.
    if (!chain && fresh.isEmpty()) return;
    lastScanCount_ = static_cast<int>(heard.size());
    outputNames_.addInputs(fresh);
    if (!chain && !isProcessing() && waitingURLs().isEmpty() && startsPending_ == 0 &&
        !(isRetry && options_.retryJoinsLastRun)) {
        // A new run: fresh counters.
        batch_.clear();
        index_ = 0;
        forgetFailures();
        lastOutput_.reset();
    }
    state().setInputs(waitingURLs() + fresh);
    const int inWork = isProcessing() ? 1 : 0;
    if (texts_.queued) {
        const auto waiting = static_cast<int>(waitingURLs().size());
        state().setStatusText(texts_.queued(chain ? waiting : waiting + inWork));
    }
    if (!chain) {
        state().setErrorMessage(std::nullopt);
        chrome().setLastWorkingDirectory(folderOf(fresh.front()));
    }
    flashReceiving();
    if (!fresh.isEmpty()) filesAccepted(fresh);
    emit changed();
    if (chain || isProcessing()) return;
    if (!options_.startOnNextTurn) {
        runNext();
        return;
    }
    ++startsPending_;
    QMetaObject::invokeMethod(
        this,
        [this] {
            --startsPending_;
            if (isProcessing()) return;
            // The waiting files may all have been removed meanwhile: then no run starts, and the
            // names reserved for them are released.
            if (waitingURLs().isEmpty()) {
                outputNames_.end();
                emit changed();
                runEnded();
                return;
            }
            runNext();
        },
        Qt::QueuedConnection);
}

void BatchQueueController::retryFailedItem() {
    if (!failedURL()) return;
    const QString url = *failedURL();
    setFailedURL(std::nullopt);
    accept({url}, true);
}

void BatchQueueController::retry(const QString& url) {
    setFailedURL(std::nullopt);
    accept({url}, true);
}

void BatchQueueController::startBatch() {
    if (isProcessing() || waitingURLs().isEmpty()) return;
    batch_ = waitingURLs();
    state().setInputs({});
    index_ = 0;
    forgetFailures();
    lastOutput_.reset();
    if (texts_.started) state().setStatusText(texts_.started(static_cast<int>(batch_.size())));
    state().setProgress(0);
    state().setIsProcessing(true);
    batchStarted();
    emit changed();
    runNext();
}

void BatchQueueController::chainNextBatch() {
    const QStringList next = waitingURLs();
    state().setInputs({});
    accept(next, false);
}

QString BatchQueueController::fileText() const { return texts_.file(index_ + 1, totalCount()); }

void BatchQueueController::runNext() {
    const bool chain = policy_ == Policy::chain;
    if (chain ? index_ >= batch_.size() : waitingURLs().isEmpty()) {
        finish();
        return;
    }
    QString input;
    if (chain) {
        input = batch_[index_];
    } else {
        QStringList waiting = waitingURLs();
        input = waiting.takeFirst();
        // The file joins the run's files before it leaves the waiting ones: the run's total never
        // drops for a moment.
        batch_ << input;
        state().setInputs(waiting);
        state().setIsProcessing(true);
        state().setErrorMessage(std::nullopt);
    }
    current_ = input;
    const int total = std::max(totalCount(), 1);
    if (texts_.file) state().setStatusText(fileText());
    // A chain shows the batch's fraction: the files before this one are done, whether the engine
    // reports early or late. A growing run shows the file's own.
    state().setProgress(chain ? static_cast<double>(index_) / total : 0.0);
    emit changed();
    startFile(input);
}

void BatchQueueController::runJob(const QString& input, FileJob job) {
    const int index = index_;
    const int total = std::max(totalCount(), 1);
    ModeRun::Handlers handlers;
    if (policy_ == Policy::chain) {
        handlers.progress = [this, index, total, hear = job.progress](double value) {
            state().setProgress(std::min((index + value) / total, 1.0));
            if (hear) hear(value);
        };
    } else {
        handlers.progress = [this, hear = job.progress](double value) {
            state().setProgress(value);
            if (hear) hear(value);
        };
    }
    handlers.log = std::move(job.log);
    handlers.stage = std::move(job.stage);
    handlers.route = std::move(job.route);
    run_.start<QString>(
        outputNames_.bind(std::move(job.work)), handlers,
        [this, input](ModeRun::End<QString> end) { closeFile(input, std::move(end)); },
        ModeRun::OutputGuard{input, job.expectedOutput});
}

void BatchQueueController::closeFile(const QString& input, ModeRun::End<QString> end) {
    // The file is closed before anyone hears of its end: a retry heard now finds it processed.
    const int index = index_++;
    current_.reset();
    const QString path = FileOps::standardizedPath(input);
    if (end.kind == ModeRun::EndKind::completed) {
        // A retried file that now succeeds is no longer a failure of the run.
        failed_.removeAll(path);
        failedAt_.removeIf([&](int at) { return FileOps::standardizedPath(batch_.value(at)) == path; });
        state().setFailedCount(errorCount());
        lastOutput_ = *end.value;
        // The file given again later in this run is a new request: its output takes a new name.
        outputNames_.reservation()->complete(input, *end.value);
        if (policy_ == Policy::growingRun) state().setProgress(1);
        fileCompleted(input, *end.value);
    } else {
        if (!failed_.contains(path)) failed_ << path;
        failedAt_ << index;
        // The run's own fact, which the next file's start does not clear (its error line it does).
        state().setFailedCount(errorCount());
        // The error line says why in words: the error's reason (its sentence naming the file, else
        // the engine's cause) beside the error's own text. The log keeps the technical cause.
        const QString description = end.kind == ModeRun::EndKind::cancelled
                                        ? QStringLiteral("The operation was cancelled.")
                                        : failureText(end.errorText, end.errorReason);
        state().setErrorMessage(description);
        // The failed row gives the reason alone when there is one.
        setFailedURL(input, end.errorReason.trimmed().isEmpty() ? description : end.errorReason.trimmed());
        fileFailed(index, description);
    }
    // A growing run stays processing from its first file's start to its last file's end: with
    // files waiting the next one starts now, and only the run's end (finish) sets it idle. No one
    // watching sees the run end and start again between two of its files.
    if (policy_ == Policy::growingRun && !waitingURLs().isEmpty()) {
        if (texts_.left) state().setStatusText(texts_.left(static_cast<int>(waitingURLs().size())));
        state().setProgress(0);
        emit changed();
    }
    runNext();
}

void BatchQueueController::forgetFailures() {
    failed_.clear();
    failedAt_.clear();
    state().setFailedCount(0);
}

void BatchQueueController::fileCompleted(const QString&, const QString& output) {
    chrome().setLastWorkingDirectory(folderOf(output));
    chrome().setLastExportedURL(output);
}

QString BatchQueueController::endText() const {
    return texts_.finished ? texts_.finished(errorCount(), totalCount()) : statusText();
}

void BatchQueueController::finish() {
    state().setIsProcessing(false);
    state().setProgress(1);
    batchEnded();
    const bool nothingWaits = policy_ == Policy::growingRun || waitingURLs().isEmpty();
    endBatch(endText(), nothingWaits, outputNames_, announcedOutput());
    if (!nothingWaits) chainNextBatch();
}

std::optional<QString> BatchQueueController::currentFileName() const {
    if (policy_ == Policy::growingRun) {
        if (current_) return QFileInfo(*current_).fileName();
        if (!waitingURLs().isEmpty()) return QFileInfo(waitingURLs().front()).fileName();
        return std::nullopt;
    }
    if (batch_.isEmpty()) return std::nullopt;
    if (index_ >= 0 && index_ < batch_.size()) return QFileInfo(batch_[index_]).fileName();
    return QFileInfo(batch_.back()).fileName();
}

bool BatchQueueController::fileInWork() const { return policy_ == Policy::growingRun ? current_.has_value() : isProcessing(); }

int BatchQueueController::statusCurrent() const {
    const int total = totalCount();
    if (total < 1) return 0;
    return std::min(total, index_ + (fileInWork() ? 1 : 0));
}

int BatchQueueController::statusTotal() const {
    if (policy_ == Policy::growingRun) return totalCount();
    return static_cast<int>(batch_.size() + waitingURLs().size());
}

double BatchQueueController::statusProgress() const {
    if (policy_ == Policy::chain) return progress();
    const int total = totalCount();
    if (total < 1) return 0;
    return (index_ + (fileInWork() ? progress() : 0.0)) / total;
}

int BatchQueueController::queueCount() const {
    if (policy_ == Policy::chain) return statusTotal();
    return static_cast<int>(waitingURLs().size()) + (fileInWork() ? 1 : 0);
}

}  // namespace kivo
