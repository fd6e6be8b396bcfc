/*
 * Runs queued videos in batches and turns the engine's log lines, progress values and file ends
 * into what the screen shows. Accepted files join the queue in the module state; optimize() copies
 * that queue and the settings into a run, and handlers move the labels, log and progress while it
 * works. When the run ends, finishBatch matches the reported ends to the batch's files, takes the
 * batch off the front of the queue and starts again if files wait. The displayed progress, item
 * label and log timing are kept in the controller itself.
 */
#include "Modes/Optimize/OptimizeController.h"

#include "Engines/Optimize/VideoOptimizer.h"
#include "Modes/Optimize/OptimizeLogClassifier.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"

#include <QFileInfo>

#include <algorithm>
#include <deque>
#include <map>

namespace kivo {

namespace {

using Seconds = std::chrono::duration<double>;

// Lines go from the front, so the newest survive: a list of 123 loses its first three.
QStringList cappedLog(QStringList lines) {
    if (lines.size() > OptimizeController::maximumLogLines) {
        lines.erase(lines.begin(), lines.begin() + (lines.size() - OptimizeController::maximumLogLines));
    }
    return lines;
}

}  // namespace

// Members initialise in declaration order, so clock_ must stay declared before
// lastProgressUpdate_, whose initialiser calls it.
OptimizeController::OptimizeController(AppChromeState& chrome, OptimizeModuleState& moduleState, Engine engine,
                                       Clock clock)
    : ModeController(chrome, moduleState, Lifetime::app),
      module_(moduleState),
      engine_(engine ? std::move(engine) : Engine(&VideoOptimizer::optimizeBatch)),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)),
      lastProgressUpdate_(clock_()) {
    // The inspector edits the settings on the module state.
    connect(&module_, &OptimizeModuleState::settingsChanged, this, &OptimizeController::changed);
    connect(&module_, &OptimizeModuleState::statsChanged, this, &OptimizeController::changed);
    connect(&module_, &OptimizeModuleState::isLogsExpandedChanged, this, &OptimizeController::changed);
}

OptimizeController& OptimizeController::shared(AppChromeState& chrome, OptimizeModuleState& moduleState) {
    // The chrome argument matters only on the first call: a controller found here keeps the one it
    // was built with.
    if (auto* existing = moduleState.findChild<OptimizeController*>(QString(), Qt::FindDirectChildrenOnly)) {
        return *existing;
    }
    auto* controller = new OptimizeController(chrome, moduleState);
    // The parent link does two jobs: it gives the module state ownership, and it lets the next
    // lookup among direct children find this controller instead of making another.
    controller->setParent(&moduleState);
    return *controller;
}

void OptimizeController::setInputURLs(const QStringList& urls) { state().setInputs(urls); }

void OptimizeController::setSettings(const VideoOptimizer::Settings& settings) {
    module_.setSettings(settings);
}

void OptimizeController::acceptDroppedURLs(const QStringList& urls) {
    if (urls.isEmpty()) return;
    accept(urls);
    // During a batch this returns at once, and finishBatch starts the new files later.
    optimize();
}

void OptimizeController::accept(const QStringList& urls) {
    if (urls.isEmpty()) return;
    outputNames_.addInputs(urls);
    // New files must go to the end: finishBatch removes the finished batch by count from the
    // front, so putting files first would drop ones that never ran.
    state().setInputs(inputURLs() + urls);
    state().setStatusText(OptimizePresenters::queuedText(static_cast<int>(inputURLs().size())));
    currentItemText_.reset();
    if (!isProcessing()) {
        // A new session: the results and errors of the last one give way.
        module_.setStats({});
        state().setFailedCount(0);
        state().setErrorMessage(std::nullopt);
    }
    module_.setIsLogsExpanded(false);
    chrome().setLastWorkingDirectory(folderOf(urls.front()));
    emit changed();
}

