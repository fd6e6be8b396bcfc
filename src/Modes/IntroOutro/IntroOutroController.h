#pragma once

// The Intro/Outro mode's batch logic, apart from its widgets. Dropped files wait; a batch takes
// every waiting file at once and runs the overlay engine on one file at a time, with the settings
// as they stand when that file starts. Files that arrive during a batch wait for the next one,
// which starts as soon as the running batch ends. A failed file does not stop the batch; the last
// one is kept for "Retry Failed Item". Its run state is the shared IntroOutroModuleState itself
// (which the inspector edits and shows; a new controller starts it afresh), and the chosen logo
// is kept in the user defaults so that it survives a restart.
//
// When the output replaces the source (overwrite or backup), a file that already waits or is in
// the running batch is not queued again: a second run would burn the logo in twice, or replace
// the backup of the original with the first run's output.
//
// A view makes its own controller; leaving the mode does not stop a batch (ModeController).

#include "Library/IntroOutroModuleState.h"
#include "Models/IntroOutroOverlayResult.h"
#include "Models/IntroOutroOverlaySettings.h"
#include "Modes/Shared/ModeController.h"
#include "Platform/Foundation/ModeRun.h"
#include "Platform/Foundation/OutputNames.h"

#include <functional>
#include <vector>

namespace kivo {

class UserDefaults;

class IntroOutroController : public ModeController {
    Q_OBJECT
public:
    using Engine = std::function<IntroOutroOverlayResult(const QString& input, const IntroOutroOverlaySettings& settings,
                                                         const RunEvents& events)>;

    static constexpr const char* logoPathKey = "kivoVideo.introOutro.logoPath";

    // The three log line beginnings that set the route line.
    static bool isRouteLine(const QString& line);

    // An empty engine means IntroOutroOverlayEngine::process.
    IntroOutroController(AppChromeState& chrome, IntroOutroModuleState& moduleState, UserDefaults& defaults,
                         Engine engine = {});

    IntroOutroModuleState& moduleState() { return module_; }

    const QStringList& inputURLs() const { return state().inputs(); }
    const IntroOutroOverlaySettings& settings() const { return settings_; }
    // Used from the next file on; kept equal to the module state's settings and logo path.
    void setSettings(const IntroOutroOverlaySettings& settings);
    const QString& statusText() const { return state().statusText(); }
    const std::optional<QString>& stageText() const { return state().stageText(); }
    const std::optional<QString>& routeText() const { return state().routeText(); }
    double progress() const { return state().progress(); }
    bool isProcessing() const { return state().isProcessing(); }
    const QStringList& logs() const { return state().logLines(); }
    const std::optional<QString>& errorMessage() const { return state().errorMessage(); }
    // The last finished batch's results (emptied whenever files are accepted).
    const std::vector<IntroOutroOverlayResult>& results() const { return module_.results(); }
    const QStringList& activeQueue() const { return activeQueue_; }
    int activeQueueIndex() const { return activeQueueIndex_; }
    // The drop card's count: the waiting files plus, while a batch runs, the batch's files.
    int queueCount() const;
    QString storedLogoPath() const;

    void acceptDroppedURLs(const QStringList& urls) override;
    void retryFailedItem() override;
    bool isBusy() const override { return isProcessing() || !inputURLs().isEmpty(); }

    // Starts a batch over the waiting files unless one runs or none waits.
    void runBatch();
    // A view comes on screen: the stored logo wins over the module state's, the module state's
    // settings over the controller's.
    void viewAppeared();

private:
    void startItem(int index);
    void finishItem(int index, ModeRun::End<IntroOutroOverlayResult> end);
    void finishBatch();
    void appendLog(const QString& line);
    void setStoredLogoPath(const QString& path);

    IntroOutroModuleState& module_;
    UserDefaults& defaults_;
    Engine engine_;
    ModeRun run_{"introOutro"};
    // The run's outputs never replace its files or each other's outputs.
    OutputNames::Run outputNames_;
    IntroOutroOverlaySettings settings_;
    std::vector<IntroOutroOverlayResult> completed_;
    QStringList activeQueue_;
    int activeQueueIndex_ = 0;
};

}  // namespace kivo
