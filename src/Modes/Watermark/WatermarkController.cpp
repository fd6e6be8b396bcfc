/*
 * Runs watermark jobs file by file on the shared queue and keeps the screen's progress bar moving
 * between the engine's reports. Each file is inspected first, and only a completed inspection
 * leads to the render, which works on a copy of the settings in the mode the file was dropped
 * under. The logo path lives in the module state, in its settings and in the defaults store;
 * handlers carry a change from one to the others and stop once the values agree. A ticker lets the
 * displayed progress creep ahead of the reported one, within limits.
 */
#include "Modes/Watermark/WatermarkController.h"

#include "Modes/Watermark/WatermarkPresenters.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>

namespace kivo {

namespace {

// The timer starts with the first call, so a reading means nothing by itself; the progress code
// uses only differences between readings.
double steadySeconds() {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// Every mode other than watermarkHidden counts as full.
WatermarkMode watermarkMode(AppMode mode) {
    return mode == AppMode::watermarkHidden ? WatermarkMode::hidden : WatermarkMode::full;
}

}  // namespace

// queueTexts(this) runs before the members exist, so it may only store the pointer; its callbacks
// read the members when they are called.
WatermarkController::WatermarkController(AppChromeState& chrome, WatermarkModuleState& module, UserDefaults& defaults,
                                         WatermarkMode initialMode, Inspect inspect, Render render, Clock clock)
    : BatchQueueController(chrome, module, Policy::growingRun, queueTexts(this), "watermark",
                           Options{.startOnNextTurn = true, .retryJoinsLastRun = true}),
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
    // Comes after the connections, so that the changes it makes to the module and the store reach
    // the handlers above.
    appear();
    ticker_.setInterval(tickerMilliseconds);
    connect(&ticker_, &QTimer::timeout, this, &WatermarkController::advanceDisplayedProgress);
    ticker_.start();
}

WatermarkController::~WatermarkController() = default;

BatchQueueController::Texts WatermarkController::queueTexts(WatermarkController* self) {
    Texts texts;
    texts.file = &WatermarkPresenters::watermarkingText;
    // While a file runs, its "i/n" counts the files just added.
    texts.queued = [self](int) {
        return self->isProcessing() ? WatermarkPresenters::watermarkingText(self->statusCurrent(), self->totalCount())
                                    : self->queueStatusText();
    };
    texts.left = [self](int) { return self->closedText(); };
    // Both counts are ignored: the wording depends on how the last file ended, not on how many
    // failed.
    texts.finished = [self](int, int) { return self->closedText(); };
    return texts;
}

AppMode WatermarkController::siblingMode(AppMode mode) {
    return mode == AppMode::watermarkHidden ? AppMode::watermarkFull : AppMode::watermarkHidden;
}

void WatermarkController::showIn(AppMode mode) {
    // The settings (and the inspector) show the view's mode, and files dropped from now on take
    // it; the files already waiting keep the mode they were dropped under.
    initialMode_ = watermarkMode(mode);
    if (settings().mode != initialMode_) module_.updateSettings([&](WatermarkSettings& s) { s.mode = initialMode_; });
    // Emitted even if the settings already had this mode, because the route title and the second
    // line read initialMode_ directly.
    emit changed();
}

// ---- the sync with the module state and the defaults ---------------------------------------------

void WatermarkController::appear() {
    // The module state's logo wins; else the stored one is put back into it.
    if (!module_.logoSourcePath().isEmpty()) {
        setStoredLogoPath(module_.logoSourcePath());
    } else if (!storedLogoPath().isEmpty()) {
        // The settings' copy of the path is brought into line by the handlers or, at the latest,
        // by syncStoredLogoPath() below.
        module_.setLogo(storedLogoPath());
    }
    if (settings().mode != initialMode_) module_.updateSettings([&](WatermarkSettings& s) { s.mode = initialMode_; });
    // Settings that came with quick mode on are handled as if it was just turned on.
    if (!quickModeSeen_) onSettingsChanged();
    // The handlers run only when something changes. This call covers the case where module and
    // store agreed from the start but the settings held another path.
    syncStoredLogoPath();
    resetRunState();
}

void WatermarkController::resetRunState() {
    // With no source info left, takeSourceInfo() takes the previous duration as 0, so the next
    // file's length counts as new.
    module_.setSourceInfo(std::nullopt);
    module_.setInputURL(std::nullopt);
    state().startAfresh(QStringLiteral("Drop a video"));
}

void WatermarkController::setSettings(const WatermarkSettings& settings) { module_.setSettings(settings); }

QString WatermarkController::storedLogoPath() const { return defaults_.string(QString::fromLatin1(logoPathKey)); }

void WatermarkController::onSettingsChanged() {
    ++syncCounts_.settings;
    // Quick mode turned on fits the bursts (which changes the settings once more, then rests).
    const bool quick = settings().hidden.quickMode;
    const bool turnedOn = quick && !quickModeSeen_;
    // Set before the preset is applied: that changes the settings and leads back into this method,
    // where the flag, already true, keeps the preset from being applied again.
    quickModeSeen_ = quick;
    if (turnedOn) applyQuickPreset();
    const QString logo = settings().logoSourcePath.value_or(QString());
    // A missing path and an empty one count as equal here. The comparison also ends the round trip
    // between settings and module.
    if (module_.logoSourcePath() != logo) module_.setLogoSourcePath(logo);
}

void WatermarkController::onModuleLogoChanged() {
    ++syncCounts_.logo;
    if (storedLogoPath() != module_.logoSourcePath()) setStoredLogoPath(module_.logoSourcePath());
    // Needed when the store already held the module's path: the line above then does nothing, yet
    // the settings may still differ.
    syncStoredLogoPath();
}

void WatermarkController::onStoredLogoChanged() {
    ++syncCounts_.storedLogo;
    syncStoredLogoPath();
}

void WatermarkController::setStoredLogoPath(const QString& path) {
    if (storedLogoPath() == path) return;
    defaults_.setValue(QString::fromLatin1(logoPathKey), path);
    // Called directly, so the settings follow without relying on the store's signal. If the signal
    // arrives as well, the second pass finds the paths equal and changes nothing.
    onStoredLogoChanged();
}

void WatermarkController::syncStoredLogoPath() {
    const QString stored = storedLogoPath();
    // An empty stored text becomes no logo at all, so the settings never get a path that is
    // present but empty from here.
    const std::optional<QString> wanted = stored.isEmpty() ? std::nullopt : std::optional<QString>(stored);
    if (settings().logoSourcePath == wanted) return;
    module_.updateSettings([&](WatermarkSettings& s) { s.logoSourcePath = wanted; });
}

void WatermarkController::applyQuickPreset() {
    const std::optional<WatermarkSourceInfo>& info = sourceInfo();
    module_.updateSettings([&](WatermarkSettings& s) {
        // Without a probed source, or with a duration of 0, there is nothing to fit the bursts to,
        // so fixed values are used until takeSourceInfo() brings a length.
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
    // Only the part after the last dot counts, in any letter case: "trip.day1.MOV" passes as mov,
    // while a name without a dot has an empty suffix and is refused.
    return extensions.contains(QFileInfo(path).suffix().toLower());
}

QString WatermarkController::queueStatusText() const {
    return WatermarkPresenters::queueStatusText(queueCount(), closedCount(), totalCount());
}

// Looks at the last closed file alone: if the first of three fails and the other two succeed, the
// run ends with "Saved". A failure is shown even while files wait.
QString WatermarkController::closedText() const {
    if (lastFailed_) return QStringLiteral("Failed");
    return waitingURLs().isEmpty() ? QStringLiteral("Saved") : queueStatusText();
}

void WatermarkController::restartProgress() {
    state().setProgress(0);
    displayedProgress_ = 0;
    // Without an estimate the creep rests, so the old file's pace cannot move the new file's bar;
    // the next route line sets it again.
    estimatedSeconds_.reset();
    lastProgressUpdate_ = clock_();
}

// Order and repeats are kept, so a file listed twice is accepted twice.
QStringList WatermarkController::candidates(const QStringList& urls, bool) const {
    QStringList accepted;
    for (const QString& url : urls) {
        if (isSupportedVideo(url)) accepted << url;
    }
    return accepted;
}

void WatermarkController::filesAccepted(const QStringList& urls) {
    const auto count = static_cast<int>(urls.size());
    // Keyed by the standardized path, the same form droppedMode() looks up, so that different
    // spellings of one path can meet.
    for (const QString& url : urls) droppedModes_[FileOps::standardizedPath(url)] = settings().mode;
    if (isProcessing()) {
        state().appendLogLine(WatermarkPresenters::queueAddedLogLine(count), logLimit);
        state().appendLogLine(WatermarkPresenters::dropBatchLogLine(count, settings().mode), logLimit);
        // The stage, route, input and progress on the screen belong to the running file, so a drop
        // during a run adds only log lines.
        return;
    }
    // The accepted files must already be in the waiting list here, since front() needs at least
    // one entry.
    module_.setInputURL(waitingURLs().front());
    state().setStageText(QStringLiteral("Preparing"));
    state().setRouteText(std::nullopt);
    state().setLogLines(WatermarkPresenters::dropLogLines(urls, settings().mode));
    restartProgress();
}

WatermarkMode WatermarkController::droppedMode(const QString& input) {
    const QString path = FileOps::standardizedPath(input);
    const auto found = droppedModes_.find(path);
    // The mode is copied out before the clean-up below, which may erase the very entry that found
    // points to. A file without an entry takes the mode now in the settings.
    const WatermarkMode mode = found == droppedModes_.end() ? settings().mode : found->second;
    // Only the waiting files' modes are kept (a file given twice in one drop waits twice).
    std::erase_if(droppedModes_, [this](const auto& entry) {
        return !std::any_of(waitingURLs().begin(), waitingURLs().end(),
                            [&](const QString& url) { return FileOps::standardizedPath(url) == entry.first; });
    });
    return mode;
}

void WatermarkController::startFile(const QString& input) {
    // Looked up once at the start and kept for the whole file: the route title, the quick preset
    // and the job's settings all use fileMode_, so a switch of view in between does not alter it.
    fileMode_ = droppedMode(input);
    state().setStageText(QStringLiteral("Inspecting"));
    state().setRouteText(title(fileMode_));
    module_.setInputURL(input);
    state().setLogLines({});
    appendLog(WatermarkPresenters::startLogLine(statusCurrent(), totalCount(), input));
    restartProgress();
    // A source that cannot be probed fails here, before the render: its reason and file go to the
    // log lines and the system log as a failed render's do.
    ModeRun::Handlers handlers;
    handlers.log = [this](const QString& line) { appendEngineLog(line); };
    // The inspection is a run of its own, and its end handler decides what follows. Only the
    // inspect function and the path are copied into the work, so it does not touch the controller.
    modeRun().start<WatermarkSourceInfo>(
        [inspect = inspect_, input](const RunEvents& events) {
            return Log::reportingFailure(lcWatermark(), events, input, [&] { return inspect(input); });
        },
        handlers,
        [this, input](ModeRun::End<WatermarkSourceInfo> end) {
            if (end.kind != ModeRun::EndKind::completed) {
                // A failed or cancelled inspection closes the file with no output; no render job
                // is made for it.
                closeFile(input, {end.kind, std::nullopt, end.errorText, end.errorCause, end.errorReason});
                return;
            }
            // Has to precede jobFor(), which copies the source info and the settings that the
            // quick preset may just have refitted.
            takeSourceInfo(*end.value);
            runJob(input, jobFor(input));
        });
}

void WatermarkController::takeSourceInfo(const WatermarkSourceInfo& info) {
    // Read before setSourceInfo() replaces it.
    const double previousDuration = sourceInfo() ? sourceInfo()->duration : 0;
    module_.setSourceInfo(info);
    appendLog(WatermarkPresenters::inspectLogLine(info));
    // Refits the bursts only for a new length: after a 60 s file, another of 60 s changes nothing
    // here, one of 90 s does.
    if (info.duration != previousDuration && settings().hidden.quickMode) applyQuickPreset();
    // A file to be rendered hidden is fitted in any case, so burst values edited since the last
    // file of equal length are replaced while quick mode is on.
    if (fileMode_ == WatermarkMode::hidden && settings().hidden.quickMode) {
        applyQuickPreset();
        appendLog(WatermarkPresenters::quickPresetLogLine(info.duration));
    }
}

BatchQueueController::FileJob WatermarkController::jobFor(const QString& input) {
    WatermarkRenderEngine::RenderOptions options;
    options.sourceInfo = sourceInfo();
    options.queueProgress = WatermarkRenderEngine::QueueProgress{statusCurrent(), totalCount()};
    FileJob job;
    // The settings as they stand now, in the mode the file was dropped under; a later change
    // applies from the next file on. The engine looks after its own partial output.
    WatermarkSettings settings = this->settings();
    settings.mode = fileMode_;
    job.work = [render = render_, input, settings, options](const RunEvents& events) {
        return render(input, settings, events, options);
    };
    job.route = [this](const QString& route) { state().setRouteText(route); };
    job.stage = [this](const QString& stage) { state().setStageText(stage); };
    job.log = [this](const QString& line) { appendEngineLog(line); };
    job.progress = [this](double value) {
        // The creep may already be ahead of the engine: with 0.30 shown, a report of 0.28 leaves
        // the bar at 0.30, and one of 0.35 moves it there.
        displayedProgress_ = std::max(displayedProgress_, value);
        lastProgressUpdate_ = clock_();
        emit changed();
    };
    return job;
}

void WatermarkController::fileCompleted(const QString& input, const QString& output) {
    // Set before the base class does its part, because closedText() and announcedOutput() depend
    // on it.
    lastFailed_ = false;
    state().setStageText(QStringLiteral("Done"));
    state().setProgress(1);
    appendLog(WatermarkPresenters::finishedLogLine(closedCount(), totalCount(), output));
    BatchQueueController::fileCompleted(input, output);
}

void WatermarkController::fileFailed(int, const QString& description) {
    lastFailed_ = true;
    state().setStageText(std::nullopt);
    appendLog(WatermarkPresenters::failedLogLine(closedCount(), totalCount(), description));
}

std::optional<QString> WatermarkController::announcedOutput() const {
    // A run that ends in a failure announces nothing.
    if (lastFailed_) return std::nullopt;
    return BatchQueueController::announcedOutput();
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
    // Reported progress that has passed the bar is taken over at once, without creeping, and
    // restarts the time the creep is measured from.
    if (displayedProgress_ < progress) {
        displayedProgress_ = progress;
        lastProgressUpdate_ = now;
        emit changed();
        return;
    }
    // The creep needs a positive estimate, which the division below relies on, and stops at its
    // ceiling so that the bar does not look finished early.
    if (!estimatedSeconds_ || *estimatedSeconds_ <= 0 || displayedProgress_ >= creepCeiling) return;
    // Creeping does not move lastProgressUpdate_, so dt counts from the last report or catch-up,
    // not from the last tick.
    const double dt = now - lastProgressUpdate_;
    if (!(dt > 0)) return;
    // The pace in bar fraction per second: an estimate of 20 s gives 0.18 / 20 = 0.009. A 5 s
    // estimate would give 0.036 and is held to 0.02; 100 s would give 0.0018 and is raised to
    // 0.004.
    const double rate = std::clamp(0.18 / *estimatedSeconds_, 0.004, 0.02);
    // One tick adds at most 0.01: at a rate of 0.009, 0.5 s gives 0.0045, while 2 s would give
    // 0.018 and is cut.
    const double step = std::min(rate * dt, 0.01);
    if (!(step > 0)) return;
    // The smallest bound wins: the ceiling, one step further, or creepLead beyond the reported
    // progress. The last one halts the bar when the engine stops reporting.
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
    return WatermarkPresenters::queueChip(closedCount(), totalCount(), queueCount());
}

std::optional<QString> WatermarkController::percentChip() const {
    if (!isProcessing()) return std::nullopt;
    // Shows the displayed progress, creep included, so the chip agrees with the bar.
    return WatermarkPresenters::percentText(displayedProgress_);
}

QString WatermarkController::logChip() const { return WatermarkPresenters::logChip(static_cast<int>(logLines().size())); }

double WatermarkController::runProgress() const {
    const int total = totalCount();
    if (total < 1) return 0;
    // Between files the bar may still stand at the closed file's value; counting 0 then keeps that
    // file from being counted twice.
    const double d = currentURL() ? displayedProgress_ : 0.0;
    // With two of four files closed and the current one at 0.5 this gives (0.5 + 2) / 4 = 0.625.
    return std::min(1.0, (d + closedCount()) / total);
}

std::optional<QString> WatermarkController::currentFileName() const {
    if (const std::optional<QString> input = inputURL()) return QFileInfo(*input).fileName();
    if (!waitingURLs().isEmpty()) return QFileInfo(waitingURLs().front()).fileName();
    return std::nullopt;
}

// Asks in the opposite order to currentFileName(): with a.mp4 running and b.mp4 waiting, that one
// gives a.mp4 and this one b.mp4. With nothing waiting, both name the input.
std::optional<QString> WatermarkController::detailFileName() const {
    if (!waitingURLs().isEmpty()) return QFileInfo(waitingURLs().front()).fileName();
    if (const std::optional<QString> input = inputURL()) return QFileInfo(*input).fileName();
    return std::nullopt;
}

}  // namespace kivo
