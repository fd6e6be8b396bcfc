/*
 * Takes a source from its settings check to a finished, marked MP4. renderOnce copies the request
 * into a Run, and dispatch fills that in step by step: tools, source facts, logo, output place,
 * burst plan and route estimate. Later steps read what earlier ones stored, so their order
 * matters. The segment route falls back to the single pass, which tries the native renderer before
 * ffmpeg unless the source is HDR; cancellation goes straight through both fallbacks. The routes
 * share one work file, which takes the output's name only after its checks.
 */
#include "Engines/Watermark/WatermarkRenderEngine.h"

#include "Engines/Encode/OptimizePlanner.h"
#include "Engines/Shared/EngineOutput.h"
#include "Engines/Shared/SoundTracks.h"
#include "Engines/Shared/SourceChecks.h"
#include "Engines/Shared/SourceCompleteness.h"
#include "Engines/Shared/SourceLeadIn.h"
#include "Engines/Shared/SourceSoundLayout.h"
#include "Engines/Watermark/WatermarkFFmpegArguments.h"
#include "Engines/Watermark/WatermarkLogoCache.h"
#include "Engines/Watermark/WatermarkNativeRoute.h"
#include "Engines/Watermark/WatermarkProbeService.h"
#include "Engines/Watermark/WatermarkRouteEstimator.h"
#include "Engines/Watermark/WatermarkTimeline.h"
#include "Models/VideoJob.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Tools/FFmpegRunner.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <cmath>
#include <memory>
#include <mutex>

namespace kivo::WatermarkRenderEngine {

namespace {

// Guards nativeRouteHook, which may be replaced on one thread while a render reads it on another.
std::mutex hookMutex;
std::function<void()> nativeRouteHook;

// The hook is copied under the lock and called after its release. A hook that calls
// setNativeRouteHookForTesting would otherwise deadlock on this non-recursive mutex, and a slow
// one would hold up other renders.
void runNativeRouteHook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = nativeRouteHook;
    }
    if (hook) hook();
}

double secondsSince(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e9; }
QString seconds3(double value) { return Numbers::fixed(value, 3); }

// One render's values, shared by its steps.
struct Run {
    QString input;
    WatermarkSettings settings;
    QString prefix;  // "3/10 " with queue progress, else empty
    // Each of these callbacks may be empty; log and stage test for that, and dispatch tests the
    // other two before it calls them itself.
    TextUpdate routeUpdate;
    TextUpdate stageUpdate;
    TextUpdate logUpdate;
    ProgressUpdate progress;

    // Started at the top of dispatch and not restarted for a fallback, so the logged total covers
    // failed attempts too.
    QElapsedTimer clock;
    // The measured steps before encoding, in seconds. The native benchmark line subtracts them
    // from the total to get its encode time.
    double probeSeconds = 0;
    double planSeconds = 0;
    double estimateSeconds = 0;

    ToolPaths tools;
    // True when the caller supplied sourceInfo. ffprobe is then skipped for the source, but its
    // colour, and its sound facts when it has audio, are still read from the file.
    bool givenSourceInfo = false;
    // Supplies the duration, the colour test and the input to the timeline and the estimate, while
    // displayed supplies the sizes for the logo and the routes.
    WatermarkSourceInfo sourceInfo;  // as probed (or given)
    WatermarkSourceInfo displayed;   // frame size as seen
    QString logoURL;
    QString outputURL;
    // Every route writes here; the checked file is renamed to outputURL at the end.
    std::unique_ptr<FileOps::PartialOutput> work;
    QString workURL;
    WatermarkPlan plan;
    WatermarkRouteEstimate estimate;

    void log(const QString& line) const {
        if (logUpdate) logUpdate(line);
    }
    void stage(const QString& text) const {
        if (stageUpdate) stageUpdate(text);
    }
    bool hidden() const { return settings.mode == WatermarkMode::hidden; }
};