// With no batch running, accept() also clears the old results and failed count, so the end text
// depends on the retry alone. During a batch the file waits behind the others.
void OptimizeController::retry(const QString& url) {
    setFailedURL(std::nullopt);
    accept({url});
    optimize();
}

void OptimizeController::optimize() {
    // The flag belongs to the shared state and run_ to this controller; either one blocks a second
    // start. finishBatch relies on both being clear when it calls this for the waiting files.
    if (inputURLs().isEmpty() || isProcessing() || run_.isRunning()) return;
    state().setIsProcessing(true);
    state().setProgress(0);
    displayedProgress_ = 0;
    // Stands in until the engine's first item line arrives: a queue of three shows "1/3".
    currentItemText_ = QStringLiteral("1/") + QString::number(inputURLs().size());
    state().setStatusText(OptimizePresenters::optimizingText(*currentItemText_));
    module_.setIsLogsExpanded(false);
    state().setStageText(QStringLiteral("Preparing"));
    state().setRouteText(std::nullopt);
    // Replaces the previous batch's log instead of adding to it.
    state().setLogLines({QStringLiteral("ui: optimize start"),
                         QStringLiteral("mode: ") + VideoOptimizer::description(settings().mode),
                         QStringLiteral("preset: ") + VideoOptimizer::description(settings().preset)});
    emit changed();

    // The batch is the queue as it stands, with the settings as they stand: later changes apply
    // to the next batch.
    batch_ = inputURLs();
    ModeRun::Handlers handlers;
    handlers.log = [this](const QString& line) { handleLogLine(line); };
    handlers.progress = [this](double value) { handleProgress(value); };
    // Shared by the engine's callback and the end handler, so the list lives as long as either
    // still holds it.
    const auto reported = std::make_shared<BatchEnds>();
    run_.start<std::vector<VideoOptimizer::Result>>(
        outputNames_.bind([engine = engine_, batch = batch_, settings = settings(), reported](const RunEvents& events) {
            return engine(batch, settings, events, [reported](const VideoOptimizer::FileEnd& end) {
                // The callback runs on the batch's thread, while finishBatch reads the same list.
                std::lock_guard lock(reported->mutex);
                reported->ends.push_back(end);
            });
        }),
        handlers,
        [this, batch = batch_, reported](ModeRun::End<std::vector<VideoOptimizer::Result>> end) {
            finishBatch(batch, reported, std::move(end));
        });
}

// Labels follow a line even when it is not kept in the log, and an effect without a value leaves
// its label as it was.
void OptimizeController::handleLogLine(const QString& line) {
    const OptimizeLogClassifier::LineEffect effect = OptimizeLogClassifier::classify(line);
    if (effect.item) {
        currentItemText_ = effect.item;
        state().setStatusText(OptimizePresenters::optimizingText(*effect.item));
    }
    if (effect.stage) state().setStageText(effect.stage);
    if (effect.route) state().setRouteText(effect.route);

    bool keep = effect.keep == OptimizeLogClassifier::Keep::always;
    if (effect.keep == OptimizeLogClassifier::Keep::throttled) {
        // The first throttled line passes when nothing was kept before. After a line kept at 10.00
        // s, one at 10.10 s is dropped and one at 10.20 s is kept, as 0.20 exceeds 0.18.
        keep = !lastLogFlush_ || Seconds(clock_() - *lastLogFlush_).count() > OptimizeLogClassifier::throttleSeconds;
    }
    if (keep) appendLog(line);
}

void OptimizeController::appendLog(const QString& line) {
    // Lines that are always kept restart the quiet period too, so a burst of them holds back the
    // throttled ones.
    lastLogFlush_ = clock_();
    state().setLogLines(cappedLog(logs() + QStringList{line}));
}

void OptimizeController::handleProgress(double value) {
    state().setProgress(value);
    // The bar only rises here: if it has crept to 0.43 and the engine reports 0.42, it stays at
    // 0.43 while the state records 0.42.
    if (displayedProgress_ < value) displayedProgress_ = value;
    lastProgressUpdate_ = clock_();
    emit changed();
}

