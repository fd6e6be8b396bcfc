#include "Modes/Cut/CutController.h"

#include "Models/VideoJob.h"
#include "Platform/Foundation/FileOps.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo {

namespace {

QStringList standardized(const QStringList& urls) {
    QStringList paths;
    for (const QString& url : urls) paths << FileOps::standardizedPath(url);
    return paths;
}

}  // namespace

CutController::CutController(AppChromeState& chrome, Engine engine)
    : ModeController(chrome, QStringLiteral("Drop videos")),
      engine_(engine ? std::move(engine) : Engine(&VideoCutter::cut)) {}

void CutController::setCutDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds == cutDuration_) return;
    cutDuration_ = seconds;
    emit changed();
}

qint64 CutController::wholeSeconds(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    const double rounded = std::round(seconds);
    constexpr double limit = 9.0e18;
    if (rounded >= limit) return std::numeric_limits<qint64>::max();
    if (rounded <= -limit) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(rounded);
}

void CutController::setPendingURLs(const QStringList& urls) {
    if (pendingURLs_ == urls) return;
    pendingURLs_ = urls;
    emit changed();
}

void CutController::accept(const QStringList& urls, bool isRetry) {
    QStringList kept;
    QStringList keptPaths;
    for (const QString& url : videoFiles(urls)) {
        const QString path = FileOps::standardizedPath(url);
        if (keptPaths.contains(path)) continue;
        keptPaths << path;
        kept << url;
    }
    if (kept.isEmpty()) return;

    if (isProcessing()) {
        // Known: the running batch and the waiting files. A retried file that the batch has
        // already processed is not known: it waits for the next batch.
        QStringList batch = inputURLs();
        if (isRetry) batch = batch.mid(std::min<qsizetype>(currentIndex_, batch.size()));
        const QStringList known = standardized(batch) + standardized(pendingURLs_);
        QStringList waiting = pendingURLs_;
        for (qsizetype i = 0; i < kept.size(); ++i) {
            if (!known.contains(keptPaths[i])) waiting << kept[i];
        }
        pendingURLs_ = waiting;
        state().setStatusText(QStringLiteral("Added ") + QString::number(pendingURLs_.size()) + QStringLiteral(" to queue"));
        flashReceiving();
        emit changed();
        return;
    }

    // A new batch, running from this moment: a second acceptance in the same turn waits behind it.
    state().setInputs(kept);
    currentIndex_ = 0;
    state().setStatusText(QStringLiteral("Processing..."));
    state().setProgress(0);
    state().setErrorMessage(std::nullopt);
    chrome().setLastWorkingDirectory(folderOf(kept.front()));
    state().setIsProcessing(true);
    batchErrors_ = 0;
    batchLastOutput_.reset();
    flashReceiving();
    emit changed();
    cutNext();
}

void CutController::retryFailedItem() {
    if (!failedURL()) return;
    const QString url = *failedURL();
    setFailedURL(std::nullopt);
    accept({url}, true);
}

void CutController::retry(const QString& url) {
    setFailedURL(std::nullopt);
    accept({url}, true);
}

void CutController::cutNext() {
    const int count = static_cast<int>(inputURLs().size());
    if (currentIndex_ >= count) {
        finishBatch();
        return;
    }
    const int index = currentIndex_;
    const int total = std::max(count, 1);
    const QString input = inputURLs()[index];
    state().setStatusText(QStringLiteral("Cutting ") + QString::number(index + 1) + QLatin1Char('/') + QString::number(total));
    emit changed();

    // The length in force now; a later change applies from the next file on.
    const VideoCutter::Settings settings{cutDuration_};
    const QString expectedOutput = VideoExportNaming::outputURL(input, QString(), QStringLiteral("mp4"),
                                                                QString::fromLatin1(VideoCutter::exportSuffixKey));
    ModeRun::Handlers handlers;
    handlers.progress = [this, index, total](double value) { state().setProgress((index + value) / total); };
    run_.start<QString>(
        [engine = engine_, input, settings](const RunEvents& events) { return engine(input, settings, events); },
        handlers,
        [this, input](ModeRun::End<QString> end) {
            if (end.kind == ModeRun::EndKind::completed) {
                batchLastOutput_ = *end.value;
                chrome().setLastWorkingDirectory(folderOf(*end.value));
                chrome().setLastExportedURL(*end.value);
            } else {
                ++batchErrors_;
                state().setErrorMessage(end.kind == ModeRun::EndKind::cancelled
                                            ? QStringLiteral("The operation was cancelled.")
                                            : end.errorText);
                setFailedURL(input);
            }
            ++currentIndex_;
            cutNext();
        },
        ModeRun::OutputGuard{input, expectedOutput});
}

void CutController::finishBatch() {
    const int total = std::max<int>(static_cast<int>(inputURLs().size()), 1);
    state().setIsProcessing(false);
    state().setStatusText(batchErrors_ > 0 ? QStringLiteral("Completed with ") + QString::number(batchErrors_) +
                                                 QStringLiteral(" error(s)")
                                           : QStringLiteral("Saved ") + QString::number(total) + QStringLiteral(" video(s)"));
    state().setProgress(1);
    currentIndex_ = static_cast<int>(inputURLs().size());
    emit changed();
    if (pendingURLs_.isEmpty()) {
        if (batchLastOutput_) postExport(*batchLastOutput_);
        runEnded();
        return;
    }
    const QStringList next = std::exchange(pendingURLs_, {});
    accept(next, false);
}

QString CutController::subtitle() const {
    return QStringLiteral("First ") + QString::number(wholeSeconds(cutDuration_)) + QStringLiteral(" seconds, batch export.");
}

QStringList CutController::chips() const {
    return {QStringLiteral("Auto"), QString::number(wholeSeconds(cutDuration_)) + QLatin1Char('s'), QStringLiteral("Batch")};
}

std::optional<QString> CutController::dropCardDetail() const {
    if (inputURLs().isEmpty()) return std::nullopt;
    return QFileInfo(inputURLs().back()).fileName();
}

std::optional<QString> CutController::currentFileName() const {
    if (inputURLs().isEmpty()) return std::nullopt;
    if (currentIndex_ >= 0 && currentIndex_ < inputURLs().size()) return QFileInfo(inputURLs()[currentIndex_]).fileName();
    return QFileInfo(inputURLs().back()).fileName();
}

int CutController::statusCurrent() const {
    if (inputURLs().isEmpty()) return 0;
    return std::min(static_cast<int>(inputURLs().size()), currentIndex_ + (isProcessing() ? 1 : 0));
}

int CutController::statusTotal() const { return static_cast<int>(inputURLs().size() + pendingURLs_.size()); }

}  // namespace kivo