// Returns nothing when the switch for the current mode is off. The result goes to the route
// estimator and the log; it does not itself change the source or the settings.
std::optional<OptimizePlanner::Plan> smartOptimizePlan(const Run& run) {
    const bool enabled = run.hidden() ? run.settings.hiddenSmartOptimizeEnabled : run.settings.fullSmartOptimizeEnabled;
    if (!enabled) return std::nullopt;
    QElapsedTimer timer;
    timer.start();
    const MediaAsset asset(run.input);
    OptimizePlanner::Plan plan = OptimizePlanner::decide(asset, run.input);
    run.log(QStringLiteral("smart optimize route=") + plan.routeTitle + QStringLiteral(" skip=") +
            (plan.shouldSkip ? QStringLiteral("yes") : QStringLiteral("no")) + QStringLiteral(" target=") +
            QString::number(plan.videoBitRate));
    run.log(QStringLiteral("smart optimize inspect=") + seconds3(secondsSince(timer)) + QLatin1Char('s'));
    return plan;
}

// A hidden render always shows the logo: a clip too short for the planned bursts gets one burst as
// long as it allows; a clip without length cannot be marked.
void giveShortClipItsBurst(Run& run) {
    // The clip's real duration, not the length of at least 1 s that dispatch gives to buildPlan.
    const double duration = run.sourceInfo.duration;
    const std::optional<WatermarkSegment> burst =
        run.settings.hidden.shortClipBurst(duration, run.settings.hidden.quickMode);
    if (!burst) {
        const QString reason = QStringLiteral("the clip has no length to show a hidden burst in");
        run.log(run.prefix + QStringLiteral("hidden bursts refused: ") + reason);
        throw withReason(withCause(VideoProcessingError(VideoProcessingErrorCode::exportFailed), reason),
                         SourceCompleteness::noLengthReason(run.input));
    }
    run.log(run.prefix + QStringLiteral("short clip: one burst of ") + Numbers::fixed(burst->duration, 3) +
            QStringLiteral("s in ") + Numbers::fixed(duration, 3) + QLatin1Char('s'));
    // Stored in the plan itself, so the timeline, the estimate and the routes that follow all see
    // this burst.
    run.plan.segments = {*burst};
}

void logEstimate(const Run& run) {
    const WatermarkRouteEstimate& e = run.estimate;
    run.log(run.prefix + QStringLiteral("route=") + rawValue(e.routeType) + QStringLiteral(", estimate=") +
            Numbers::fixed(e.estimatedSeconds, 1) + QStringLiteral("s, estimatedHardwareFPS=") +
            Numbers::fixed(e.expectedHardwareFPS, 0) + QStringLiteral(", sourceFrames=") + Numbers::fixed(e.totalFrames, 0) +
            QStringLiteral(", ffmpegProcesses=") + QString::number(e.processCount));
    run.log(run.prefix + QStringLiteral("plan bursts=") + QString::number(e.burstCount) + QStringLiteral(", segments=") +
            QString::number(e.segmentCount) + QStringLiteral(", wm=") + Numbers::fixed(e.totalWatermarkDuration, 1) +
            QStringLiteral("s, risk=") + Numbers::fixed(e.estimatedRisk, 2));
    run.log(run.prefix + QStringLiteral("reason=") + e.reason);
}

int soundTrackCount(const QString& input) { return static_cast<int>(SoundTracks::all(MediaAsset(input)).size()); }

// A single pass covers the whole source: its movie starts at zero and lasts as long as the
// source's content (a source whose time starts late must not gain an empty lead-in; a movie's own
// lead-in before its first frame stays).
void checkSinglePassOutput(const Run& run, const QString& output) {
    // Without a usable source length there is nothing to compare with, so the whole check is
    // skipped, the start offset included. The negation also catches a duration that is not a
    // number.
    if (!(run.sourceInfo.duration > 0.001)) return;
    WatermarkOutputValidator::Limits limits;
    limits.warning = limits.repair;  // only failures are told
    // The allowed difference grows with the length: 60 s gives 0.12, so the default 0.35 s stands,
    // while 600 s gives 1.2 s. The two meet at 175 s.
    limits.duration = std::max(limits.duration, 0.002 * run.sourceInfo.duration);
    const SourceLeadIn::Starts lead = SourceLeadIn::presentedStarts(run.input);
    // No frame count, sound lead or splices are set here, so the validator works from the probe
    // summary and does not read the output's packets.
    WatermarkOutputValidator::validate(output, run.tools, run.logUpdate, limits,
                                       {.duration = run.sourceInfo.duration,
                                        .soundTracks = soundTrackCount(run.input),
                                        .videoLead = lead.video,
                                        .audioLead = lead.audio});
}

