#include "Modes/IntroOutro/IntroOutroController.h"

#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Modes/IntroOutro/IntroOutroPresenters.h"
#include "Platform/Foundation/UserDefaults.h"

#include <utility>

namespace kivo {

IntroOutroController::IntroOutroController(AppChromeState& chrome, IntroOutroModuleState& moduleState,
                                           UserDefaults& defaults, Engine engine)
    : BatchQueueController(chrome, moduleState, Policy::chain, IntroOutroPresenters::queueTexts(), "introOutro"),
      module_(moduleState),
      defaults_(defaults),
      engine_(engine ? std::move(engine) : Engine(&IntroOutroOverlayEngine::process)) {
    // A new controller (no batch of the mode runs) starts the run state afresh, with no failed
    // file of an earlier run.
    state().startAfresh(IntroOutroPresenters::initialStatus());
    module_.setResults({});
    connect(&module_, &IntroOutroModuleState::resultsChanged, this, &IntroOutroController::changed);
    // The inspector edits the settings on the module state; they reach the next file of a
    // running batch.
    connect(&module_, &IntroOutroModuleState::settingsChanged, this, &IntroOutroController::changed);
    connect(&module_, &IntroOutroModuleState::logoSourcePathChanged, this, [this] {
        if (module_.logoSourcePath() != storedLogoPath()) setStoredLogoPath(module_.logoSourcePath());
    });
}

QString IntroOutroController::storedLogoPath() const { return defaults_.string(QLatin1String(logoPathKey)); }

void IntroOutroController::setStoredLogoPath(const QString& path) {
    defaults_.setValue(QLatin1String(logoPathKey), path);
}

void IntroOutroController::setSettings(const IntroOutroOverlaySettings& settings) {
    module_.setSettings(settings);
    module_.setLogoSourcePath(settings.logoSourcePath.value_or(QString()));
}

int IntroOutroController::queueCount() const {
    return static_cast<int>(inputURLs().size() + (isProcessing() ? batchURLs().size() : 0));
}

QStringList IntroOutroController::candidates(const QStringList& urls, bool isRetry) const {
    // Nothing is filtered: the engine reports what it cannot read.
    if (settings().outputMode == IntroOutroOutputMode::copy) return urls;
    // The source is replaced: one run per file, whatever is dropped again meanwhile. A retried
    // file the batch has already processed failed there, so its source is untouched.
    QStringList known = standardized(inputURLs());
    if (isProcessing()) known += standardized(isRetry ? batchURLs().mid(currentIndex()) : batchURLs());
    return eachPathOnce(urls, known);
}

void IntroOutroController::filesAccepted(const QStringList& accepted) {
    chrome().setLastWorkingDirectory(folderOf(accepted.front()));
    module_.setResults({});
    failures_.clear();
    state().setErrorMessage(std::nullopt);
}

void IntroOutroController::batchStarted() {
    completed_.clear();
    failed_.clear();
    state().setLogLines({});
}

BatchQueueController::FileJob IntroOutroController::jobFor(const QString& input) {
    const int index = currentIndex();
    const int count = static_cast<int>(batchURLs().size());
    state().setStageText(IntroOutroPresenters::itemText(index + 1, count));
    const QString tag = IntroOutroPresenters::logTag(index + 1);

    // The engine's whole result, kept for the results list; the queue carries its output.
    fileResult_ = std::make_shared<std::optional<IntroOutroOverlayResult>>();
    FileJob job;
    job.work = [engine = engine_, input, settings = settings(), result = fileResult_](const RunEvents& events) {
        *result = engine(input, settings, events);
        return (*result)->outputURL;
    };
    job.stage = [this](const QString& stage) { state().setStageText(stage); };
    job.log = [this, tag](const QString& line) {
        state().appendLogLine(tag + line);
        if (IntroOutroPresenters::isRouteLine(line)) state().setRouteText(line);
    };
    return job;
}

void IntroOutroController::fileCompleted(const QString& input, const QString& output) {
    std::erase_if(failed_, [&](const Failure& failure) { return failure.input == input; });
    if (fileResult_ && *fileResult_) completed_.push_back(**fileResult_);
    chrome().setLastExportedURL(output);
}

void IntroOutroController::fileFailed(int index, const QString& description) {
    const QString input = batchURLs().value(index);
    std::erase_if(failed_, [&](const Failure& failure) { return failure.input == input; });
    // The result list's failed row says why as the queue's failed row does.
    failed_.push_back({input, failedReason().isEmpty() ? description : failedReason()});
    state().appendLogLine(IntroOutroPresenters::logTag(index + 1) + QStringLiteral("error: ") + description);
    state().setRouteText(QStringLiteral("error: ") + description);
}

void IntroOutroController::batchEnded() {
    const bool anyCompleted = !completed_.empty();
    module_.setResults(std::exchange(completed_, {}));
    failures_ = std::exchange(failed_, {});
    state().setProgress(anyCompleted ? 1 : 0);
    state().setStageText(anyCompleted ? std::optional(IntroOutroPresenters::doneStage()) : std::nullopt);
}

QString IntroOutroController::endText() const {
    return IntroOutroPresenters::batchEndText(static_cast<int>(results().size()), errorCount());
}

void IntroOutroController::viewAppeared() {
    const QString stored = storedLogoPath();
    if (!stored.isEmpty()) {
        module_.setLogoSourcePath(stored);
        module_.updateSettings([&](IntroOutroOverlaySettings& s) { s.logoSourcePath = stored; });
    } else if (module_.settings().logoSourcePath) {
        setStoredLogoPath(*module_.settings().logoSourcePath);
    }
    emit changed();
}

}  // namespace kivo
