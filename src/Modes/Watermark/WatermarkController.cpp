#include "Modes/Watermark/WatermarkController.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {

// Half away from zero, to a whole number.
long long roundedWhole(double value) { return std::llround(value); }

// The shortest decimal that reads back as the same number, always with a fraction ("12.0").
QString shortestDecimal(double value) {
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) {
        text += QStringLiteral(".0");
    }
    return text;
}

double steadySeconds() {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// "Watermarking <i>/<n>" while file i of n runs.
QString watermarkingText(int current, int total) {
    return QStringLiteral("Watermarking ") + QString::number(current) + QLatin1Char('/') + QString::number(total);
}

}  // namespace

std::optional<double> watermarkEstimateFromRouteLine(const QString& line) {
    static const QString key = QStringLiteral(", estimate=");
    if (!line.contains(QStringLiteral("route="))) return std::nullopt;
    const qsizetype at = line.indexOf(key);
    if (at < 0) return std::nullopt;
    QString value = line.mid(at + key.size());
    const qsizetype comma = value.indexOf(QLatin1Char(','));
    if (comma >= 0) value.truncate(comma);
    value.remove(QLatin1Char('s'));
    bool ok = false;
    const double seconds = value.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

WatermarkController::WatermarkController(AppChromeState& chrome, WatermarkModuleState& module, UserDefaults& defaults,
                                         WatermarkMode initialMode, Inspect inspect, Render render, Clock clock)
    : ModeController(chrome, QStringLiteral("Drop a video")),
      module_(module),
      defaults_(defaults),
      initialMode_(initialMode),
      inspect_(inspect ? std::move(inspect) : Inspect(&WatermarkRenderEngine::inspect)),
      render_(render ? std::move(render) : Render(&WatermarkRenderEngine::render)),
      clock_(clock ? std::move(clock) : Clock(&steadySeconds)) {
    lastProgressUpdate_ = clock_();
    storedLogoPath_ = defaults_.string(QString::fromLatin1(logoPathKey));
    appear();
    connect(&module_, &WatermarkModuleState::settingsChanged, this, &WatermarkController::onModuleSettingsChanged);
    connect(&module_, &WatermarkModuleState::logoSourcePathChanged, this, &WatermarkController::onModuleLogoChanged);
    connect(&defaults_, &UserDefaults::valueChanged, this, [this](const QString& key) {
        if (key != QLatin1String(logoPathKey)) return;
        const QString stored = defaults_.string(key);
        if (stored == storedLogoPath_) return;
        storedLogoPath_ = stored;
        onStoredLogoChanged();
    });
    ticker_.setInterval(tickerMilliseconds);
    connect(&ticker_, &QTimer::timeout, this, &WatermarkController::advanceDisplayedProgress);
    ticker_.start();
}

WatermarkController::~WatermarkController() = default;

// ---- the sync with the module state and the defaults ---------------------------------------------

void WatermarkController::appear() {
    // The module state's logo wins; else the stored one is put back into it.
    if (!module_.logoSourcePath().isEmpty()) {
        setStoredLogoPath(module_.logoSourcePath());
    } else if (!storedLogoPath_.isEmpty()) {
        module_.setLogo(storedLogoPath_);
    }
    const WatermarkSettings previous = settings_;
    if (module_.settings() != settings_) settings_ = module_.settings();
    settings_.mode = initialMode_;
    if (settings_ != previous) onViewSettingsChanged(previous);
    syncStoredLogoPath();
    publishRuntimeState();
}

void WatermarkController::setSettings(const WatermarkSettings& settings) {
    if (settings_ == settings) return;
    const WatermarkSettings previous = settings_;
    settings_ = settings;
    onViewSettingsChanged(previous);
    emit changed();
}

void WatermarkController::onModuleSettingsChanged() {
    ++syncCounts_.moduleSettings;
    if (settings_ != module_.settings()) setSettings(module_.settings());
}

void WatermarkController::onModuleLogoChanged() {
    ++syncCounts_.moduleLogo;
    if (storedLogoPath_ != module_.logoSourcePath()) setStoredLogoPath(module_.logoSourcePath());
    syncStoredLogoPath();
}

void WatermarkController::onViewSettingsChanged(const WatermarkSettings& previous) {
    ++syncCounts_.viewSettings;
    // Quick mode turned on fits the bursts (which changes the settings once more, then rests).
    if (settings_.hidden.quickMode && !previous.hidden.quickMode) applyQuickPreset();
    if (module_.settings() != settings_) module_.setSettings(settings_);
    const QString logo = settings_.logoSourcePath.value_or(QString());
    if (module_.logoSourcePath() != logo) module_.setLogoSourcePath(logo);
}

void WatermarkController::onStoredLogoChanged() {
    ++syncCounts_.storedLogo;
    syncStoredLogoPath();
}

void WatermarkController::setStoredLogoPath(const QString& path) {
    if (storedLogoPath_ == path) return;
    storedLogoPath_ = path;
    defaults_.setValue(QString::fromLatin1(logoPathKey), path);
    onStoredLogoChanged();
}

void WatermarkController::syncStoredLogoPath() {
    const std::optional<QString> wanted =
        storedLogoPath_.isEmpty() ? std::nullopt : std::optional<QString>(storedLogoPath_);
    if (settings_.logoSourcePath == wanted) return;
    WatermarkSettings edited = settings_;
    edited.logoSourcePath = wanted;
    setSettings(edited);
}

void WatermarkController::applyQuickPreset() {
    WatermarkSettings edited = settings_;
    if (sourceInfo_ && sourceInfo_->duration > 0) {
        edited.hidden.applyQuickPreset(sourceInfo_->duration);
    } else {
        edited.hidden.quickMode = true;
        edited.hidden.occurrences = 2;
        edited.hidden.burstDuration = 3.0;
    }
    setSettings(edited);
}

void WatermarkController::publishRuntimeState() {
    module_.setInputURL(inputURL_);
    module_.setSourceInfo(sourceInfo_);
    module_.setStatusText(statusText_);
    module_.setStageText(stageText_);
    module_.setRouteText(routeText_);
    module_.setLogLines(logLines_);
    module_.setProgress(progress_);
    module_.setIsProcessing(isProcessing_);
    module_.setErrorMessage(errorMessage_);
    emit changed();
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

int WatermarkController::currentQueueTotalCount() const { return isHidden() ? hiddenTotal_ : fullTotal_; }
int WatermarkController::currentQueueCompletedCount() const { return isHidden() ? hiddenCompleted_ : fullCompleted_; }

void WatermarkController::incrementCurrentQueueCompletedCount() { ++(isHidden() ? hiddenCompleted_ : fullCompleted_); }

int WatermarkController::remainingCount() const { return static_cast<int>(queued_.size()) + (isProcessing_ ? 1 : 0); }

QString WatermarkController::queueStatusText() const {
    const QString remaining = QString::number(remainingCount());
    if (currentQueueTotalCount() < 2) return QStringLiteral("Queued ") + remaining + QStringLiteral(" video(s)");
    return QStringLiteral("Queued ") + remaining + QStringLiteral(" left • ") + QString::number(currentQueueCompletedCount()) +
           QLatin1Char('/') + QString::number(currentQueueTotalCount()) + QStringLiteral(" done");
}

QString WatermarkController::dropBatchLogLine(int count) const {
    return QStringLiteral("drop batch: ") + QString::number(count) + QStringLiteral(" file(s) [") +
           title(settings_.mode).toLower() + QLatin1Char(']');
}

void WatermarkController::setQueuedURLs(const QStringList& urls) {
    if (queued_ == urls) return;
    // The run's total follows the queue: a file removed from it is no longer part of the run.
    int& total = isHidden() ? hiddenTotal_ : fullTotal_;
    total = std::max(total + static_cast<int>(urls.size() - queued_.size()),
                     currentQueueCompletedCount() + (isProcessing_ ? 1 : 0));
    queued_ = urls;
    if (isProcessing_) statusText_ = watermarkingText(statusCurrent(), currentQueueTotalCount());
    publishRuntimeState();
}

void WatermarkController::acceptDroppedURLs(const QStringList& urls) {
    QStringList accepted;
    for (const QString& url : urls) {
        if (isSupportedVideo(url)) accepted << url;
    }
    if (accepted.isEmpty()) return;
    const int count = static_cast<int>(accepted.size());

    queued_ += accepted;
    outputNames_.addInputs(accepted);
    (isHidden() ? hiddenTotal_ : fullTotal_) += count;
    inputURL_ = queued_.front();
    if (!isProcessing_) {
        statusText_ = queueStatusText();
        stageText_ = QStringLiteral("Preparing");
        routeText_.reset();
        logLines_.clear();
        logLines_ << dropBatchLogLine(count);
        if (count == 1) {
            logLines_ << QStringLiteral("drop: ") + QFileInfo(accepted.front()).fileName();
        } else {
            for (int i = 0; i < count; ++i) {
                logLines_ << QStringLiteral("drop[") + QString::number(i + 1) + QStringLiteral("]: ") +
                                 QFileInfo(accepted[i]).fileName();
            }
        }
    } else {
        logLines_ << QStringLiteral("queue +") + QString::number(count) + QStringLiteral(" file(s)");
    }
    errorMessage_.reset();
    progress_ = 0;
    displayedProgress_ = 0;
    estimatedSeconds_.reset();
    lastProgressUpdate_ = clock_();
    chrome().setLastWorkingDirectory(folderOf(accepted.front()));
    publishRuntimeState();
    flashReceiving();

    // The batch line and the start come on a later turn, so files dropped together start as one
    // batch.
    ++startPending_;
    QMetaObject::invokeMethod(
        this,
        [this, count] {
            --startPending_;
            appendLog(dropBatchLogLine(count));
            runQueueIfNeeded();
            runEnded();
        },
        Qt::QueuedConnection);
}

void WatermarkController::retryFailedItem() {
    if (!failedURL()) return;
    const QString url = *failedURL();
    setFailedURL(std::nullopt);
    acceptDroppedURLs({url});
}

void WatermarkController::retry(const QString& url) {
    setFailedURL(std::nullopt);
    acceptDroppedURLs({url});
}

void WatermarkController::runQueueIfNeeded() {
    if (isProcessing_) return;
    if (queued_.isEmpty()) {
        outputNames_.end();  // the run is over: the next one starts afresh
        return;
    }
    const QString input = queued_.takeFirst();
    const int current = currentQueueCompletedCount() + 1;
    const int total = std::max(currentQueueTotalCount(), current + static_cast<int>(queued_.size()));

    isProcessing_ = true;
    statusText_ = watermarkingText(current, total);
    stageText_ = QStringLiteral("Inspecting");
    routeText_ = title(settings_.mode);
    inputURL_ = input;
    logLines_.clear();
    appendLog(QStringLiteral("ui: watermark start ") + QString::number(current) + QLatin1Char('/') + QString::number(total) +
              QLatin1Char(' ') + QFileInfo(input).fileName());
    errorMessage_.reset();
    progress_ = 0;
    displayedProgress_ = 0;
    estimatedSeconds_.reset();
    lastProgressUpdate_ = clock_();
    publishRuntimeState();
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
                fail(input, end.kind == ModeRun::EndKind::cancelled ? QStringLiteral("The operation was cancelled.")
                                                                    : end.errorText);
                return;
            }
            const WatermarkSourceInfo info = *end.value;
            const double previousDuration = sourceInfo_ ? sourceInfo_->duration : 0;
            sourceInfo_ = info;
            appendLog(QStringLiteral("ui: inspect duration=") + shortestDecimal(info.duration) + QStringLiteral(" size=") +
                      QString::number(static_cast<long long>(info.size.width())) + QLatin1Char('x') +
                      QString::number(static_cast<long long>(info.size.height())) + QStringLiteral(" fps=") +
                      shortestDecimal(info.fps));
            if (info.duration != previousDuration && settings_.hidden.quickMode) applyQuickPreset();
            if (isHidden() && settings_.hidden.quickMode) {
                applyQuickPreset();
                appendLog(QStringLiteral("ui: Quick preset applied for ") + QString::number(roundedWhole(info.duration)) +
                          QStringLiteral("s video"));
            }
            publishRuntimeState();
            renderFile(input, current, total, info);
        });
}