// The whole video in one pass: natively, and through ffmpeg's software encoder when that fails.
// The native render of the whole video; none when it failed (logged).
std::optional<QString> tryNativeSinglePass(const Run& run) {
    run.stage(QStringLiteral("Native metal render"));
    try {
        // This call and the next stand inside the try, so an exception from either leads to the
        // ffmpeg encode just as a failed render does.
        runNativeRouteHook();
        ToolLookup::refuseInProcessRouteForTesting();
        const QString output = renderNative(run.input, run.workURL, run.logoURL, run.displayed, run.plan, run.settings,
                                            run.logUpdate, run.progress);
        // Checked before returning, so a native file that was written but has the wrong length,
        // start or sound tracks also falls back to ffmpeg.
        checkSinglePassOutput(run, output);
        const double total = secondsSince(run.clock);
        // What is left of the total after the three measured steps: 20.0 s with 0.4, 0.1 and 0.1
        // gives 19.4 s. It therefore includes preparing the logo, the smart optimize inspection,
        // the output check and any segment attempt that failed earlier.
        const double encode = total - run.probeSeconds - run.planSeconds - run.estimateSeconds;
        run.log(run.prefix + QStringLiteral("Watermark benchmark: probe=") + seconds3(run.probeSeconds) +
                QStringLiteral("s plan=") + seconds3(run.planSeconds) + QStringLiteral("s estimate=") +
                seconds3(run.estimateSeconds) + QStringLiteral("s route=native encode=") + seconds3(encode) +
                QStringLiteral("s total=") + seconds3(total) + QStringLiteral("s reason=") + run.estimate.reason);
        return output;
    } catch (const CancellationError&) {
        // A cancelled render must end here; treated as a failure, it would start a full ffmpeg
        // encode.
        throw;
    } catch (const std::exception& error) {
        run.log(run.prefix + QStringLiteral("fallback to ffmpeg encode: ") + describe(error));
    }
    return std::nullopt;
}

QString renderSinglePass(const Run& run) {
    // The in-process renderer draws 8-bit pictures: an HDR source keeps its colour and depth on
    // the ffmpeg route.
    if (run.sourceInfo.colour.isHdr()) {
        run.log(run.prefix + QStringLiteral("fallback to ffmpeg encode: HDR source (") +
                run.sourceInfo.colour.description() + QStringLiteral(") is kept as 10-bit HEVC"));
    } else if (std::optional<QString> output = tryNativeSinglePass(run)) {
        return *output;
    }
    // A failed native attempt may have left a file at this path, and ffmpeg writes to the same
    // one.
    FileOps::removeFileIfPresent(run.workURL);
    // Built from the inside out: the basic ffmpeg arguments, then the handling of the source's
    // lead-in, then the final form for the displayed source.
    const QStringList arguments = runnableArguments(
        SourceLeadIn::keepingLeadIn(
            buildArguments(run.input, run.workURL, run.logoURL, run.settings, run.displayed, run.plan, false), run.input),
        run.displayed);
    const QString output =
        FFmpegRunner::run(run.tools.ffmpeg, arguments, std::max(run.sourceInfo.duration, 0.001),
                          RunEvents{.stage = run.stageUpdate, .log = run.logUpdate, .progress = run.progress},
                          FFmpegRunner::watermark(QStringLiteral("Encoding")))
            .outputURL;
    // Nothing catches a failure here: ffmpeg is the last route, so a failed check ends the render
    // with its error.
    checkSinglePassOutput(run, output);
    return output;
}

