#pragma once

// The Intro/Outro mode's queue, apart from its widgets, on the shared queue as a chain of
// batches: a batch takes every waiting file at once and runs the overlay engine on one file at a
// time, with the settings as they stand when that file starts; files that arrive during a batch
// wait for the next one, which starts as soon as the running batch ends. Its run state and its
// settings are the shared IntroOutroModuleState itself (which the inspector edits and shows; a new
// controller starts the run state afresh), and the chosen logo is kept in the user defaults so
// that it survives a restart.
//
// When the output replaces the source (overwrite or backup), a file that already waits or is in
// the running batch is not queued again: a second run would burn the logo in twice, or replace
// the backup of the original with the first run's output. A retried file that failed earlier in
// the running batch waits for the next one.
//
// A view makes its own controller; leaving the mode does not stop a batch (ModeController).

#include "Library/IntroOutroModuleState.h"
#include "Models/IntroOutroOverlayResult.h"
#include "Models/IntroOutroOverlaySettings.h"
#include "Modes/Shared/BatchQueueController.h"

#include <functional>
#include <vector>

namespace kivo {

class UserDefaults;

class IntroOutroController : public BatchQueueController {
    Q_OBJECT
public:
    using Engine = std::function<IntroOutroOverlayResult(const QString& input, const IntroOutroOverlaySettings& settings,
                                                         const RunEvents& events)>;

    static constexpr const char* logoPathKey = "kivoVideo.introOutro.logoPath";

    // An empty engine means IntroOutroOverlayEngine::process.
    IntroOutroController(AppChromeState& chrome, IntroOutroModuleState& moduleState, UserDefaults& defaults,
                         Engine engine = {});

    IntroOutroModuleState& moduleState() { return module_; }

    // The waiting files.
    const QStringList& inputURLs() const { return waitingURLs(); }
    // The module state's settings; used from the next file on.
    const IntroOutroOverlaySettings& settings() const { return module_.settings(); }
    void setSettings(const IntroOutroOverlaySettings& settings);
    const std::optional<QString>& stageText() const { return state().stageText(); }
    const std::optional<QString>& routeText() const { return state().routeText(); }
    const QStringList& logs() const { return state().logLines(); }
    // The last finished batch's results (emptied whenever files are accepted).
    const std::vector<IntroOutroOverlayResult>& results() const { return module_.results(); }
    // A file of the batch whose latest attempt failed, and why (the error's text).
    struct Failure {
        QString input;
        QString reason;
        friend bool operator==(const Failure&, const Failure&) = default;
    };
    // The last finished batch's failed files, in batch order (emptied whenever files are accepted).
    const std::vector<Failure>& failures() const { return failures_; }
    // The drop card's count: the waiting files plus, while a batch runs, the batch's files.
    int queueCount() const override;
    QString storedLogoPath() const;

    // A view comes on screen: the stored logo wins over the module state's, and the module
    // state's is stored when none is.
    void viewAppeared();

protected:
    FileJob jobFor(const QString& input) override;
    QStringList candidates(const QStringList& urls, bool isRetry) const override;
    QStringList unknown(const QStringList& candidates, bool) const override { return candidates; }
    void filesAccepted(const QStringList& accepted) override;
    void fileCompleted(const QString& input, const QString& output) override;
    void fileFailed(int index, const QString& description) override;
    void batchStarted() override;
    void batchEnded() override;
    QString endText() const override;
    // The waiting files become the next batch as they are.
    void chainNextBatch() override { startBatch(); }

private:
    void setStoredLogoPath(const QString& path);

    IntroOutroModuleState& module_;
    UserDefaults& defaults_;
    Engine engine_;
    // The running batch's results so far, each beside the output it wrote.
    std::vector<IntroOutroOverlayResult> completed_;
    // The running batch's failed files so far; a retried file that then completes leaves it.
    std::vector<Failure> failed_;
    std::vector<Failure> failures_;
    std::shared_ptr<std::optional<IntroOutroOverlayResult>> fileResult_;
};

}  // namespace kivo
