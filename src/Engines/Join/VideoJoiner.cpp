// The join entry, the production executor and the route decision.

#include "Engines/Join/VideoJoinerInternal.h"
#include "Engines/Shared/EngineError.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Engines/Join/Native/NativeJoinRoutePlanner.h"
#include "Engines/Join/Native/VideoJoinerNative.h"
#include "Engines/Join/VideoJoinerComposition.h"
#include "Engines/Join/VideoJoinerGrouped.h"
#include "Models/VideoNaming.h"
#include "Platform/Tools/ConcatList.h"
#include "Platform/Tools/ToolPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace kivo::VideoJoiner {

namespace {

std::mutex hookMutex;
std::function<void(JoinRoute, bool)> routeHook;
NativeRenderer nativeRendererHook = renderNativeJoin;

void beforeRoute(JoinRoute route, bool renderWithComposition) {
    std::function<void(JoinRoute, bool)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = routeHook;
    }
    if (hook) hook(route, renderWithComposition);
}

NativeRenderer currentNativeRenderer() {
    std::lock_guard lock(hookMutex);
    return nativeRendererHook;
}

void report(const StageCallback& stage, const QString& line) {
    if (stage) stage(line);
}

bool environmentIsOne(const char* name) {
    const char* value = std::getenv(name);
    return value && QByteArray(value) == "1";
}

std::int64_t roundHalfAway(double value) {
    return std::isfinite(value) ? static_cast<std::int64_t>(std::round(value)) : 0;
}

// Runs the composition export, then the finalizer.
QString compositionRoute(const std::vector<VideoItem>& clips, const QString& output, const LayoutSummary& summary,
                         bool renderWithComposition, std::int64_t frameRate, QSizeF size, const StageCallback& stage,
                         const ProgressCallback& progress, double expectedSeconds) {
    checkJoinCancellation();
    refuseOutputOverwritingInput(clips, output);
    beforeRoute(JoinRoute::composition, renderWithComposition);
    const QString exported =
        exportWithComposition(clips, output, summary, renderWithComposition, frameRate, stage, progress);
    return finalizeJoinedOutputIfNeeded(exported, frameRate, size, stage, expectedSeconds,
                                        timelineShortfallAllowance(clips.size(), frameRate));
}

// The folder the output goes to must take a new file; found before any encoding starts.
void requireWritableFolder(const QString& output) {
    const QString folder = QFileInfo(output).absolutePath();
    const QByteArray native = QFile::encodeName(folder);
    if (!QFileInfo(folder).isDir() || ::access(native.constData(), W_OK | X_OK) != 0) {
        throw EngineError(EngineErrorCode::folderNotWritable,
                          QStringLiteral("The folder “%1” cannot be written to, so the joined file cannot be saved there.")
                        .arg(folder));
    }
}