// The hidden route, checked; any failure of it (a piece, the concat, the check) falls back to the
// single pass so the file still gets done.
QString renderSegmentRoute(const Run& run) {
    // Times only the pipeline. The check that follows has a timer of its own, so the benchmark
    // line can show the two apart.
    QElapsedTimer encodeTimer;
    encodeTimer.start();
    try {
        const HiddenSegmentOutput segmentOutput =
            renderHiddenSegmentPipeline(run.input, run.workURL, run.logoURL, run.settings, run.displayed, run.plan,
                                        run.tools, run.stageUpdate, run.logUpdate, run.progress);
        const QString& output = segmentOutput.url;
        const double encode = secondsSince(encodeTimer);
        QElapsedTimer validateTimer;
        validateTimer.start();
        WatermarkOutputValidator::Limits limits;
        // Quick mode allows a later start, 0.45 s instead of 0.35 s before failing. The duration
        // limit stays at its default in both modes.
        if (run.settings.hidden.quickMode) {
            limits.warning = 0.18;
            limits.repair = 0.45;
        }
        // The pipeline states what its output should match, such as its splices; only the sound
        // track count is added here, taken from the source. A lost track then counts as a failure
        // of this route.
        WatermarkOutputValidator::Expected expected = segmentOutput.expected;
        expected.soundTracks = soundTrackCount(run.input);
        WatermarkOutputValidator::validate(output, run.tools, run.logUpdate, limits, expected);
        const double validate = secondsSince(validateTimer);
        const double total = secondsSince(run.clock);
        run.log(run.prefix + QStringLiteral("Watermark benchmark: probe=") + seconds3(run.probeSeconds) +
                QStringLiteral("s plan=") + seconds3(run.planSeconds) + QStringLiteral("s estimate=") +
                seconds3(run.estimateSeconds) + QStringLiteral("s route=") + rawValue(run.estimate.routeType) +
                QStringLiteral(" ffmpegProcesses=") + QString::number(run.estimate.processCount) +
                QStringLiteral(" encode=") + seconds3(encode) + QStringLiteral("s validate=") + seconds3(validate) +
                QStringLiteral("s total=") + seconds3(total) + QStringLiteral("s actualEncodeFPS=") +
                Numbers::fixed(run.estimate.totalFrames / std::max(encode, 0.001), 0) + QStringLiteral(" reason=") +
                run.estimate.reason);
        return output;
    } catch (const CancellationError&) {
        // Passed on so that a cancelled render does not go on to the single pass.
        throw;
    } catch (const std::exception& error) {
        run.log(run.prefix + QStringLiteral("segment route failed: ") + describe(error) +
                QStringLiteral("; fallback to single-pass encode"));
    }
    // The failed attempt may have left a file where the single pass is about to write.
    FileOps::removeFileIfPresent(run.workURL);
    // The single pass gets the same plan, so the native renderer still shows the logo only in the
    // hidden bursts.
    return renderSinglePass(run);
}

