#pragma once

// The Full and Hidden Watermark modes' batch logic, apart from their widgets: a queue of files
// probed and then watermarked one at a time, the counters of the current run, the 40-line log of
// the current file, the remembered failed file, one export notice when the queue drains, and the
// displayed progress that creeps forward between the engine's reports from its route estimate.
//
// Its run state is the shared watermark module state itself (status, stage, route, log, progress,
// processing, error, input and probe), which the inspector shows: one state, never copied. The
// settings are the module state's too; the logo path is also kept in the user defaults
// ("kivoVideo.watermark.logoPath"). Every handler of that sync only writes a value that differs
// from what is there, so a change travels each way once and comes to rest.
//
// A run starts when files are accepted while nothing runs or waits, and grows with every file
// accepted before its queue drains; "i/n", "left" and the end texts count the run's files
// (finished, running and waiting), so removing or reordering a waiting file keeps them true. A
// retried failed file joins the last run. Since both watermark modes share one run state, a view
// of either mode shows the batch of the other while it still runs or waits (forView).

#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Library/WatermarkModuleState.h"
#include "Modes/Shared/ModeController.h"
#include "Platform/Foundation/ModeRun.h"
#include "Platform/Foundation/OutputNames.h"

#include <QTimer>

#include <functional>
#include <optional>

namespace kivo {

class UserDefaults;

class WatermarkController : public ModeController {
    Q_OBJECT
public:
    using Inspect = std::function<WatermarkSourceInfo(const QString& input)>;
    using Render = std::function<QString(const QString& input, const WatermarkSettings& settings, const RunEvents& events,
                                         const WatermarkRenderEngine::RenderOptions& options)>;
    // Seconds on a steady clock; tests give their own.
    using Clock = std::function<double()>;

    static constexpr int logLimit = 40;
    static constexpr int tickerMilliseconds = 120;
    static inline const char* logoPathKey = "kivoVideo.watermark.logoPath";

    // Empty engines mean WatermarkRenderEngine's inspect and render. The controller appears at
    // once: it restores the logo from the module state and the defaults, sets the settings' mode
    // to `initialMode` and starts the module's run state afresh.
    WatermarkController(AppChromeState& chrome, WatermarkModuleState& module, UserDefaults& defaults,
                        WatermarkMode initialMode, Inspect inspect = {}, Render render = {}, Clock clock = {});
    ~WatermarkController() override;

    // The controller a new view of `mode` (watermarkFull or watermarkHidden) shows: the one whose
    // batch of either watermark mode still runs or waits, now shown in `mode`, or else a new one
    // from `make`.
    template <typename Make>
    static WatermarkController* forView(AppMode mode, AppChromeState& chrome, Make make) {
        if (auto* c = qobject_cast<WatermarkController*>(running(siblingMode(mode), chrome))) {
            c->showIn(mode);
            return c;
        }
        return runningOr<WatermarkController>(mode, chrome, make);
    }

    WatermarkModuleState& moduleState() { return module_; }
    WatermarkMode initialMode() const { return initialMode_; }
    // The module state's settings: the inspector edits them, the engine gets them.
    const WatermarkSettings& settings() const { return module_.settings(); }
    void setSettings(const WatermarkSettings& settings);
    QString storedLogoPath() const;

    const QStringList& queuedURLs() const { return queued_; }
    // The queue dock's edit of the waiting files; the run's counters follow it.
    void setQueuedURLs(const QStringList& urls);
    std::optional<QString> inputURL() const { return module_.inputURL(); }
    const std::optional<WatermarkSourceInfo>& sourceInfo() const { return module_.sourceInfo(); }
    const QString& statusText() const { return state().statusText(); }
    const std::optional<QString>& stageText() const { return state().stageText(); }
    const std::optional<QString>& routeText() const { return state().routeText(); }
    const QStringList& logLines() const { return state().logLines(); }
    double progress() const { return state().progress(); }
    double displayedProgress() const { return displayedProgress_; }
    const std::optional<double>& estimatedSeconds() const { return estimatedSeconds_; }
    bool isProcessing() const { return state().isProcessing(); }
    const std::optional<QString>& errorMessage() const { return state().errorMessage(); }

