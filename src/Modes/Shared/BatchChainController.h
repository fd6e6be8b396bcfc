#pragma once

// The batch-and-pending chain the batch modes share (Cut, Thumb, Face Find): files accepted while
// idle form a batch that runs one file after another; files accepted while a batch runs wait and
// form the next batch when it ends. It keeps the counters, the remembered failed file, the
// batch's own failure count and last output, and posts the export notice for the last batch of a
// chain only. A mode gives its texts and, per file, the work that writes that file's output.
//
// A retried file that the running batch has already processed waits for the next batch; one the
// batch has still to reach is not queued twice.

#include "Modes/Shared/ModeController.h"
#include "Platform/Foundation/ModeRun.h"
#include "Platform/Foundation/OutputNames.h"

#include <functional>
#include <optional>
#include <string>

namespace kivo {

class BatchChainController : public ModeController {
    Q_OBJECT
public:
    struct Texts {
        // Set when a batch starts.
        QString running;
        // While file `position` (from 1) of `count` runs.
        std::function<QString(int position, int count)> file;
        // When a batch of `total` files ends with `errors` failed ones.
        std::function<QString(int errors, int total)> finished;
    };

    // One file's work: run on the batch's task, returns the written file.
    struct FileJob {
        std::function<QString(const RunEvents&)> work;
        // Where the output goes; a file the failed work left there is removed (empty: the work
        // looks after it).
        QString expectedOutput;
        // The work's log lines (GUI thread); may be empty.
        RunEvents::Text log;
    };

    BatchChainController(AppChromeState& chrome, QString initialStatus, Texts texts, std::string runName);

    // The files of the running batch, or of the last one once it has ended.
    const QStringList& inputURLs() const { return state().inputs(); }
    // Files waiting for the next batch; the queue dock edits it in place.
    const QStringList& pendingURLs() const { return pendingURLs_; }
    void setPendingURLs(const QStringList& urls);
    int currentIndex() const { return currentIndex_; }
    const QString& statusText() const { return state().statusText(); }
    // The running batch's fraction.
    double progress() const { return state().progress(); }
    bool isProcessing() const { return state().isProcessing(); }
    const std::optional<QString>& errorMessage() const { return state().errorMessage(); }
    // How many video files the latest accepted drop, global drop or retry held (0 before any).
    int lastScanCount() const { return lastScanCount_; }
    // The failed files of the running (or last) batch.
    int batchErrorCount() const { return batchErrors_; }

    void acceptDroppedURLs(const QStringList& urls) override { accept(urls, false); }
    void retryFailedItem() override;
    // The queue dock's retry row.
    void retry(const QString& url);
    bool isBusy() const override { return isProcessing() || !pendingURLs_.isEmpty(); }

    // The file in work (or the last of the batch).
    std::optional<QString> currentFileName() const;
    int statusCurrent() const;
    int statusTotal() const;

protected:
    // The work for one file, made on the GUI thread when the file starts (settings in force now).
    virtual FileJob jobFor(const QString& input) = 0;

private:
    void accept(const QStringList& urls, bool isRetry);
    void runNext();
    void finishBatch();

    Texts texts_;
    ModeRun run_;
    // The chain's outputs never replace its files or each other's outputs.
    OutputNames::Run outputNames_;
    QStringList pendingURLs_;
    int currentIndex_ = 0;
    int batchErrors_ = 0;
    int lastScanCount_ = 0;
    std::optional<QString> batchLastOutput_;
};

}  // namespace kivo
