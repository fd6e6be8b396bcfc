#include "Modes/IntroOutro/IntroOutroController.h"

#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/UserDefaults.h"

#include <algorithm>

namespace kivo {

bool IntroOutroController::isRouteLine(const QString& line) {
    return line.startsWith(QLatin1String("segment fast-path:")) || line.startsWith(QLatin1String("segment fallback:")) ||
           line.startsWith(QLatin1String("full encode route:"));
}

IntroOutroController::IntroOutroController(AppChromeState& chrome, IntroOutroModuleState& moduleState,
                                           UserDefaults& defaults, Engine engine)
    : ModeController(chrome, moduleState),
      module_(moduleState),
      defaults_(defaults),
      engine_(engine ? std::move(engine) : Engine(&IntroOutroOverlayEngine::process)) {
    // A new controller (no batch of the mode runs) starts the run state afresh.
    state().setInputs({});
    state().setStatusText(QStringLiteral("Drop videos to add intro/outro logo"));
    state().setStageText(std::nullopt);
    state().setRouteText(std::nullopt);
    state().setLogLines({});
    state().setProgress(0);
    state().setIsProcessing(false);
    state().setErrorMessage(std::nullopt);
    module_.setResults({});
    connect(&module_, &IntroOutroModuleState::resultsChanged, this, &IntroOutroController::changed);
    // The inspector edits the module state; its changes reach the next file of a running batch.
    connect(&module_, &IntroOutroModuleState::settingsChanged, this, [this] {
        if (module_.settings() != settings_) setSettings(module_.settings());
    });
    connect(&module_, &IntroOutroModuleState::logoSourcePathChanged, this, [this] {
        if (module_.logoSourcePath() != storedLogoPath()) setStoredLogoPath(module_.logoSourcePath());
    });
}

QString IntroOutroController::storedLogoPath() const { return defaults_.string(QLatin1String(logoPathKey)); }

void IntroOutroController::setStoredLogoPath(const QString& path) {
    defaults_.setValue(QLatin1String(logoPathKey), path);
}

void IntroOutroController::setSettings(const IntroOutroOverlaySettings& settings) {
    if (settings_ == settings) return;
    settings_ = settings;
    if (module_.settings() != settings_) module_.setSettings(settings_);
    const QString logo = settings_.logoSourcePath.value_or(QString());
    if (module_.logoSourcePath() != logo) module_.setLogoSourcePath(logo);
    emit changed();
}

int IntroOutroController::queueCount() const {
    return static_cast<int>(inputURLs().size() + (isProcessing() ? activeQueue_.size() : 0));
}

void IntroOutroController::acceptDroppedURLs(const QStringList& urls) {
    QStringList accepted;
    if (settings_.outputMode == IntroOutroOutputMode::copy) {
        accepted = urls;
    } else {
        // The source is replaced: one run per file, whatever is dropped again meanwhile.
        QStringList pending;
        for (const QString& url : inputURLs()) pending << FileOps::standardizedPath(url);
        if (isProcessing()) {
            for (const QString& url : activeQueue_) pending << FileOps::standardizedPath(url);
        }
        for (const QString& url : urls) {
            const QString key = FileOps::standardizedPath(url);
            if (pending.contains(key)) continue;
            pending << key;
            accepted << url;
        }
    }
    if (accepted.isEmpty()) return;
    outputNames_.addInputs(accepted);

    state().setInputs(inputURLs() + accepted);
    flashReceiving();
    chrome().setLastWorkingDirectory(folderOf(accepted.front()));
    module_.setResults({});
    state().setErrorMessage(std::nullopt);
    emit changed();
    runBatch();
}

void IntroOutroController::retryFailedItem() {
    if (!failedURL()) return;
    const QString url = *failedURL();
    setFailedURL(std::nullopt);
    acceptDroppedURLs({url});
}

void IntroOutroController::runBatch() {
    if (isProcessing() || run_.isRunning() || inputURLs().isEmpty()) return;
    activeQueue_ = inputURLs();
    activeQueueIndex_ = 0;
    completed_.clear();
    state().setInputs({});
    state().setIsProcessing(true);
    state().setProgress(0);
    state().setLogLines({});
    state().setStatusText(QStringLiteral("Processing ") + QString::number(activeQueue_.size()) +
                          QStringLiteral(" video(s)"));
    emit changed();
    startItem(0);
}

void IntroOutroController::startItem(int index) {
    const int count = static_cast<int>(activeQueue_.size());
    if (index >= count) {
        finishBatch();
        return;
    }
    activeQueueIndex_ = index;
    state().setStageText(QStringLiteral("Item ") + QString::number(index + 1) + QLatin1Char('/') + QString::number(count));
    emit changed();

    const QString input = activeQueue_.at(index);
    const QString tag = QLatin1Char('[') + QString::number(index + 1) + QStringLiteral("] ");
    ModeRun::Handlers handlers;
    handlers.progress = [this, index, count](double p) {
        state().setProgress((index + p) / std::max(count, 1));
        emit changed();
    };
    handlers.stage = [this](const QString& stage) {
        state().setStageText(stage);
        emit changed();
    };
    handlers.log = [this, tag](const QString& line) {
        appendLog(tag + line);
        if (isRouteLine(line)) state().setRouteText(line);
        emit changed();
    };
    run_.start<IntroOutroOverlayResult>(
        outputNames_.bind([engine = engine_, input, settings = settings_](const RunEvents& events) {
            return engine(input, settings, events);
        }),
        handlers, [this, index](ModeRun::End<IntroOutroOverlayResult> end) { finishItem(index, std::move(end)); });
}

void IntroOutroController::finishItem(int index, ModeRun::End<IntroOutroOverlayResult> end) {
    if (end.kind == ModeRun::EndKind::completed && end.value) {
        completed_.push_back(*end.value);
        chrome().setLastExportedURL(end.value->outputURL);
    } else {
        const QString description = end.kind == ModeRun::EndKind::cancelled
                                        ? QStringLiteral("The operation was cancelled.")
                                        : end.errorText;
        state().setErrorMessage(description);
        setFailedURL(activeQueue_.at(index));
        appendLog(QLatin1Char('[') + QString::number(index + 1) + QStringLiteral("] error: ") + description);
        state().setRouteText(QStringLiteral("error: ") + description);
    }
    emit changed();
    startItem(index + 1);
}

void IntroOutroController::finishBatch() {
    const auto completedCount = completed_.size();
    module_.setResults(completed_);
    completed_.clear();
    state().setIsProcessing(false);
    state().setProgress(completedCount > 0 ? 1 : 0);
    if (completedCount > 0) {
        state().setStatusText(QStringLiteral("Completed ") + QString::number(completedCount) +
                              QStringLiteral(" video(s)"));
        state().setStageText(QStringLiteral("Done"));
    } else {
        state().setStatusText(QStringLiteral("No completed overlay"));
        state().setStageText(std::nullopt);
    }
    if (inputURLs().isEmpty() && completedCount > 0) postExport(results().back().outputURL);
    emit changed();
    if (!inputURLs().isEmpty()) {
        runBatch();
    } else {
        outputNames_.end();
        runEnded();
    }
}

void IntroOutroController::appendLog(const QString& line) { state().appendLogLine(line); }

void IntroOutroController::viewAppeared() {
    const QString stored = storedLogoPath();
    if (!stored.isEmpty()) {
        settings_.logoSourcePath = stored;
        module_.setLogoSourcePath(stored);
        module_.updateSettings([&](IntroOutroOverlaySettings& s) { s.logoSourcePath = stored; });
    } else if (module_.settings().logoSourcePath) {
        setStoredLogoPath(*module_.settings().logoSourcePath);
    }
    if (module_.settings() != settings_) settings_ = module_.settings();
    emit changed();
}

}  // namespace kivo