void OptimizeController::advanceDisplayedProgress() {
    if (!isProcessing()) return;
    const double before = displayedProgress_;
    if (displayedProgress_ < progress()) {
        displayedProgress_ = progress();
        lastProgressUpdate_ = clock_();
    } else {
        // Counted from the last report, not the last tick, so steps grow with the silence. After a
        // report of 0.40, a tick at 0.12 s adds 0.0018; from about 0.53 s on each tick adds the
        // full 0.008, until the bar stops at 0.45.
        const double elapsed = Seconds(clock_() - lastProgressUpdate_).count();
        if (elapsed > 0) {
            const double step = std::min(elapsed * creepRate, creepStepLimit);
            // A quiet engine is not outrun: the bar stays within the lead of its last report.
            const double crept =
                std::min({std::max(displayedProgress_, progress()) + step, progress() + creepLead, creepCeiling});
            // A report above the ceiling stays as reported: the creep never moves the bar back.
            displayedProgress_ = std::max(displayedProgress_, crept);
        }
    }
    // A bar held at its limit emits nothing, which spares the view needless updates.
    if (displayedProgress_ != before) emit changed();
}

void OptimizeController::finishBatch(const QStringList& batch, const std::shared_ptr<BatchEnds>& reported,
                                     ModeRun::End<std::vector<VideoOptimizer::Result>> end) {
    std::vector<VideoOptimizer::FileEnd> ends;
    {
        // Copied under the lock, so the matching below works on a private list.
        std::lock_guard lock(reported->mutex);
        ends = reported->ends;
    }
    QString batchError;
    QString batchDetail;
    if (end.kind == ModeRun::EndKind::completed && end.value) {
        // A result the engine returned without reporting the file's end: that file is done.
        for (const VideoOptimizer::Result& result : *end.value) {
            const QString path = FileOps::standardizedPath(result.inputURL);
            const bool reportedEnd = std::any_of(ends.begin(), ends.end(), [&](const VideoOptimizer::FileEnd& e) {
                return FileOps::standardizedPath(e.input) == path;
            });
            if (!reportedEnd) ends.push_back({result.inputURL, VideoOptimizer::FileOutcome::done, result, {}});
        }
    } else if (end.kind == ModeRun::EndKind::cancelled) {
        batchError = QStringLiteral("The operation was cancelled.");
    } else {
        // Also taken when the run completed without a value.
        batchError = failureText(end.errorText, end.errorReason);
        batchDetail = end.errorReason.trimmed();
    }

    // Each file of the batch takes the first end not yet taken that names its full path. A file
    // without one (the batch stopped before it) failed with the batch's error.
    std::map<QString, std::deque<std::size_t>> endsByPath;
    // Indexes queue up in reported order, which keeps repeated files apart: for a batch a, b, a
    // with ends in that order, a's queue holds 0 and 2, so its first entry takes end 0 and its
    // second end 2.
    for (std::size_t i = 0; i < ends.size(); ++i) endsByPath[FileOps::standardizedPath(ends[i].input)].push_back(i);
    std::vector<VideoOptimizer::Result> results;
    QStringList failed;
    // The first failed file's description with its cause, and the cause alone.
    std::optional<QString> firstCause;
    QString firstDetail;
    for (const QString& input : batch) {
        std::deque<std::size_t>& own = endsByPath[FileOps::standardizedPath(input)];
        // Points into ends, so that vector must not grow inside this loop.
        const VideoOptimizer::FileEnd* fileEnd = own.empty() ? nullptr : &ends[own.front()];
        if (!own.empty()) own.pop_front();
        // Success needs a result as well as an outcome other than failed; an end without a result
        // counts as a failure.
        if (fileEnd && fileEnd->outcome != VideoOptimizer::FileOutcome::failed && fileEnd->result) {
            results.push_back(*fileEnd->result);
            continue;
        }
        // Only the first failed file may supply the cause, because the message names that file. If
        // it has no end of its own, a later file's cause is not borrowed.
        if (failed.isEmpty() && fileEnd) {
            firstCause = failureText(fileEnd->cause, fileEnd->detail);
            firstDetail = fileEnd->detail.trimmed();
        }
        failed << input;
    }

    std::vector<VideoOptimizer::Result> stats = module_.stats();
    stats.insert(stats.end(), results.begin(), results.end());
    module_.setStats(stats);
    state().setIsProcessing(false);
    state().setProgress(1);
    displayedProgress_ = 1;
    QStringList waiting = inputURLs();
    // Files accepted meanwhile sit behind the batch: a queue of three after a batch of two leaves
    // one waiting. The minimum keeps the erase in range if the queue has become shorter than the
    // batch.
    waiting.erase(waiting.begin(), waiting.begin() + std::min(waiting.size(), batch.size()));
    state().setInputs(waiting);

    if (!failed.isEmpty()) {
        // Adds to the failures of earlier batches, since the count is reset only by accepting
        // files while idle.
        state().setFailedCount(errorCount() + static_cast<int>(failed.size()));
        const QString name = QFileInfo(failed.front()).fileName();
        const bool ownCause = firstCause && !firstCause->isEmpty();
        // The file's own cause wins, then the batch's error, then a general sentence, so the
        // message is never blank.
        const QString cause = ownCause               ? *firstCause
                              : !batchError.isEmpty() ? batchError
                                                      : QStringLiteral("The file could not be optimized.");
        // The line names the file once: a cause that names it stands alone.
        state().setErrorMessage(cause.contains(name) ? cause : name + QStringLiteral(": ") + cause);
        // The failed row names the cause alone when there is one.
        const QString detail = ownCause ? firstDetail : batchDetail;
        setFailedURL(failed.front(), detail.isEmpty() ? cause : detail);
    } else if (errorCount() == 0) {
        setFailedURL(std::nullopt);
    }
    currentItemText_.reset();
    state().setLogLines(cappedLog(logs() + QStringList{QStringLiteral("Done")}));
    batch_.clear();

    std::optional<QString> lastOutput;
    if (!results.empty()) {
        lastOutput = results.back().outputURL;
        chrome().setLastExportedURL(*lastOutput);
        chrome().setLastWorkingDirectory(folderOf(*lastOutput));
    }
    // The batch is the engine's own: files that came meanwhile form the next one.
    endBatch(OptimizePresenters::batchEndText(static_cast<int>(waiting.size()), errorCount() > 0), waiting.isEmpty(),
             outputNames_, lastOutput);
    // Has to come last: optimize() overwrites the status, progress and log set above, and it
    // refuses to start while the processing flag is set.
    if (!waiting.isEmpty()) optimize();
}

void OptimizeController::toggleLogsExpanded() { module_.setIsLogsExpanded(!module_.isLogsExpanded()); }

void OptimizeController::viewAppeared() {
    // Whether a batch runs is this controller's own knowledge: an idle one is never shown as
    // running (which would leave the queue stuck).
    if (!run_.isRunning()) state().setIsProcessing(false);
    if (!isProcessing()) {
        displayedProgress_ = progress();
    } else {
        // Keeps the crept value for a view that returns during a batch, held to the ceiling unless
        // the engine itself has reported more.
        displayedProgress_ = std::max(progress(), std::min(displayedProgress_, creepCeiling));
    }
    emit changed();
}

QStringList OptimizeController::dropCardChips() const {
    return OptimizePresenters::dropCardChips(settings(), static_cast<int>(inputURLs().size()));
}

int OptimizeController::currentIndex() const {
    return OptimizePresenters::currentIndex(currentItemText_, static_cast<int>(inputURLs().size()),
                                            static_cast<int>(stats().size()), isProcessing());
}

}  // namespace kivo