void WatermarkController::renderFile(const QString& input, int current, int total, const WatermarkSourceInfo& info) {
    ModeRun::Handlers handlers;
    handlers.route = [this](const QString& route) {
        routeText_ = route;
        publishRuntimeState();
    };
    handlers.stage = [this](const QString& stage) {
        stageText_ = stage;
        publishRuntimeState();
    };
    handlers.log = [this](const QString& line) { appendEngineLog(line); };
    handlers.progress = [this](double value) {
        progress_ = value;
        displayedProgress_ = std::max(displayedProgress_, value);
        lastProgressUpdate_ = clock_();
        publishRuntimeState();
    };
    WatermarkRenderEngine::RenderOptions options;
    options.sourceInfo = info;
    options.queueProgress = WatermarkRenderEngine::QueueProgress{current, total};
    // The settings as they stand now; a later change applies from the next file on.
    run_.start<QString>(
        outputNames_.bind([render = render_, input, settings = settings_, options](const RunEvents& events) {
            return render(input, settings, events, options);
        }),
        handlers,
        [this, input](ModeRun::End<QString> end) {
            if (end.kind == ModeRun::EndKind::completed) {
                succeed(*end.value);
            } else {
                fail(input, end.kind == ModeRun::EndKind::cancelled ? QStringLiteral("The operation was cancelled.")
                                                                    : end.errorText);
            }
        });
}