// Returns the path of the checked work file, not yet under the output's name. Each field of the
// Run must be filled before a later step reads it, so the steps cannot be freely reordered.
QString dispatch(Run& run) {
    run.clock.start();
    run.log(QStringLiteral("watermark start: ") + run.prefix + QFileInfo(run.input).fileName());
    run.stage(QStringLiteral("Probing source"));
    // Settings are refused before the tools are looked up, the source is probed or an output is
    // planned.
    if (const auto reason = run.settings.invalidReason()) {
        run.log(run.prefix + QStringLiteral("watermark settings refused: ") + *reason);
        throw withCause(VideoProcessingError(VideoProcessingErrorCode::exportFailed), *reason);
    }
    run.tools = WatermarkProbeService::toolPaths();

    QElapsedTimer step;
    step.start();
    if (!run.givenSourceInfo) {
        run.sourceInfo =
            WatermarkSourceInfo::fromProbeSummary(WatermarkProbeService::probeSource(run.input, run.tools.ffprobe));
    }
    // Also runs for source info given by the caller, where no probe in this render has touched the
    // file yet.
    SourceChecks::requireReadable(run.input);
    run.sourceInfo.colour = readVideoColour(run.input);
    if (run.sourceInfo.hasAudio()) {
        run.sourceInfo.audioLayoutChanges = SourceSoundLayout::find(run.input).has_value();
        const MediaAsset asset(run.input);
        const std::vector<MediaTrack> sound = SoundTracks::all(asset);
        // One track in another format is enough to set this. A source whose track list comes back
        // empty leaves it false, because all_of holds for an empty list.
        run.sourceInfo.soundNotAllAac = !std::all_of(sound.begin(), sound.end(), SoundTracks::isAac);
        const SoundTracks::FfmpegSoundLayouts downmix = SoundTracks::ffmpegSoundLayouts(asset);
        run.sourceInfo.soundLayoutArguments = downmix.arguments;
        for (const QString& note : downmix.notes) run.log(run.prefix + QStringLiteral("ffmpeg routes: ") + note);
    }
    run.probeSeconds = secondsSince(step);
    // Copied only now, after the colour and sound facts were filled in; taken earlier, the copy
    // the routes use would lack them.
    run.displayed = displayedSourceInfo(run.sourceInfo);

    // An empty path counts as no choice, so the built-in logo is used.
    const std::optional<QString> logoPath =
        run.settings.logoSourcePath && !run.settings.logoSourcePath->isEmpty() ? run.settings.logoSourcePath : std::nullopt;
    // The logo is sized for the picture as seen: a 1920x1080 source turned by 90 degrees gets the
    // logo for 1080x1920.
    run.logoURL = WatermarkLogoCache::cachedWatermarkLogoURL(logoPath, run.displayed, run.settings);

    run.outputURL = EngineOutput::planned(
        run.input, QStringLiteral("mp4"),
        run.hidden() ? QStringLiteral("kivoVideo.watermarkHidden.exportSuffix") : QStringLiteral("kivoVideo.watermark.exportSuffix"),
        RunEvents{{}, {}, run.logUpdate, {}});
    // The place is checked before the work file for it is set up.
    EngineOutput::checkPlace(run.input, run.outputURL);
    run.work = std::make_unique<FileOps::PartialOutput>(run.outputURL);
    run.workURL = run.work->path();

    step.restart();
    // The planner gets at least 1 s, so a 0.4 s clip is planned as if it lasted 1 s. The timeline
    // below uses the real duration.
    const double planDuration = run.sourceInfo.duration <= 1 ? 1 : run.sourceInfo.duration;
    run.plan = run.settings.hidden.buildPlan(planDuration, run.settings.hidden.quickMode);
    // Must come before the timeline and the estimate, which both read the plan's segments. Full
    // mode may keep an empty plan.
    if (run.hidden() && run.plan.segments.empty()) giveShortClipItsBurst(run);
    run.planSeconds = secondsSince(step);

    run.stage(run.hidden() ? QStringLiteral("Hidden watermark") : QStringLiteral("Full watermark"));
    if (run.progress) run.progress(0.03);
    if (run.hidden()) run.log(QStringLiteral("hidden bursts: ") + run.plan.summaryText());

    // Built in full mode too, because the estimator takes a timeline in either mode. The floor of
    // 0.001 s keeps its length above zero.
    const auto timeline = buildHiddenTimeline(std::max(run.sourceInfo.duration, 0.001), run.plan, run.sourceInfo,
                                              run.settings.hidden.quickMode);
    // Runs before the step timer restarts, so inspecting the source does not count as estimate
    // time.
    const std::optional<OptimizePlanner::Plan> optimizePlan = smartOptimizePlan(run);

    step.restart();
    run.estimate = WatermarkRouteEstimator::estimate(run.sourceInfo, run.plan, timeline, run.settings, optimizePlan);
    run.estimateSeconds = secondsSince(step);

    const auto route = run.estimate.routeType;
    // A full-mode video carries the logo from start to end: the segment route would only mark the bursts.
    const bool substitute = route == WatermarkHiddenRouteType::fastSegmentCopy && !run.hidden();
    // The listener is told the single-pass name for a substituted route as well, since that is
    // what runs below.
    if (run.routeUpdate) {
        run.routeUpdate(route == WatermarkHiddenRouteType::singlePassFullEncode || substitute
                            ? QStringLiteral("Native Metal Render")
                            : title(route));
    }
    // Logged before the switch, so a rejected video also leaves its figures and the reason in the
    // log.
    logEstimate(run);
    switch (route) {
        case WatermarkHiddenRouteType::reject:
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                       run.input + QStringLiteral(": no hidden route fits this video (") + run.estimate.reason + u')');
        case WatermarkHiddenRouteType::singlePassFullEncode: return renderSinglePass(run);
        case WatermarkHiddenRouteType::fastSegmentCopy:
            if (substitute) {
                run.log(run.prefix + QStringLiteral("full mode renders the whole video in one pass instead of ") +
                        rawValue(route));
                return renderSinglePass(run);
            }
            return renderSegmentRoute(run);
    }
    // Each case above returns or throws, so this is reached only by a route value that has no
    // case.
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, QStringLiteral("no route was chosen"));
}

}  // namespace