    // The current run: its files, finished ones (saved or failed), running and waiting together,
    // and the finished ones.
    int currentQueueTotalCount() const { return runCompleted_ + remainingCount(); }
    int currentQueueCompletedCount() const { return runCompleted_; }
    // The same counters under the watermark mode the settings name (the other mode's read 0).
    int fullQueueTotalCount() const { return isHidden() ? 0 : currentQueueTotalCount(); }
    int fullQueueCompletedCount() const { return isHidden() ? 0 : currentQueueCompletedCount(); }
    int hiddenQueueTotalCount() const { return isHidden() ? currentQueueTotalCount() : 0; }
    int hiddenQueueCompletedCount() const { return isHidden() ? currentQueueCompletedCount() : 0; }

    // Video and audio-visual files by extension.
    static bool isSupportedVideo(const QString& path);
    void acceptDroppedURLs(const QStringList& urls) override;
    void retryFailedItem() override;
    // The queue dock's retry row: forgets the failed file and queues `url`.
    void retry(const QString& url);
    bool isBusy() const override { return isProcessing() || !queued_.isEmpty() || startPending_ > 0; }

    // The ticker's step (every 0.12 s while the controller lives): the shown progress creeps from
    // the estimate, never past `creepCeiling` and never more than `creepLead` ahead of the engine's
    // last report.
    void advanceDisplayedProgress();
    static constexpr double creepLead = 0.05;
    static constexpr double creepCeiling = 0.985;
    // Fits the hidden bursts to the probed duration, or the short default without a probe.
    void applyQuickPreset();

    // What the screen shows (WatermarkPresenters over this controller's state).
    QString routeDisplayTitle() const;
    QColor routeColor() const;
    double routeFillOpacity() const;
    QString secondLine() const;
    // "Est 12s", or none without an estimate or while idle.
    std::optional<QString> estimateChip() const;
    // "1/4 • 3 left" for a run of two or more, else none.
    std::optional<QString> queueChip() const;
    // "42%" while a file runs, else none.
    std::optional<QString> percentChip() const;
    QString logChip() const;
    // The waiting files plus the running one.
    int remainingCount() const { return static_cast<int>(queued_.size()) + (isProcessing() ? 1 : 0); }
    int statusCurrent() const;
    double runProgress() const;
    std::optional<QString> currentFileName() const;
    std::optional<QString> detailFileName() const;
    QString queueStatusText() const;
    // How many times each sync handler ran (tests check the sync comes to rest).
    struct SyncCounts {
        int settings = 0;
        int logo = 0;
        int storedLogo = 0;
    };
    const SyncCounts& syncCounts() const { return syncCounts_; }

private:
    static AppMode siblingMode(AppMode mode);
    // A view of `mode` shows this controller from now on.
    void showIn(AppMode mode);
    void appear();
    void resetRunState();
    void onSettingsChanged();
    void onModuleLogoChanged();
    void onStoredLogoChanged();
    void syncStoredLogoPath();
    void setStoredLogoPath(const QString& path);

    void runQueueIfNeeded();
    void runFile(const QString& input, int current, int total);
    void renderFile(const QString& input, int current, int total, const WatermarkSourceInfo& info);
    void succeed(const QString& output);
    void fail(const QString& input, const QString& description);
    // After a file closed with `output` (none when it failed): the next one starts, or the run ends.
    void closeFile(const std::optional<QString>& output);
    void appendLog(const QString& line);
    void appendEngineLog(const QString& line);
    // The progress of a new file or acceptance starts from nothing.
    void restartProgress();
    bool isHidden() const { return settings().mode == WatermarkMode::hidden; }

    WatermarkModuleState& module_;
    UserDefaults& defaults_;
    WatermarkMode initialMode_;
    Inspect inspect_;
    Render render_;
    Clock clock_;
    ModeRun run_{"watermark"};
    // The run's outputs never replace its files or each other's outputs.
    OutputNames::Run outputNames_;
    QTimer ticker_;

    // The quick mode as the settings handler last saw it (turning it on fits the bursts).
    bool quickModeSeen_ = false;
    QStringList queued_;
    double displayedProgress_ = 0;
    std::optional<double> estimatedSeconds_;
    double lastProgressUpdate_ = 0;
    int startPending_ = 0;
    // A retried file is being accepted (it joins the last run).
    bool retrying_ = false;
    // The current run's finished files; its other files are the running and the waiting ones.
    int runCompleted_ = 0;
    SyncCounts syncCounts_;
};

}  // namespace kivo