void WatermarkController::succeed(const QString& output) {
    isProcessing_ = false;
    incrementCurrentQueueCompletedCount();
    statusText_ = queued_.isEmpty() ? QStringLiteral("Saved") : queueStatusText();
    stageText_ = QStringLiteral("Done");
    progress_ = 1;
    const int c = currentQueueCompletedCount();
    appendLog(QStringLiteral("ui: watermark finished ") + QString::number(c) + QLatin1Char('/') +
              QString::number(std::max(currentQueueTotalCount(), c)) + QLatin1Char(' ') + QFileInfo(output).fileName());
    chrome().setLastWorkingDirectory(folderOf(output));
    chrome().setLastExportedURL(output);
    publishRuntimeState();
    if (queued_.isEmpty()) postExport(output);
    runQueueIfNeeded();
    runEnded();
}

void WatermarkController::fail(const QString& input, const QString& description) {
    isProcessing_ = false;
    statusText_ = QStringLiteral("Failed");
    stageText_.reset();
    incrementCurrentQueueCompletedCount();
    const int c = currentQueueCompletedCount();
    appendLog(QStringLiteral("ui: watermark failed ") + QString::number(c) + QLatin1Char('/') +
              QString::number(std::max(currentQueueTotalCount(), c)) + QLatin1Char(' ') + description);
    errorMessage_ = description;
    setFailedURL(input);
    publishRuntimeState();
    runQueueIfNeeded();
    runEnded();
}

