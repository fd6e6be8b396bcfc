#pragma once

// The Encode mode's batch logic, apart from its widgets: a queue of files encoded one at a time
// with the chosen preset, the counters and texts of the current run, the remembered failed file
// and the export notice when the queue drains.
//
// A run is the files encoded between two moments at which the controller is idle with an empty
// queue. Files accepted while a file is encoded join the same run (its total grows). A run ends
// "Completed with errors" when any of its files failed, else "Completed <n> video(s)".

#include "Engines/Encode/VideoEncoder.h"
#include "Modes/Shared/ModeController.h"
#include "Platform/Foundation/ModeRun.h"
#include "Platform/Foundation/OutputNames.h"

#include <functional>
#include <optional>

namespace kivo {

class EncodeController : public ModeController {
    Q_OBJECT
public:
    using Engine = std::function<QString(const QString& input, const VideoEncoder::EncodeSettings& settings,
                                         const RunEvents& events)>;

    // An empty engine means VideoEncoder::encode.
    explicit EncodeController(AppChromeState& chrome, Engine engine = {});

    VideoEncodePreset preset() const { return preset_; }
    // Applies from the next file on.
    void setPreset(VideoEncodePreset preset);

    // Files waiting, in the order they will run; the queue dock edits it in place.
    const QStringList& queuedURLs() const { return state().inputs(); }
    void setQueuedURLs(const QStringList& urls);
    const std::optional<QString>& currentURL() const { return currentURL_; }
    int completedCount() const { return completedCount_; }
    int totalCount() const { return totalCount_; }
    const std::optional<QString>& lastOutput() const { return lastOutput_; }
    const QString& statusText() const { return state().statusText(); }
    // The file in work, 0...1.
    double progress() const { return state().progress(); }
    bool isProcessing() const { return state().isProcessing(); }
    const std::optional<QString>& errorMessage() const { return state().errorMessage(); }

    void acceptDroppedURLs(const QStringList& urls) override;
    void retryFailedItem() override;
    // The queue dock's retry row: forgets the failed file and queues `url`.
    void retry(const QString& url);
    bool isBusy() const override { return isProcessing() || !queuedURLs().isEmpty(); }

    // What the screen shows.
    // The file being encoded, else the first waiting one.
    std::optional<QString> currentFileName() const;
    // The waiting files plus the one being encoded.
    int queueCount() const;
    QStringList chips() const;
    // The status card's counter and the run's fraction.
    int statusCurrent() const;
    double runProgress() const;

private:
    void runNextEncodeIfNeeded();
    void finishCurrentEncode();
    // "Encoding <i>/<n>" for the file in work.
    QString encodingText() const;

    Engine engine_;
    ModeRun run_{"encode"};
    // The run's outputs never replace its files or each other's outputs.
    OutputNames::Run outputNames_;
    VideoEncodePreset preset_ = VideoEncodePreset::balanced;
    std::optional<QString> currentURL_;
    int completedCount_ = 0;
    int totalCount_ = 0;
    int failedInRun_ = 0;
    std::optional<QString> lastOutput_;
};

}  // namespace kivo
