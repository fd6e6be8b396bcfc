#pragma once

// The Full and Hidden Watermark modes' batch logic, apart from their widgets: a growing run on the
// batch queue (BatchQueueController) whose files are each probed and then watermarked, the
// 40-line log of the current file, one export notice when the run ends with a saved file, and the
// displayed progress that creeps forward between the engine's reports from its route estimate.
//
// Its run state is the shared watermark module state itself (status, stage, route, log, progress,
// processing, error, waiting files, the file shown and its probe), which the inspector shows: one
// state, never copied. The settings are the module state's too; the logo path is also kept in the
// user defaults ("kivoVideo.watermark.logoPath"). Every handler of that sync only writes a value
// that differs from what is there, so a change travels each way once and comes to rest.
//
// A run starts on the turn after files are accepted while nothing runs or waits, and grows with
// every file accepted before it ends; "i/n", "left" and the end texts count the run's files
// (finished, running and waiting), so removing or reordering a waiting file keeps them true. A
// retried failed file joins the last run. Since both watermark modes share one run state, a view
// of either mode shows the batch of the other while it still runs or waits (forView). Each file
// is rendered in the watermark mode (Full or Hidden) it was dropped under, whatever view shows
// the run when it starts; its other settings are those in force when it starts.

#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Library/WatermarkModuleState.h"
#include "Modes/Shared/BatchQueueController.h"

#include <QTimer>

#include <functional>
#include <map>
#include <optional>

namespace kivo {

class UserDefaults;

class WatermarkController : public BatchQueueController {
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
    // batch of either watermark mode still runs or waits, now shown in `mode` (back in its own
    // mode too), or else a new one from `make`.
    template <typename Make>
    static WatermarkController* forView(AppMode mode, AppChromeState& chrome, Make make) {
        if (auto* c = qobject_cast<WatermarkController*>(running(siblingMode(mode), chrome))) {
            c->showIn(mode);
            return c;
        }
        WatermarkController* c = runningOr<WatermarkController>(mode, chrome, make);
        c->showIn(mode);
        return c;
    }

    WatermarkModuleState& moduleState() { return module_; }
    WatermarkMode initialMode() const { return initialMode_; }
    // The module state's settings: the inspector edits them, the engine gets them.
    const WatermarkSettings& settings() const { return module_.settings(); }
    void setSettings(const WatermarkSettings& settings);
    QString storedLogoPath() const;

    std::optional<QString> inputURL() const { return module_.inputURL(); }
    const std::optional<WatermarkSourceInfo>& sourceInfo() const { return module_.sourceInfo(); }
    const std::optional<QString>& stageText() const { return state().stageText(); }
    const std::optional<QString>& routeText() const { return state().routeText(); }
    const QStringList& logLines() const { return state().logLines(); }
    double displayedProgress() const { return displayedProgress_; }
    const std::optional<double>& estimatedSeconds() const { return estimatedSeconds_; }

    // The run's counters (totalCount, closedCount) under the watermark mode the settings name
    // (the other mode's read 0).
    int fullQueueTotalCount() const { return isHidden() ? 0 : totalCount(); }
    int fullQueueCompletedCount() const { return isHidden() ? 0 : closedCount(); }
    int hiddenQueueTotalCount() const { return isHidden() ? totalCount() : 0; }
    int hiddenQueueCompletedCount() const { return isHidden() ? closedCount() : 0; }

    // Video and audio-visual files by extension.
    static bool isSupportedVideo(const QString& path);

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
    // The run's fraction, with the file in work at its displayed progress.
    double runProgress() const;
    // The file shown, else the first waiting one.
    std::optional<QString> currentFileName() const override;
    // The first waiting file, else the file shown.
    std::optional<QString> detailFileName() const;
    QString queueStatusText() const;
    // How many times each sync handler ran (tests check the sync comes to rest).
    struct SyncCounts {
        int settings = 0;
        int logo = 0;
        int storedLogo = 0;
    };
    const SyncCounts& syncCounts() const { return syncCounts_; }

protected:
    QStringList candidates(const QStringList& urls, bool isRetry) const override;
    void filesAccepted(const QStringList& urls) override;
    void startFile(const QString& input) override;
    FileJob jobFor(const QString& input) override;
    void fileCompleted(const QString& input, const QString& output) override;
    void fileFailed(int index, const QString& description) override;
    std::optional<QString> announcedOutput() const override;

private:
    // The queue's texts; they read `self` only once it is made.
    static Texts queueTexts(WatermarkController* self);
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

    // The probe's facts arrived: shown, logged and, in quick mode, the bursts fitted to them.
    void takeSourceInfo(const WatermarkSourceInfo& info);
    // The status while a file closes or when the run ends: "Saved", "Failed" or the queue's line.
    QString closedText() const;
    void appendLog(const QString& line);
    void appendEngineLog(const QString& line);
    // The progress of a new file or acceptance starts from nothing.
    void restartProgress();
    // The mode `input` was dropped under (the settings' own when unknown); forgets the modes of
    // files no longer waiting.
    WatermarkMode droppedMode(const QString& input);
    bool isHidden() const { return settings().mode == WatermarkMode::hidden; }

    WatermarkModuleState& module_;
    UserDefaults& defaults_;
    WatermarkMode initialMode_;
    Inspect inspect_;
    Render render_;
    Clock clock_;
    QTimer ticker_;

    // The quick mode as the settings handler last saw it (turning it on fits the bursts).
    bool quickModeSeen_ = false;
    double displayedProgress_ = 0;
    std::optional<double> estimatedSeconds_;
    double lastProgressUpdate_ = 0;
    // The last file closed failed (the run then ends "Failed" and announces nothing).
    bool lastFailed_ = false;
    // The mode each waiting file was dropped under, by standardized path, and the mode of the
    // file in work.
    std::map<QString, WatermarkMode> droppedModes_;
    WatermarkMode fileMode_ = WatermarkMode::full;
    SyncCounts syncCounts_;
};

}  // namespace kivo
