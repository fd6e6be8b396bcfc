#pragma once

// The Full and Hidden Watermark modes' batch logic, apart from their widgets: a queue of files
// probed and then watermarked one at a time, counters per watermark mode, the 40-line log of the
// current file, the remembered failed file, one export notice when the queue drains, and the
// displayed progress that creeps forward between the engine's reports from its route estimate.
//
// It also keeps three copies of the settings and the logo in step: its own settings (what the
// engine gets), the shared watermark module state the inspector edits, and the logo path kept in
// the user defaults ("kivoVideo.watermark.logoPath"). Every handler of that sync only writes a
// value that differs from what is there, so a change travels each way once and comes to rest.
//
// The run state (status, stage, route, log, progress, processing, error, input, probe) is
// copied into the module state after every change, for the inspector.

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
    // once: it restores the logo and settings from the module state and the defaults, sets the
    // mode to `initialMode` and publishes its empty run state.
    WatermarkController(AppChromeState& chrome, WatermarkModuleState& module, UserDefaults& defaults,
                        WatermarkMode initialMode, Inspect inspect = {}, Render render = {}, Clock clock = {});
    ~WatermarkController() override;

    WatermarkMode initialMode() const { return initialMode_; }
    const WatermarkSettings& settings() const { return settings_; }
    // The view's own settings (the inspector edits the module state's).
    void setSettings(const WatermarkSettings& settings);
    const QString& storedLogoPath() const { return storedLogoPath_; }

    const QStringList& queuedURLs() const { return queued_; }
    void setQueuedURLs(const QStringList& urls);
    const std::optional<QString>& inputURL() const { return inputURL_; }
    const std::optional<WatermarkSourceInfo>& sourceInfo() const { return sourceInfo_; }
    const QString& statusText() const { return statusText_; }
    const std::optional<QString>& stageText() const { return stageText_; }
    const std::optional<QString>& routeText() const { return routeText_; }
    const QStringList& logLines() const { return logLines_; }
    double progress() const { return progress_; }
    double displayedProgress() const { return displayedProgress_; }
    const std::optional<double>& estimatedSeconds() const { return estimatedSeconds_; }
    bool isProcessing() const { return isProcessing_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }

    int fullQueueTotalCount() const { return fullTotal_; }
    int fullQueueCompletedCount() const { return fullCompleted_; }
    int hiddenQueueTotalCount() const { return hiddenTotal_; }
    int hiddenQueueCompletedCount() const { return hiddenCompleted_; }
    int currentQueueTotalCount() const;
    int currentQueueCompletedCount() const;

    // Video and audio-visual files by extension.
    static bool isSupportedVideo(const QString& path);
    void acceptDroppedURLs(const QStringList& urls) override;
    void retryFailedItem() override;
    // The queue dock's retry row: forgets the failed file and queues `url`.
    void retry(const QString& url);
    bool isBusy() const override { return isProcessing_ || !queued_.isEmpty() || startPending_ > 0; }

    // The ticker's step (every 0.12 s while the controller lives): the shown progress creeps from
    // the estimate, never past `creepCeiling` and never more than `creepLead` ahead of the engine's
    // last report.
    void advanceDisplayedProgress();
    static constexpr double creepLead = 0.05;
    static constexpr double creepCeiling = 0.985;
    // Fits the hidden bursts to the probed duration, or the short default without a probe.
    void applyQuickPreset();

    // What the screen shows.
    QString routeDisplayTitle() const;
    QColor routeColor() const;
    double routeFillOpacity() const;
    // "Settings and logs live in the inspector." while idle, else the stage line.
    QString secondLine() const;
    // "Est 12s", or none without an estimate or while idle.
    std::optional<QString> estimateChip() const;
    // "1/4 • 3 left" for a batch of two or more, else none.
    std::optional<QString> queueChip() const;
    // "42%" while a file runs, else none.
    std::optional<QString> percentChip() const;
    QString logChip() const;
    int remainingCount() const;
    int statusCurrent() const;
    double runProgress() const;
    std::optional<QString> currentFileName() const;
    std::optional<QString> detailFileName() const;
    QString queueStatusText() const;
    QString dropBatchLogLine(int count) const;
    // How many times each sync handler ran (tests check the sync comes to rest).
    struct SyncCounts {
        int moduleSettings = 0;
        int moduleLogo = 0;
        int viewSettings = 0;
        int storedLogo = 0;
    };
    const SyncCounts& syncCounts() const { return syncCounts_; }

private:
    void appear();
    void onModuleSettingsChanged();
    void onModuleLogoChanged();
    void onViewSettingsChanged(const WatermarkSettings& previous);
    void onStoredLogoChanged();
    void syncStoredLogoPath();
    void setStoredLogoPath(const QString& path);
    void publishRuntimeState();

    void runQueueIfNeeded();
    void runFile(const QString& input, int current, int total);
    void renderFile(const QString& input, int current, int total, const WatermarkSourceInfo& info);
    void succeed(const QString& output);
    void fail(const QString& input, const QString& description);
    void appendLog(const QString& line);
    void appendEngineLog(const QString& line);
    void incrementCurrentQueueCompletedCount();
    bool isHidden() const { return settings_.mode == WatermarkMode::hidden; }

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

    WatermarkSettings settings_;
    QString storedLogoPath_;
    QStringList queued_;
    std::optional<QString> inputURL_;
    std::optional<WatermarkSourceInfo> sourceInfo_;
    QString statusText_ = QStringLiteral("Drop a video");
    std::optional<QString> stageText_;
    std::optional<QString> routeText_;
    QStringList logLines_;
    double progress_ = 0;
    double displayedProgress_ = 0;
    std::optional<double> estimatedSeconds_;
    double lastProgressUpdate_ = 0;
    bool isProcessing_ = false;
    int startPending_ = 0;
    std::optional<QString> errorMessage_;
    int fullTotal_ = 0;
    int fullCompleted_ = 0;
    int hiddenTotal_ = 0;
    int hiddenCompleted_ = 0;
    SyncCounts syncCounts_;
};

// The seconds of the route line's "estimate=" field ("1/2 route=fastSegmentCopy, estimate=12.3s,
// ..."), or none.
std::optional<double> watermarkEstimateFromRouteLine(const QString& line);

}  // namespace kivo
