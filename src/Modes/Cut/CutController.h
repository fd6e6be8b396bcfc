#pragma once

// The Cut mode's batch logic, apart from its widgets: files accepted while idle form a batch cut
// one after another to the first N seconds; files accepted while a batch runs wait and form the
// next batch when it ends. The texts, counters, the remembered failed file and the export notice
// of the last batch of a chain.

#include "Engines/Encode/VideoCutter.h"
#include "Modes/Shared/ModeController.h"
#include "Modes/Shared/ModeRun.h"

#include <functional>
#include <optional>

namespace kivo {

class CutController : public ModeController {
    Q_OBJECT
public:
    using Engine =
        std::function<QString(const QString& input, const VideoCutter::Settings& settings, const RunEvents& events)>;

    static constexpr double defaultCutDuration = 20;

    // An empty engine means VideoCutter::cut.
    explicit CutController(AppChromeState& chrome, Engine engine = {});

    double cutDuration() const { return cutDuration_; }
    // Any finite number (the engine cuts at least 1 s); a value that is not finite is ignored.
    // Applies from the next file on.
    void setCutDuration(double seconds);
    // The cut length as a whole number of seconds (halves away from zero), safe for any value.
    static qint64 wholeSeconds(double seconds);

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

    void acceptDroppedURLs(const QStringList& urls) override { accept(urls, false); }
    void retryFailedItem() override;
    // The queue dock's retry row.
    void retry(const QString& url);
    bool isBusy() const override { return isProcessing() || !pendingURLs_.isEmpty(); }

    // What the screen shows.
    QString subtitle() const;
    QStringList chips() const;
    // The last file of the batch.
    std::optional<QString> dropCardDetail() const;
    // The file in work (or the last of the batch).
    std::optional<QString> currentFileName() const;
    int statusCurrent() const;
    int statusTotal() const;

private:
    void accept(const QStringList& urls, bool isRetry);
    void cutNext();
    void finishBatch();

    Engine engine_;
    ModeRun run_{"cut"};
    double cutDuration_ = defaultCutDuration;
    QStringList pendingURLs_;
    int currentIndex_ = 0;
    int batchErrors_ = 0;
    std::optional<QString> batchLastOutput_;
};

}  // namespace kivo
