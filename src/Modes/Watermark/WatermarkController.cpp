#include "Modes/Watermark/WatermarkController.h"

#include "Modes/Watermark/WatermarkPresenters.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>

namespace kivo {

namespace {

double steadySeconds() {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

WatermarkMode watermarkMode(AppMode mode) {
    return mode == AppMode::watermarkHidden ? WatermarkMode::hidden : WatermarkMode::full;
}

QString cancelledOr(ModeRun::EndKind kind, const QString& errorText) {
    return kind == ModeRun::EndKind::cancelled ? QStringLiteral("The operation was cancelled.") : errorText;
}

}  // namespace

WatermarkController::WatermarkController(AppChromeState& chrome, WatermarkModuleState& module, UserDefaults& defaults,
                                         WatermarkMode initialMode, Inspect inspect, Render render, Clock clock)
    : ModeController(chrome, module),
      module_(module),
      defaults_(defaults),
      initialMode_(initialMode),
      inspect_(inspect ? std::move(inspect) : Inspect(&WatermarkRenderEngine::inspect)),
      render_(render ? std::move(render) : Render(&WatermarkRenderEngine::render)),
      clock_(clock ? std::move(clock) : Clock(&steadySeconds)) {
    lastProgressUpdate_ = clock_();
    connect(&module_, &WatermarkModuleState::settingsChanged, this, &WatermarkController::onSettingsChanged);
    connect(&module_, &WatermarkModuleState::logoSourcePathChanged, this, &WatermarkController::onModuleLogoChanged);
    connect(&module_, &WatermarkModuleState::sourceInfoChanged, this, &WatermarkController::changed);
    connect(&defaults_, &UserDefaults::valueChanged, this, [this](const QString& key) {
        if (key == QLatin1String(logoPathKey)) onStoredLogoChanged();
    });
    appear();
    ticker_.setInterval(tickerMilliseconds);
    connect(&ticker_, &QTimer::timeout, this, &WatermarkController::advanceDisplayedProgress);
    ticker_.start();
}

WatermarkController::~WatermarkController() = default;

AppMode WatermarkController::siblingMode(AppMode mode) {
    return mode == AppMode::watermarkHidden ? AppMode::watermarkFull : AppMode::watermarkHidden;
}

void WatermarkController::showIn(AppMode mode) {
    initialMode_ = watermarkMode(mode);
    if (settings().mode != initialMode_) module_.updateSettings([&](WatermarkSettings& s) { s.mode = initialMode_; });
    emit changed();
}

// ---- the sync with the module state and the defaults ---------------------------------------------

void WatermarkController::appear() {
    // The module state's logo wins; else the stored one is put back into it.
    if (!module_.logoSourcePath().isEmpty()) {
        setStoredLogoPath(module_.logoSourcePath());
    } else if (!storedLogoPath().isEmpty()) {
        module_.setLogo(storedLogoPath());
    }
    if (settings().mode != initialMode_) module_.updateSettings([&](WatermarkSettings& s) { s.mode = initialMode_; });
    // Settings that came with quick mode on are handled as if it was just turned on.
    if (!quickModeSeen_) onSettingsChanged();
    syncStoredLogoPath();
    resetRunState();
}

void WatermarkController::resetRunState() {
    module_.setSourceInfo(std::nullopt);
    state().startAfresh(QStringLiteral("Drop a video"));
}

void WatermarkController::setSettings(const WatermarkSettings& settings) { module_.setSettings(settings); }

QString WatermarkController::storedLogoPath() const { return defaults_.string(QString::fromLatin1(logoPathKey)); }

void WatermarkController::onSettingsChanged() {
    ++syncCounts_.settings;
    // Quick mode turned on fits the bursts (which changes the settings once more, then rests).
    const bool quick = settings().hidden.quickMode;
    const bool turnedOn = quick && !quickModeSeen_;
    quickModeSeen_ = quick;
    if (turnedOn) applyQuickPreset();
    const QString logo = settings().logoSourcePath.value_or(QString());
    if (module_.logoSourcePath() != logo) module_.setLogoSourcePath(logo);
}

void WatermarkController::onModuleLogoChanged() {
    ++syncCounts_.logo;
    if (storedLogoPath() != module_.logoSourcePath()) setStoredLogoPath(module_.logoSourcePath());
    syncStoredLogoPath();
}

void WatermarkController::onStoredLogoChanged() {
    ++syncCounts_.storedLogo;
    syncStoredLogoPath();
}

void WatermarkController::setStoredLogoPath(const QString& path) {
    if (storedLogoPath() == path) return;
    defaults_.setValue(QString::fromLatin1(logoPathKey), path);
    onStoredLogoChanged();
}

void WatermarkController::syncStoredLogoPath() {
    const QString stored = storedLogoPath();
    const std::optional<QString> wanted = stored.isEmpty() ? std::nullopt : std::optional<QString>(stored);
    if (settings().logoSourcePath == wanted) return;
    module_.updateSettings([&](WatermarkSettings& s) { s.logoSourcePath = wanted; });
}

void WatermarkController::applyQuickPreset() {
    const std::optional<WatermarkSourceInfo>& info = sourceInfo();
    module_.updateSettings([&](WatermarkSettings& s) {
        if (info && info->duration > 0) {
            s.hidden.applyQuickPreset(info->duration);
        } else {
            s.hidden.quickMode = true;
            s.hidden.occurrences = 2;
            s.hidden.burstDuration = 3.0;
        }
    });
}

// ---- the batch runner ----------------------------------------------------------------------------

bool WatermarkController::isSupportedVideo(const QString& path) {
    static const QStringList extensions{
        // movies
        QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("m4v"), QStringLiteral("mkv"), QStringLiteral("avi"),
        QStringLiteral("webm"), QStringLiteral("mpg"), QStringLiteral("mpeg"), QStringLiteral("m2ts"), QStringLiteral("mts"),
        QStringLiteral("ts"), QStringLiteral("3gp"), QStringLiteral("3g2"), QStringLiteral("wmv"), QStringLiteral("flv"),
        QStringLiteral("ogv"), QStringLiteral("dv"), QStringLiteral("vob"),
        // other audio-visual content (sound only included)
        QStringLiteral("mp3"), QStringLiteral("m4a"), QStringLiteral("aac"), QStringLiteral("wav"), QStringLiteral("aif"),
        QStringLiteral("aiff"), QStringLiteral("flac"), QStringLiteral("caf"), QStringLiteral("ogg"), QStringLiteral("oga"),
        QStringLiteral("opus"), QStringLiteral("m4b"), QStringLiteral("ac3")};
    return extensions.contains(QFileInfo(path).suffix().toLower());
}

QString WatermarkController::queueStatusText() const {
    return WatermarkPresenters::queueStatusText(remainingCount(), currentQueueCompletedCount(), currentQueueTotalCount());
}

void WatermarkController::setQueuedURLs(const QStringList& urls) {
    if (queued_ == urls) return;
    // The run's total follows the queue: a file removed from it is no longer part of the run.
    queued_ = urls;
    if (isProcessing()) state().setStatusText(WatermarkPresenters::watermarkingText(statusCurrent(), currentQueueTotalCount()));
    emit changed();
}

void WatermarkController::restartProgress() {
    state().setProgress(0);
    displayedProgress_ = 0;
    estimatedSeconds_.reset();
    lastProgressUpdate_ = clock_();
}

void WatermarkController::acceptDroppedURLs(const QStringList& urls) {
    QStringList accepted;
    for (const QString& url : urls) {
        if (isSupportedVideo(url)) accepted << url;
    }
    if (accepted.isEmpty()) return;
    const int count = static_cast<int>(accepted.size());

    // Nothing runs or waits: these files start a new run (a retried file joins the last one).
    if (!isBusy() && !retrying_) runCompleted_ = 0;
    queued_ += accepted;
    outputNames_.addInputs(accepted);
    module_.setInputURL(queued_.front());
    if (!isProcessing()) {
        state().setStatusText(queueStatusText());
        state().setStageText(QStringLiteral("Preparing"));
        state().setRouteText(std::nullopt);
        state().setLogLines(WatermarkPresenters::dropLogLines(accepted, settings().mode));
    } else {
        state().setLogLines(logLines() + QStringList{WatermarkPresenters::queueAddedLogLine(count)});
    }
    state().setErrorMessage(std::nullopt);
    restartProgress();
    chrome().setLastWorkingDirectory(folderOf(accepted.front()));
    emit changed();
    flashReceiving();

    // The batch line and the start come on a later turn, so files dropped together start as one
    // batch.
    ++startPending_;
    QMetaObject::invokeMethod(
        this,
        [this, count] {
            --startPending_;
            appendLog(WatermarkPresenters::dropBatchLogLine(count, settings().mode));
            runQueueIfNeeded();
            runEnded();
        },
        Qt::QueuedConnection);
}

void WatermarkController::retryFailedItem() {
    if (!failedURL()) return;
    retry(*failedURL());
}

void WatermarkController::retry(const QString& url) {
    setFailedURL(std::nullopt);
    retrying_ = true;
    acceptDroppedURLs({url});
    retrying_ = false;
}

void WatermarkController::runQueueIfNeeded() {
    if (isProcessing()) return;
    if (queued_.isEmpty()) {
        outputNames_.end();  // the run is over: the next one starts afresh
        return;
    }
    const QString input = queued_.takeFirst();
    const int current = currentQueueCompletedCount() + 1;
    const int total = current + static_cast<int>(queued_.size());

    state().setIsProcessing(true);
    state().setStatusText(WatermarkPresenters::watermarkingText(current, total));
    state().setStageText(QStringLiteral("Inspecting"));
    state().setRouteText(title(settings().mode));
    module_.setInputURL(input);
    state().setLogLines({});
    appendLog(WatermarkPresenters::startLogLine(current, total, input));
    state().setErrorMessage(std::nullopt);
    restartProgress();
    runFile(input, current, total);
}

void WatermarkController::runFile(const QString& input, int current, int total) {
    // A source that cannot be probed fails here, before the render: its reason and file go to the
    // log lines and the system log as a failed render's do.
    ModeRun::Handlers handlers;
    handlers.log = [this](const QString& line) { appendEngineLog(line); };
    run_.start<WatermarkSourceInfo>(
        [inspect = inspect_, input](const RunEvents& events) {
            return Log::reportingFailure(lcWatermark(), events, input, [&] { return inspect(input); });
        },
        handlers,
        [this, input, current, total](ModeRun::End<WatermarkSourceInfo> end) {
            if (end.kind != ModeRun::EndKind::completed) {
                fail(input, cancelledOr(end.kind, end.errorText));
                return;
            }
            const WatermarkSourceInfo info = *end.value;
            const double previousDuration = sourceInfo() ? sourceInfo()->duration : 0;
            module_.setSourceInfo(info);
            appendLog(WatermarkPresenters::inspectLogLine(info));
            if (info.duration != previousDuration && settings().hidden.quickMode) applyQuickPreset();
            if (isHidden() && settings().hidden.quickMode) {
                applyQuickPreset();
                appendLog(WatermarkPresenters::quickPresetLogLine(info.duration));
            }
            renderFile(input, current, total, info);
        });
}

void WatermarkController::renderFile(const QString& input, int current, int total, const WatermarkSourceInfo& info) {
    ModeRun::Handlers handlers;
    handlers.route = [this](const QString& route) { state().setRouteText(route); };
    handlers.stage = [this](const QString& stage) { state().setStageText(stage); };
    handlers.log = [this](const QString& line) { appendEngineLog(line); };
    handlers.progress = [this](double value) {
        displayedProgress_ = std::max(displayedProgress_, value);
        lastProgressUpdate_ = clock_();
        state().setProgress(value);
        emit changed();
    };
    WatermarkRenderEngine::RenderOptions options;
    options.sourceInfo = info;
    options.queueProgress = WatermarkRenderEngine::QueueProgress{current, total};
    // The settings as they stand now; a later change applies from the next file on.
    run_.start<QString>(
        outputNames_.bind([render = render_, input, settings = settings(), options](const RunEvents& events) {
            return render(input, settings, events, options);
        }),
        handlers,
        [this, input](ModeRun::End<QString> end) {
            if (end.kind == ModeRun::EndKind::completed) {
                succeed(*end.value);
            } else {
                fail(input, cancelledOr(end.kind, end.errorText));
            }
        });
}

void WatermarkController::succeed(const QString& output) {
    ++runCompleted_;
    state().setIsProcessing(false);
    state().setStatusText(queued_.isEmpty() ? QStringLiteral("Saved") : queueStatusText());
    state().setStageText(QStringLiteral("Done"));
    state().setProgress(1);
    appendLog(WatermarkPresenters::finishedLogLine(currentQueueCompletedCount(), currentQueueTotalCount(), output));
    chrome().setLastWorkingDirectory(folderOf(output));
    chrome().setLastExportedURL(output);
    closeFile(output);
}

void WatermarkController::fail(const QString& input, const QString& description) {
    ++runCompleted_;
    state().setIsProcessing(false);
    state().setStatusText(QStringLiteral("Failed"));
    state().setStageText(std::nullopt);
    appendLog(WatermarkPresenters::failedLogLine(currentQueueCompletedCount(), currentQueueTotalCount(), description));
    state().setErrorMessage(description);
    setFailedURL(input);
    closeFile(std::nullopt);
}

void WatermarkController::closeFile(const std::optional<QString>& output) {
    if (queued_.isEmpty()) {
        // The run is over: its output names are released, and its last file, when saved, is
        // announced (a queue that ends in a failure announces nothing).
        endBatch(statusText(), true, outputNames_, output);
        return;
    }
    runQueueIfNeeded();
    runEnded();
}

void WatermarkController::appendLog(const QString& line) { state().appendLogLine(line, logLimit); }

void WatermarkController::appendEngineLog(const QString& line) {
    // The engine's route line carries its estimate of the render's length.
    if (const std::optional<double> seconds = WatermarkPresenters::estimateFromRouteLine(line)) estimatedSeconds_ = *seconds;
    state().appendLogLine(line, logLimit);
}

void WatermarkController::advanceDisplayedProgress() {
    if (!isProcessing()) return;
    const double now = clock_();
    const double progress = this->progress();
    if (displayedProgress_ < progress) {
        displayedProgress_ = progress;
        lastProgressUpdate_ = now;
        emit changed();
        return;
    }
    if (!estimatedSeconds_ || *estimatedSeconds_ <= 0 || displayedProgress_ >= creepCeiling) return;
    const double dt = now - lastProgressUpdate_;
    if (!(dt > 0)) return;
    const double rate = std::clamp(0.18 / *estimatedSeconds_, 0.004, 0.02);
    const double step = std::min(rate * dt, 0.01);
    if (!(step > 0)) return;
    const double crept = std::min({creepCeiling, std::max(displayedProgress_, progress) + step, progress + creepLead});
    if (crept <= displayedProgress_) return;  // the creep never moves the bar back
    displayedProgress_ = crept;
    emit changed();
}

// ---- what the screen shows -----------------------------------------------------------------------

QString WatermarkController::routeDisplayTitle() const {
    return WatermarkPresenters::routeDisplayTitle(initialMode_, routeText(), settings().hidden.quickMode);
}

QColor WatermarkController::routeColor() const { return WatermarkPresenters::routeColor(routeDisplayTitle()); }

double WatermarkController::routeFillOpacity() const { return WatermarkPresenters::routeFillOpacity(routeDisplayTitle()); }

QString WatermarkController::secondLine() const {
    return WatermarkPresenters::secondLine(isProcessing(), stageText(), initialMode_, settings().hidden.quickMode);
}

std::optional<QString> WatermarkController::estimateChip() const {
    if (!isProcessing() || !estimatedSeconds_) return std::nullopt;
    return WatermarkPresenters::estimateText(*estimatedSeconds_);
}

std::optional<QString> WatermarkController::queueChip() const {
    return WatermarkPresenters::queueChip(currentQueueCompletedCount(), currentQueueTotalCount(), remainingCount());
}

std::optional<QString> WatermarkController::percentChip() const {
    if (!isProcessing()) return std::nullopt;
    return WatermarkPresenters::percentText(displayedProgress_);
}

QString WatermarkController::logChip() const { return WatermarkPresenters::logChip(static_cast<int>(logLines().size())); }

int WatermarkController::statusCurrent() const {
    const int total = currentQueueTotalCount();
    if (total < 1) return 0;
    return std::min(total, currentQueueCompletedCount() + (isProcessing() ? 1 : 0));
}

double WatermarkController::runProgress() const {
    const int total = currentQueueTotalCount();
    if (total < 1) return 0;
    const double d = isProcessing() ? displayedProgress_ : 0.0;
    return std::min(1.0, (d + currentQueueCompletedCount()) / total);
}

std::optional<QString> WatermarkController::currentFileName() const {
    if (const std::optional<QString> input = inputURL()) return QFileInfo(*input).fileName();
    if (!queued_.isEmpty()) return QFileInfo(queued_.front()).fileName();
    return std::nullopt;
}

std::optional<QString> WatermarkController::detailFileName() const {
    if (!queued_.isEmpty()) return QFileInfo(queued_.front()).fileName();
    if (const std::optional<QString> input = inputURL()) return QFileInfo(*input).fileName();
    return std::nullopt;
}

}  // namespace kivo