WatermarkSourceInfo displayedSourceInfo(const WatermarkSourceInfo& sourceInfo) {
    WatermarkSourceInfo displayed = sourceInfo;
    // The sign and half turns drop out: 90, -90 and 270 all give 90, while 0 and 180 give 0. A
    // missing rotation counts as 0, and an angle that is not an exact quarter turn leaves the size
    // alone.
    const double turned = std::fmod(std::abs(sourceInfo.rotation.value_or(0)), 180.0);
    if (turned == 90) {
        displayed.size = sourceInfo.size.transposed();
        // A pixel w:h wide turned a quarter is h:w wide.
        displayed.pixelAspect = PixelShape(sourceInfo.pixelAspect.den, sourceInfo.pixelAspect.num);
    }
    // For a quarter turn, 1440x1080 with 4:3 pixels becomes 1080x1440 with 3:4 pixels. The
    // rotation itself stays in the copy, so passing the result in again would swap the sides back.
    return displayed;
}

// The hook applies to the whole process and stays until it is replaced; an empty function clears
// it. It runs at the start of each native attempt.
void setNativeRouteHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    nativeRouteHook = std::move(hook);
}

// The result can be handed to render as options.sourceInfo, which saves the second probe.
WatermarkSourceInfo inspect(const QString& input) {
    const ToolPaths tools = WatermarkProbeService::toolPaths();
    return WatermarkSourceInfo::fromProbeSummary(WatermarkProbeService::probeSource(input, tools.ffprobe));
}

static QString renderOnce(const QString& input, const WatermarkSettings& settings, const RunEvents& events,
                          const RenderOptions& options) {
    const std::optional<WatermarkSourceInfo>& sourceInfo = options.sourceInfo;
    const std::optional<QueueProgress>& queueProgress = options.queueProgress;
    const TextUpdate& routeUpdate = events.route;
    const TextUpdate& stageUpdate = events.stage;
    const TextUpdate& logUpdate = events.log;
    const ProgressUpdate& progress = events.progress;
    // Owns the work file for the length of this call, so the Run must live until placeOutput below
    // has finished.
    Run run;
    run.input = input;
    run.settings = settings;
    if (queueProgress) {
        run.prefix = QString::number(queueProgress->current) + QLatin1Char('/') + QString::number(queueProgress->total) +
                     QLatin1Char(' ');
    }
    run.routeUpdate = routeUpdate;
    run.stageUpdate = stageUpdate;
    run.logUpdate = logUpdate;
    run.progress = progress;
    // Copied, because dispatch writes the colour and sound facts into it and the caller's options
    // must stay as they are.
    if (sourceInfo) run.sourceInfo = *sourceInfo;
    run.givenSourceInfo = sourceInfo.has_value();
    // Every route writes to the work file, which goes with `run` on every way out; only a
    // finished, checked file takes the output's name, and an earlier file there stays until then.
    dispatch(run);
    // The path that dispatch returns is not used: the file is taken from workURL, so a route must
    // leave its result exactly there.
    FileOps::placeOutput({run.workURL, run.input, run.outputURL});
    return run.outputURL;
}

// The whole render runs inside reportingFailure, so an error from a step in dispatch or from
// placing the file passes through it together with the input and the caller's events.
QString render(const QString& input, const WatermarkSettings& settings, const RunEvents& events,
               const RenderOptions& options) {
    return Log::reportingFailure(lcWatermark(), events, input,
                                 [&] { return renderOnce(input, settings, events, options); });
}

}  // namespace kivo::WatermarkRenderEngine
