#pragma once

// Smart Optimize's batch logic, apart from its widgets. Dropped files join a queue; the whole
// queue runs as one batch through the optimize batch call, whose log lines move the stage, route
// and item labels and fill a trimmed log (at most 120 lines, chatty lines throttled). Files that
// arrive during a batch wait and form the next batch when it ends; results gather across batches
// until files are dropped while idle. The shown progress creeps forward between the engine's
// reports. Its run state is the optimize module state the inspector shows (one state, no copy).
//
// One controller serves the whole session (shared()): leaving the mode does not stop a batch, and
// a view made later shows the batch still running and the files still waiting.
//
// A batch in which any file failed ends "Done with errors" with the first failed file remembered
// for the queue dock's retry and its error shown (which the inspector shows) until files are
// dropped while idle. Which file ended how is the engine's typed report of each file's end, by
// its full path (never a log line: two files of one name in different folders stay apart). The
// menu's "Retry Failed Item" does nothing in this mode.

#include "Engines/Optimize/VideoOptimizerTypes.h"
#include "Library/OptimizeModuleState.h"
#include "Modes/Optimize/OptimizePresenters.h"
#include "Modes/Shared/ModeController.h"
#include "Platform/Foundation/ModeRun.h"
#include "Platform/Foundation/OutputNames.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo {

class OptimizeController : public ModeController {
    Q_OBJECT
public:
    // The batch call: reports each file's end to its last argument (from the batch's thread).
    using FileEndUpdate = std::function<void(const VideoOptimizer::FileEnd&)>;
    using Engine = std::function<std::vector<VideoOptimizer::Result>(
        const QStringList& inputs, const VideoOptimizer::Settings& settings, const RunEvents& events,
        const FileEndUpdate& fileEnded)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int maximumLogLines = 120;
    // The progress creep: a step of `creepRate` × the seconds since the last report, at most
    // `creepStepLimit` per tick, never more than `creepLead` ahead of the engine's last report and
    // never past `creepCeiling` while the batch runs.
    static constexpr double creepRate = 0.015;
    static constexpr double creepStepLimit = 0.008;
    static constexpr double creepLead = 0.05;
    static constexpr double creepCeiling = 0.985;
    static constexpr int creepTickMilliseconds = 120;

    // An empty engine means VideoOptimizer::optimizeBatch; an empty clock the steady clock.
    OptimizeController(AppChromeState& chrome, OptimizeModuleState& moduleState, Engine engine = {}, Clock clock = {});

    // The session's one controller, kept beside (and owned by) the module state; made on first use.
    static OptimizeController& shared(AppChromeState& chrome, OptimizeModuleState& moduleState);

    OptimizeModuleState& moduleState() { return module_; }

    // The queue: the running batch's files first, then those accepted since. The queue dock
    // edits it while no batch runs.
    const QStringList& inputURLs() const { return state().inputs(); }
    void setInputURLs(const QStringList& urls);
    // The module state's settings; they apply from the next batch on.
    const VideoOptimizer::Settings& settings() const { return module_.settings(); }
    void setSettings(const VideoOptimizer::Settings& settings);
    // Results of the finished files, across batches.
    const std::vector<VideoOptimizer::Result>& stats() const { return module_.stats(); }
    const QString& statusText() const { return state().statusText(); }
    const std::optional<QString>& stageText() const { return state().stageText(); }
    const std::optional<QString>& routeText() const { return state().routeText(); }
    const std::optional<QString>& currentItemText() const { return currentItemText_; }
    // The batch's progress as the engine last reported it, and as shown.
    double progress() const { return state().progress(); }
    double displayedProgress() const { return displayedProgress_; }
    bool isProcessing() const { return state().isProcessing(); }
    const QStringList& logs() const { return state().logLines(); }
    bool isLogsExpanded() const { return module_.isLogsExpanded(); }
    const std::optional<QString>& errorMessage() const { return state().errorMessage(); }
    // Files that failed since files were last dropped while idle (the status card's failed count):
    // the run state's failed count, which the inspector reads too.
    int errorCount() const { return state().failedCount(); }

    // Files dropped on the view or on the window: queued, then a batch starts unless one runs.
    void acceptDroppedURLs(const QStringList& urls) override;
    // Queues files without starting a batch (nothing is filtered: the engine reports what it
    // cannot read).
    void accept(const QStringList& urls);
    // Starts a batch of the whole queue unless one runs or the queue is empty.
    void optimize();
    // The queue dock's retry row: forgets the failed file, queues `url` and starts.
    void retry(const QString& url);
    // "Retry Failed Item" from the menu: nothing in this mode.
    void retryFailedItem() override {}
    bool isBusy() const override { return isProcessing() || !inputURLs().isEmpty(); }

    void toggleLogsExpanded();
    // One step of the progress creep (the view's ticker calls it every creepTickMilliseconds).
    void advanceDisplayedProgress();
    // A view comes on screen: a run flag that no batch of this controller backs is cleared.
    void viewAppeared();

    // What the screen shows.
    QString queueChipLabel() const { return OptimizePresenters::queueChipLabel(static_cast<int>(inputURLs().size())); }
    QStringList dropCardChips() const;
    std::optional<QString> dropCardDetail() const { return OptimizePresenters::dropCardDetail(inputURLs()); }
    int currentIndex() const;
    std::optional<QString> currentFile() const { return OptimizePresenters::currentFile(currentIndex(), inputURLs()); }
    OptimizePresenters::RouteTone routeTone() const { return OptimizePresenters::routeTone(routeText()); }

    // The handlers of the batch's events (public for tests that feed lines directly).
    void handleLogLine(const QString& line);
    void handleProgress(double value);

private:
    // The ends the running batch reported, filled from its thread.
    struct BatchEnds {
        std::mutex mutex;
        std::vector<VideoOptimizer::FileEnd> ends;
    };

    void appendLog(const QString& line);
    void finishBatch(const QStringList& batch, const std::shared_ptr<BatchEnds>& reported,
                     ModeRun::End<std::vector<VideoOptimizer::Result>> end);

    OptimizeModuleState& module_;
    Engine engine_;
    Clock clock_;
    ModeRun run_{"optimize"};
    // The run's outputs never replace its files or each other's outputs.
    OutputNames::Run outputNames_;
    std::optional<QString> currentItemText_;
    double displayedProgress_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastLogFlush_;  // none: the distant past
    std::chrono::steady_clock::time_point lastProgressUpdate_;
    // The running batch's files.
    QStringList batch_;
};

}  // namespace kivo
