/*
 * Runs accepted video files one at a time and chains whatever arrives meanwhile into a following
 * batch. While idle, accept() makes the files the batch and calls runNext(); during a batch it
 * only extends the waiting list. The end handler of each file's job advances currentIndex_ and
 * calls runNext() again, which hands over to finishBatch() once the index reaches the batch size.
 * finishBatch() then ends the chain or feeds the waiting files back through accept().
 */
#include "Modes/Shared/BatchChainController.h"

#include "Platform/Foundation/FileOps.h"

#include <QFileInfo>

#include <algorithm>

namespace kivo {

namespace {

QStringList standardized(const QStringList& urls) {
    QStringList paths;
    for (const QString& url : urls) paths << FileOps::standardizedPath(url);
    return paths;
}

}  // namespace

BatchChainController::BatchChainController(AppChromeState& chrome, QString initialStatus, Texts texts,
                                           std::string runName)
    : ModeController(chrome, std::move(initialStatus)), texts_(std::move(texts)), run_(std::move(runName)) {}

void BatchChainController::setPendingURLs(const QStringList& urls) {
    // An unchanged list emits nothing. A changed one is stored as given, without the extension
    // filter and duplicate check that accept() applies.
    if (pendingURLs_ == urls) return;
    pendingURLs_ = urls;
    emit changed();
}

void BatchChainController::accept(const QStringList& urls, bool isRetry) {
    QStringList kept;
    QStringList keptPaths;
    // Dropped folders were scanned on the drop route; the paths with a video extension, each once.
    for (const QString& url : videoFiles(urls)) {
        // Repeats are judged by standardized path, but the URL is kept as it was given, in the
        // order of first appearance.
        const QString path = FileOps::standardizedPath(url);
        if (keptPaths.contains(path)) continue;
        keptPaths << path;
        kept << url;
    }
    if (kept.isEmpty()) return;
    lastScanCount_ = static_cast<int>(kept.size());
    // Registered before the branch below, so files that only wait are already known as inputs
    // while the current batch names its outputs.
    outputNames_.addInputs(kept);

    if (isProcessing()) {
        // Known: the running batch and the waiting files. A retried file that the batch has
        // already processed is not known: it waits for the next batch.
        QStringList batch = inputURLs();
        // currentIndex_ is the file in work, so it and the later files stay known. In a batch of 5
        // with index 2, the first two may be queued again and the last three may not.
        if (isRetry) batch = batch.mid(std::min<qsizetype>(currentIndex_, batch.size()));
        const QStringList known = standardized(batch) + standardized(pendingURLs_);
        QStringList waiting = pendingURLs_;
        for (qsizetype i = 0; i < kept.size(); ++i) {
            if (!known.contains(keptPaths[i])) waiting << kept[i];
        }
        pendingURLs_ = waiting;
        // The number is the whole waiting list, not this drop: with 2 files waiting and 3 new
        // ones, the text says 5.
        state().setStatusText(QStringLiteral("Added ") + QString::number(pendingURLs_.size()) + QStringLiteral(" to queue"));
        flashReceiving();
        emit changed();
        return;
    }

    // A new batch, running from this moment: a second acceptance in the same turn waits behind it.
    state().setInputs(kept);
    currentIndex_ = 0;
    state().setStatusText(texts_.running);
    state().setProgress(0);
    state().setErrorMessage(std::nullopt);
    chrome().setLastWorkingDirectory(folderOf(kept.front()));
    state().setIsProcessing(true);
    batchErrors_ = 0;
    batchLastOutput_.reset();
    flashReceiving();
    emit changed();
    runNext();
}

void BatchChainController::retryFailedItem() {
    if (!failedURL()) return;
    // Copied before the remembered failure is cleared, since accept() still needs the path
    // afterwards.
    const QString url = *failedURL();
    setFailedURL(std::nullopt);
    accept({url}, true);
}

void BatchChainController::retry(const QString& url) {
    setFailedURL(std::nullopt);
    accept({url}, true);
}

void BatchChainController::runNext() {
    const int count = static_cast<int>(inputURLs().size());
    if (currentIndex_ >= count) {
        finishBatch();
        return;
    }
    const int index = currentIndex_;
    const int total = std::max(count, 1);
    const QString input = inputURLs()[index];
    state().setStatusText(texts_.file(index + 1, count));
    // The files before this one are done, whether the engine reports early or late.
    state().setProgress(static_cast<double>(index) / total);
    emit changed();

    FileJob job = jobFor(input);
    ModeRun::Handlers handlers;
    // The index and total are captured by value, so the fraction stays tied to this file. With
    // index 2 of 4 and a value of 0.5, the batch stands at 2.5 / 4 = 0.625.
    handlers.progress = [this, index, total](double value) {
        state().setProgress(std::min((index + value) / total, 1.0));
    };
    handlers.log = job.log;
    run_.start<QString>(
        outputNames_.bind(std::move(job.work)), handlers,
        [this, input](ModeRun::End<QString> end) {
            if (end.kind == ModeRun::EndKind::completed) {
                batchLastOutput_ = *end.value;
                chrome().setLastWorkingDirectory(folderOf(*end.value));
                chrome().setLastExportedURL(*end.value);
            } else {
                // A failed or cancelled file is counted and remembered, but the batch goes on with
                // the next file.
                ++batchErrors_;
                state().setErrorMessage(end.kind == ModeRun::EndKind::cancelled
                                            ? QStringLiteral("The operation was cancelled.")
                                            : end.errorText);
                setFailedURL(input);
            }
            ++currentIndex_;
            runNext();
        },
        ModeRun::OutputGuard{input, job.expectedOutput});
}

void BatchChainController::finishBatch() {
    const int total = static_cast<int>(inputURLs().size());
    // Must come before the accept() below, which would otherwise take its busy branch and put the
    // files back on the waiting list instead of starting them.
    state().setIsProcessing(false);
    // The batch's own failures decide: a drop during the run may have cleared the error text.
    state().setStatusText(texts_.finished(batchErrors_, total));
    state().setProgress(1);
    currentIndex_ = total;
    emit changed();
    if (pendingURLs_.isEmpty()) {
        // Reached only when nothing waits, so the output names stay reserved across all batches of
        // a chain.
        outputNames_.end();
        if (batchLastOutput_) postExport(*batchLastOutput_);
        runEnded();
        return;
    }
    // The list is emptied first; files left in it would run again as another batch after this one.
    const QStringList next = std::exchange(pendingURLs_, {});
    accept(next, false);
}

std::optional<QString> BatchChainController::currentFileName() const {
    if (inputURLs().isEmpty()) return std::nullopt;
    if (currentIndex_ >= 0 && currentIndex_ < inputURLs().size()) return QFileInfo(inputURLs()[currentIndex_]).fileName();
    return QFileInfo(inputURLs().back()).fileName();
}

int BatchChainController::statusCurrent() const {
    if (inputURLs().isEmpty()) return 0;
    // The file in work counts as started: index 1 of 3 gives 2 while processing. After the end the
    // index is 3 and nothing is added, so it gives 3.
    return std::min(static_cast<int>(inputURLs().size()), currentIndex_ + (isProcessing() ? 1 : 0));
}

// Includes the waiting files, unlike the count passed to texts_.file: 3 in the batch and 2 waiting
// give 5 here and 3 there.
int BatchChainController::statusTotal() const { return static_cast<int>(inputURLs().size() + pendingURLs_.size()); }

}  // namespace kivo
