#include "Modes/Encode/EncodeController.h"

#include "Models/VideoJob.h"
#include "Platform/Foundation/FileOps.h"

#include <QFileInfo>

#include <algorithm>

namespace kivo {

EncodeController::EncodeController(AppChromeState& chrome, Engine engine)
    : ModeController(chrome, QStringLiteral("Drop videos")),
      engine_(engine ? std::move(engine) : Engine(&VideoEncoder::encode)) {}

void EncodeController::setPreset(VideoEncodePreset preset) {
    if (preset_ == preset) return;
    preset_ = preset;
    emit changed();
}

void EncodeController::setQueuedURLs(const QStringList& urls) {
    if (urls == queuedURLs()) return;
    // The run's total follows the queue: a file removed from it is no longer part of the run.
    totalCount_ = std::max(totalCount_ + static_cast<int>(urls.size() - queuedURLs().size()),
                           completedCount_ + (isProcessing() ? 1 : 0));
    state().setInputs(urls);
    if (isProcessing()) state().setStatusText(encodingText());
}

void EncodeController::acceptDroppedURLs(const QStringList& urls) {
    // Known: every waiting file and the one being encoded. Repeats within one call stay.
    QStringList known;
    for (const QString& url : queuedURLs()) known << FileOps::standardizedPath(url);
    if (currentURL_) known << FileOps::standardizedPath(*currentURL_);
    QStringList fresh;
    for (const QString& url : videoFiles(urls)) {
        if (!known.contains(FileOps::standardizedPath(url))) fresh << url;
    }
    if (fresh.isEmpty()) return;
    outputNames_.addInputs(fresh);

    if (!isProcessing() && queuedURLs().isEmpty()) {
        completedCount_ = 0;
        totalCount_ = 0;
        failedInRun_ = 0;
        lastOutput_.reset();
    }
    state().setInputs(queuedURLs() + fresh);
    totalCount_ += static_cast<int>(fresh.size());
    const int waiting = static_cast<int>(queuedURLs().size()) + (isProcessing() ? 1 : 0);
    state().setStatusText(QStringLiteral("Queued ") + QString::number(waiting) + QStringLiteral(" video(s)"));
    state().setErrorMessage(std::nullopt);
    chrome().setLastWorkingDirectory(folderOf(fresh.front()));
    flashReceiving();
    emit changed();
    runNextEncodeIfNeeded();
}

void EncodeController::retryFailedItem() {
    if (!failedURL()) return;
    const QString url = *failedURL();
    setFailedURL(std::nullopt);
    acceptDroppedURLs({url});
}

void EncodeController::retry(const QString& url) {
    setFailedURL(std::nullopt);
    acceptDroppedURLs({url});
}

void EncodeController::runNextEncodeIfNeeded() {
    if (isProcessing() || queuedURLs().isEmpty()) return;
    QStringList waiting = queuedURLs();
    const QString input = waiting.takeFirst();
    state().setInputs(waiting);
    currentURL_ = input;
    state().setIsProcessing(true);
    state().setStatusText(encodingText());
    state().setErrorMessage(std::nullopt);
    state().setProgress(0);
    emit changed();

    // The preset in force now; one picked later applies from the next file on.
    const VideoEncoder::EncodeSettings settings{preset_};
    ModeRun::Handlers handlers;
    handlers.progress = [this](double value) { state().setProgress(value); };
    run_.start<QString>(
        outputNames_.bind(
            [engine = engine_, input, settings](const RunEvents& events) { return engine(input, settings, events); }),
        handlers,
        [this, input](ModeRun::End<QString> end) {
            ++completedCount_;
            if (end.kind == ModeRun::EndKind::completed) {
                const QString output = *end.value;
                state().setProgress(1);
                chrome().setLastWorkingDirectory(folderOf(output));
                chrome().setLastExportedURL(output);
                lastOutput_ = output;
            } else {
                ++failedInRun_;
                state().setErrorMessage(end.kind == ModeRun::EndKind::cancelled
                                            ? QStringLiteral("The operation was cancelled.")
                                            : end.errorText);
                setFailedURL(input);
            }
            finishCurrentEncode();
        });
}

void EncodeController::finishCurrentEncode() {
    state().setIsProcessing(false);
    currentURL_.reset();
    if (!queuedURLs().isEmpty()) {
        state().setStatusText(QStringLiteral("Queued ") + QString::number(queuedURLs().size()) + QStringLiteral(" left"));
        state().setProgress(0);
        emit changed();
        runNextEncodeIfNeeded();
        return;
    }
    // Any failure of the run shows, not only the last file's; failed files are not counted as
    // completed.
    state().setStatusText(failedInRun_ > 0 ? QStringLiteral("Completed with errors")
                                           : QStringLiteral("Completed ") + QString::number(completedCount_) +
                                                 QStringLiteral(" video(s)"));
    state().setProgress(1);
    emit changed();
    outputNames_.end();
    if (lastOutput_) postExport(*lastOutput_);
    runEnded();
}

QString EncodeController::encodingText() const {
    return QStringLiteral("Encoding ") + QString::number(completedCount_ + 1) + QLatin1Char('/') +
           QString::number(totalCount_);
}

std::optional<QString> EncodeController::currentFileName() const {
    if (currentURL_) return QFileInfo(*currentURL_).fileName();
    if (!queuedURLs().isEmpty()) return QFileInfo(queuedURLs().front()).fileName();
    return std::nullopt;
}

int EncodeController::queueCount() const { return static_cast<int>(queuedURLs().size()) + (isProcessing() ? 1 : 0); }

QStringList EncodeController::chips() const {
    return {title(preset_), QStringLiteral("Queue ") + QString::number(queueCount()), QStringLiteral("Batch")};
}

int EncodeController::statusCurrent() const {
    return std::min(std::max(totalCount_, 1), completedCount_ + (isProcessing() ? 1 : 0));
}

double EncodeController::runProgress() const {
    if (totalCount_ < 1) return 0;
    return (completedCount_ + (isProcessing() ? progress() : 0.0)) / totalCount_;
}

}  // namespace kivo