// The native attempt: the joined file, or none to continue on the planned route.
std::optional<QString> tryNativeRoute(const std::vector<VideoItem>& clips,
                                      const std::vector<JoinAssetProfile>& profiles, const QString& output,
                                      std::int64_t frameRate, QSizeF size, const StageCallback& stage,
                                      const ProgressCallback& progress, double expectedSeconds) {
    checkJoinCancellation();
    const bool copyAudio = environmentIsOne("KIVOVIDEO_NATIVE_AUDIO_COPY");
    std::vector<NativeJoinRoutePlanner::Input> inputs;
    for (const JoinAssetProfile& p : profiles) {
        NativeJoinRoutePlanner::Input input;
        input.codec = p.videoCodec;
        input.width = roundHalfAway(p.normalizedSize.width());
        input.height = roundHalfAway(p.normalizedSize.height());
        input.frameRate = normalizedFrameRate(static_cast<float>(p.frameRate));
        input.hasAudio = p.audioCodec.has_value();
        input.audioCopyCompatible =
            p.audioCodec == fourCC("aac ") && p.audioChannels == 2 && p.audioSampleRate == 48000;
        input.transformSupported = true;
        inputs.push_back(input);
    }
    NativeJoinRoutePlanner::Output planned;
    planned.codec = fourCC("avc1");
    planned.width = roundHalfAway(size.width());
    planned.height = roundHalfAway(size.height());
    planned.frameRate = frameRate;
    planned.copyAudio = copyAudio;
    const NativeJoinRoutePlanner::Route route = NativeJoinRoutePlanner(true).route(inputs, planned);
    if (!route.isNative()) {
        report(stage, QStringLiteral("Join route=ffmpeg reason=") + route.reason);
        return std::nullopt;
    }
    try {
        // The renderer reports "Join route=native writer=single" once its segments are built.
        const NativeRenderer renderer = currentNativeRenderer();
        // Without a renderer (removed by a test) the attempt fails here and the planned route runs.
        if (!renderer) throw VideoJoinerError(VideoJoinerErrorCode::exportFailed, QStringLiteral("no native renderer"));
        refuseOutputOverwritingInput(clips, output);
        const QString rendered = renderer(clips, output, size, frameRate, copyAudio, stage, progress);
        validateJoinedOutput(rendered, frameRate, size, stage, expectedSeconds,
                             timelineShortfallAllowance(clips.size(), frameRate));
        return rendered;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        checkJoinCancellation();
        report(stage, QStringLiteral("Join route=native failed, fallback=ffmpeg reason=") + describe(error));
        FileOps::removeFile(output);
        return std::nullopt;
    }
}

// The clips with their profiles. Clips that reach the engine without a known duration (the
// library fills it in; other callers may not) take their file's: their kept window would
// otherwise be 1 ms long.
struct ProfiledClips {
    std::vector<VideoItem> clips;
    std::vector<JoinAssetProfile> profiles;
};

ProfiledClips profileClips(const std::vector<VideoItem>& givenClips) {
    ProfiledClips profiled{givenClips, loadAssetProfiles(givenClips)};
    for (std::size_t i = 0; i < profiled.clips.size(); ++i) {
        if (!profiled.clips[i].duration && profiled.profiles[i].duration > 0) {
            profiled.clips[i].duration = profiled.profiles[i].duration;
            profiled.profiles[i].clip.duration = profiled.profiles[i].duration;
        }
    }
    return profiled;
}

// The caller's layout when given, else the computed one turned to the mode's canvas.
LayoutSummary chosenSummary(const LayoutSummary& computed, const std::optional<LayoutSummary>& givenSummary,
                            LayoutMode layoutMode) {
    LayoutSummary summary = computed;
    if (givenSummary) {
        summary = *givenSummary;
    } else if (layoutMode == LayoutMode::landscape) {
        summary.orientation = CanvasOrientation::landscape;
    } else if (layoutMode == LayoutMode::portrait) {
        summary.orientation = CanvasOrientation::portrait;
    }
    return summary;
}

RouteFacts routeFacts(const std::vector<VideoItem>& clips, const LayoutSummary& computed, const LayoutSummary& summary,
                      const JoinCompatibilityPlan& compatibility, const FrameRateProfile& frameRates,
                      LayoutMode layoutMode) {
    const CanvasOrientation canvas = summary.orientation;
    RouteFacts facts;
    for (const VideoItem& clip : clips) {
        facts.trimmed = facts.trimmed || clip.isTrimmed();
        facts.unrotated = facts.unrotated && isIdentity(clip.rotation);
    }
    facts.compatible = compatibility.isCompatible;
    facts.mixedFrameRates = frameRates.isMixed;
    facts.mixedOrientation = computed.landscapeCount > 0 && computed.portraitCount > 0;
    const std::optional<CanvasOrientation> uniform = summary.uniformSourceOrientation();
    facts.aligned = uniform && *uniform == canvas &&
                    (layoutMode == LayoutMode::automatic ||
                     canvas == (layoutMode == LayoutMode::portrait ? CanvasOrientation::portrait
                                                                   : CanvasOrientation::landscape));
    return facts;
}