void WatermarkController::appendLog(const QString& line) {
    logLines_ << line;
    while (logLines_.size() > logLimit) logLines_.removeFirst();
    publishRuntimeState();
}

void WatermarkController::appendEngineLog(const QString& line) {
    logLines_ << line;
    while (logLines_.size() > logLimit) logLines_.removeFirst();
    // The engine's route line carries its estimate of the render's length.
    if (const std::optional<double> seconds = watermarkEstimateFromRouteLine(line)) estimatedSeconds_ = *seconds;
    publishRuntimeState();
}

void WatermarkController::advanceDisplayedProgress() {
    if (!isProcessing_) return;
    const double now = clock_();
    if (displayedProgress_ < progress_) {
        displayedProgress_ = progress_;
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
    const double crept =
        std::min({creepCeiling, std::max(displayedProgress_, progress_) + step, progress_ + creepLead});
    if (crept <= displayedProgress_) return;  // the creep never moves the bar back
    displayedProgress_ = crept;
    emit changed();
}

// ---- what the screen shows -----------------------------------------------------------------------

QString WatermarkController::routeDisplayTitle() const {
    if (initialMode_ != WatermarkMode::hidden) return QStringLiteral("Full watermark");
    if (routeText_ && !routeText_->isEmpty()) return *routeText_;
    return settings_.hidden.quickMode ? QStringLiteral("Quick") : QStringLiteral("Full");
}

QColor WatermarkController::routeColor() const {
    const QString route = routeDisplayTitle();
    if (route == QLatin1String("Fast Segment Copy")) return QColor::fromRgbF(0.06f, 0.62f, 0.22f);
    if (route == QLatin1String("Quick")) return QColor::fromRgbF(0.9f, 0.5f, 0.05f);
    return QColor::fromRgbF(0.15f, 0.35f, 0.95f);
}

double WatermarkController::routeFillOpacity() const {
    return routeDisplayTitle() == QLatin1String("Quick") ? 0.2 : 0.18;
}

QString WatermarkController::secondLine() const {
    if (!isProcessing_) return QStringLiteral("Settings and logs live in the inspector.");
    if (stageText_) return *stageText_;
    if (initialMode_ == WatermarkMode::hidden && settings_.hidden.quickMode) return QStringLiteral("Full encode fallback");
    return QStringLiteral("Processing");
}

std::optional<QString> WatermarkController::estimateChip() const {
    if (!isProcessing_ || !estimatedSeconds_) return std::nullopt;
    return QStringLiteral("Est ") + QString::number(std::max<long long>(1, roundedWhole(*estimatedSeconds_))) +
           QLatin1Char('s');
}

std::optional<QString> WatermarkController::queueChip() const {
    if (currentQueueTotalCount() < 2) return std::nullopt;
    return QString::number(currentQueueCompletedCount()) + QLatin1Char('/') + QString::number(currentQueueTotalCount()) +
           QStringLiteral(" • ") + QString::number(remainingCount()) + QStringLiteral(" left");
}

std::optional<QString> WatermarkController::percentChip() const {
    if (!isProcessing_) return std::nullopt;
    return QString::number(roundedWhole(displayedProgress_ * 100)) + QLatin1Char('%');
}

QString WatermarkController::logChip() const { return QString::number(logLines_.size()) + QStringLiteral(" log"); }

int WatermarkController::statusCurrent() const {
    const int total = currentQueueTotalCount();
    if (total < 1) return 0;
    return std::min(total, currentQueueCompletedCount() + (isProcessing_ ? 1 : 0));
}

double WatermarkController::runProgress() const {
    const int total = currentQueueTotalCount();
    if (total < 1) return 0;
    const double d = isProcessing_ ? displayedProgress_ : 0.0;
    return std::min(1.0, (d + currentQueueCompletedCount()) / total);
}

std::optional<QString> WatermarkController::currentFileName() const {
    if (inputURL_) return QFileInfo(*inputURL_).fileName();
    if (!queued_.isEmpty()) return QFileInfo(queued_.front()).fileName();
    return std::nullopt;
}

std::optional<QString> WatermarkController::detailFileName() const {
    if (!queued_.isEmpty()) return QFileInfo(queued_.front()).fileName();
    if (inputURL_) return QFileInfo(*inputURL_).fileName();
    return std::nullopt;
}

}  // namespace kivo