void reportPipeline(const StageCallback& stage, const RouteFacts& facts, CanvasOrientation canvas,
                    std::int64_t frameRate, const FrameRateProfile& frameRates,
                    const JoinCompatibilityPlan& compatibility) {
    report(stage, QStringLiteral("Join pipeline: ") +
                      (facts.mixedOrientation ? QStringLiteral("mixed orientation") : QStringLiteral("uniform orientation")) +
                      QStringLiteral(", canvas ") +
                      (canvas == CanvasOrientation::portrait ? QStringLiteral("Vertical") : QStringLiteral("Horizontal")));
    report(stage, QStringLiteral("Join output fps: ") + QString::number(frameRate) + QStringLiteral(" CFR") +
                      (frameRates.isMixed ? QStringLiteral(" from mixed ") + frameRates.ratesLabel : QString()));
    report(stage, QStringLiteral("Join compatibility: ") +
                      (compatibility.isCompatible ? QStringLiteral("copy") : QStringLiteral("normalize")) +
                      QStringLiteral(" (") + compatibility.reason + QLatin1Char(')'));
}

// The output path: the caller's, else the default beside the first clip. A join never writes
// over one of its sources, whatever route runs, and the folder must take a new file.
QString prepareOutput(const std::vector<VideoItem>& clips, const std::optional<QString>& outputURL) {
    const QString output = outputURL && !outputURL->isEmpty() ? *outputURL : defaultOutputURL(clips);
    refuseOutputOverwritingInput(clips, output);
    requireWritableFolder(output);
    return output;
}

// What the routes need to know of the join, worked out once.
struct JoinSetup {
    std::vector<VideoItem> clips;
    std::vector<JoinAssetProfile> profiles;
    LayoutSummary summary;
    RoutePlan plan;
    QSizeF size;
    std::int64_t frameRate = 0;
    double expectedSeconds = 0;
    double allowance = 0;
    QString output;
    // The early decode of the first seconds, for a stream copy only.
    std::unique_ptr<HeadDecodeCheck> head;
};

// The early decode of the first seconds of a stream copy; none when it cannot start (the
// validation then decodes the output itself).
std::unique_ptr<HeadDecodeCheck> startHeadDecodeCheck(const std::vector<VideoItem>& clips) {
    const std::optional<QString> ffmpeg = ffmpegBinaryPath();
    QStringList inputs;
    for (const VideoItem& clip : clips) inputs.append(clip.url);
    if (!ffmpeg || ConcatList::firstUnlistablePath(inputs)) return nullptr;
    try {
        return std::make_unique<HeadDecodeCheck>(*ffmpeg, clips);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// A route that failed hands over to the next one: unless the join was cancelled meanwhile, its
// failure goes to the system log and its partial output is removed.
void leaveFailedRoute(const JoinSetup& join, const char* route, const std::exception& error) {
    checkJoinCancellation();
    // Test hook: no in-process fallback, the route's own failure ends the join. (Called only
    // from a catch block, so this throws the error being handled.)
    if (ToolLookup::ffmpegRoutesOnlyForTesting()) throw;
    Log::system(lcJoin(), QStringLiteral("%1 failed: %2").arg(QLatin1String(route), describe(error)));
    FileOps::removeFile(join.output);
}

// The stream-copy route; when the copy fails, the pass-through export, and when that cannot
// pass the streams through, the re-encoding export.
QString concatCopyRoute(const JoinSetup& join, const StageCallback& stage, const ProgressCallback& progress) {
    try {
        checkJoinCancellation();
        beforeRoute(JoinRoute::concatCopy, false);
        // The copy writes the index first in one pass, and the decode test of the output's first
        // seconds runs on the copy's own input beside it.
        const QString joined =
            concatCopyJoin(join.clips, join.output, stage, progress, indexReserveBytes(join.profiles));
        return finalizeJoinedOutputIfNeeded(joined, join.frameRate, join.size, stage, join.expectedSeconds,
                                            join.allowance, join.head.get());
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        leaveFailedRoute(join, "Join fast path", error);
    }
    try {
        return compositionRoute(join.clips, join.output, join.summary, join.plan.renderWithComposition,
                                join.frameRate, join.size, stage, progress, join.expectedSeconds);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        // Streams that cannot be passed through (another container's packets, say) are
        // re-encoded rather than given up on.
        if (join.plan.renderWithComposition) throw;
        leaveFailedRoute(join, "Join passthrough export", error);
    }
    return compositionRoute(join.clips, join.output, join.summary, true, join.frameRate, join.size, stage, progress,
                            join.expectedSeconds);
}

// The grouped chunk route; when it fails, the re-encoding export.
QString groupedChunksRoute(const JoinSetup& join, const StageCallback& stage, const ProgressCallback& progress) {
    try {
        checkJoinCancellation();
        beforeRoute(JoinRoute::groupedChunks, true);
        const QString joined =
            groupedChunkJoin(join.clips, join.profiles, join.output, join.summary, join.frameRate, stage, progress);
        return finalizeJoinedOutputIfNeeded(joined, join.frameRate, join.size, stage, join.expectedSeconds,
                                            join.allowance);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        leaveFailedRoute(join, "Join chunk pipeline", error);
    }
    return compositionRoute(join.clips, join.output, join.summary, true, join.frameRate, join.size, stage, progress,
                            join.expectedSeconds);
}

QString runPlannedRoute(JoinSetup& join, const StageCallback& stage, const ProgressCallback& progress) {
    // Only a stream copy carries the clips' own packets; other routes stop the early decode.
    if (join.plan.route != JoinRoute::concatCopy) join.head.reset();
    switch (join.plan.route) {
    case JoinRoute::concatCopy:
        return concatCopyRoute(join, stage, progress);
    case JoinRoute::groupedChunks:
        return groupedChunksRoute(join, stage, progress);
    case JoinRoute::composition:
        break;
    }
    return compositionRoute(join.clips, join.output, join.summary, join.plan.renderWithComposition, join.frameRate,
                            join.size, stage, progress, join.expectedSeconds);
}

QString performJoin(const std::vector<VideoItem>& givenClips, LayoutMode layoutMode,
                    const std::optional<LayoutSummary>& givenSummary, const std::optional<QString>& outputURL,
                    const StageCallback& stage, const ProgressCallback& progress, QString& chosenOutput) {
    if (givenClips.empty()) {
        throw VideoJoinerError(VideoJoinerErrorCode::missingTrack, QStringLiteral("no clips to join"));
    }
    checkJoinCancellation();

    JoinSetup join;
    // Untrimmed, unturned clips may well be stream-copied: the decode of the first seconds starts
    // now, while the clips are profiled, and is stopped when another route is planned.
    const bool mayCopy = std::all_of(givenClips.begin(), givenClips.end(), [](const VideoItem& clip) {
        return !clip.isTrimmed() && isIdentity(clip.rotation);
    });
    if (mayCopy && !environmentIsOne("KIVOVIDEO_NATIVE_JOIN")) join.head = startHeadDecodeCheck(givenClips);
    ProfiledClips profiled = profileClips(givenClips);
    join.clips = std::move(profiled.clips);
    join.profiles = std::move(profiled.profiles);
    join.expectedSeconds = expectedTimelineSeconds(join.profiles);
    const LayoutSummary computed = layoutSummary(join.profiles, layoutMode);
    const FrameRateProfile frameRates = selectedFrameRateProfile(join.profiles);
    const JoinCompatibilityPlan compatibility = compatibilityPlan(join.profiles);
    join.summary = chosenSummary(computed, givenSummary, layoutMode);
    const CanvasOrientation canvas = join.summary.orientation;
    const RouteFacts facts = routeFacts(join.clips, computed, join.summary, compatibility, frameRates, layoutMode);
    join.plan = planRoute(facts);
    join.size = renderSize(join.profiles, canvas);
    join.frameRate = frameRates.selectedRate;
    join.allowance = timelineShortfallAllowance(join.clips.size(), join.frameRate);

    reportPipeline(stage, facts, canvas, join.frameRate, frameRates, compatibility);
    join.output = prepareOutput(join.clips, outputURL);
    chosenOutput = join.output;

    if (environmentIsOne("KIVOVIDEO_NATIVE_JOIN")) {
        if (auto joined = tryNativeRoute(join.clips, join.profiles, join.output, join.frameRate, join.size, stage,
                                         progress, join.expectedSeconds)) {
            return *joined;
        }
    }
    return runPlannedRoute(join, stage, progress);
}

}  // namespace

bool isJoinCancelled() {
    if (Task::isCancelled()) return true;
    const auto token = JoinCancellationContext::current();
    return token && token->isCancelled();
}

void checkJoinCancellation() {
    if (isJoinCancelled()) throw CancellationError();
}

RoutePlan planRoute(const RouteFacts& f) {
    if (f.trimmed) return {JoinRoute::composition, true};
    if (f.compatible && f.aligned && f.unrotated && !f.mixedFrameRates) return {JoinRoute::concatCopy, false};
    if (f.compatible && f.aligned) return {JoinRoute::groupedChunks, true};
    if (!f.unrotated || f.mixedFrameRates || !f.compatible) return {JoinRoute::groupedChunks, true};
    if (f.mixedOrientation) return {JoinRoute::groupedChunks, true};
    return {JoinRoute::composition, true};
}

QString defaultOutputURL(const std::vector<VideoItem>& clips) { return JoinOutputReservation::outputURL(clips); }

void setRouteHookForTesting(std::function<void(JoinRoute, bool)> hook) {
    std::lock_guard lock(hookMutex);
    routeHook = std::move(hook);
}

void setNativeRenderer(NativeRenderer renderer) {
    std::lock_guard lock(hookMutex);
    nativeRendererHook = std::move(renderer);
}

QString join(const std::vector<VideoItem>& clips, LayoutMode layoutMode, std::optional<LayoutSummary> layoutSummary,
             std::optional<QString> outputURL, std::shared_ptr<JoinCancellationToken> cancellationToken,
             StageCallback stage, ProgressCallback progress) {
    if (!cancellationToken) cancellationToken = std::make_shared<JoinCancellationToken>();
    const JoinCancellationContext::Binding binding(cancellationToken);
    if (!progress) progress = [](double) {};
    checkJoinCancellation();
    QString output;
    QString joined;
    try {
        joined = performJoin(clips, layoutMode, layoutSummary, outputURL, stage, progress, output);
    } catch (const std::exception& error) {
        // A failed or cancelled join leaves nothing at its output (every route writes there
        // only once the folder checks passed, so the path is ours to clear).
        if (!output.isEmpty()) FileOps::removeFile(output);
        // Its reason and file go to the system log and, as its last stage line, to the queue (a
        // join of no clips has no file to name: it fails before any step).
        if (!isJoinCancelled() && !clips.empty()) {
            RunEvents events;
            events.log = stage;
            Log::failure(lcJoin(), events, !output.isEmpty() ? output : clips.front().url, error);
        }
        throw;
    } catch (...) {
        if (!output.isEmpty()) FileOps::removeFile(output);
        throw;
    }
    if (isJoinCancelled()) {
        FileOps::removeFile(joined);
        throw CancellationError();
    }
    return joined;
}

QString productionExecutor(const JoinRequest& request, std::shared_ptr<JoinCancellationToken> token,
                           StageCallback stage, ProgressCallback progress) {
    const LayoutSummary summary = layoutSummary(request.clips, request.layoutMode);
    if (token) token->checkCancellation();
    if (stage) stage(QStringLiteral("Canvas ready: ") + displayName(summary.orientation));
    return join(request.clips, request.layoutMode, summary, request.outputURL, std::move(token), std::move(stage),
                std::move(progress));
}

}  // namespace kivo::VideoJoiner
