// The join entry, the production executor and the route decision.

#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/SystemLog.h"
#include "Engines/Join/Native/NativeJoinRoutePlanner.h"
#include "Engines/Join/Native/VideoJoinerNative.h"
#include "Engines/Join/VideoJoinerComposition.h"
#include "Engines/Join/VideoJoinerGrouped.h"
#include "Models/VideoNaming.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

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
        throw Error(QStringLiteral("KivoVideo.VideoJoiner"), 2,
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
            p.audioCodec == fourCharCode("aac ") && p.audioChannels == 2 && p.audioSampleRate == 48000;
        input.transformSupported = true;
        inputs.push_back(input);
    }
    NativeJoinRoutePlanner::Output planned;
    planned.codec = fourCharCode("avc1");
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
        if (!renderer) throw VideoJoinerError(VideoJoinerErrorCode::exportFailed);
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

QString performJoin(const std::vector<VideoItem>& givenClips, LayoutMode layoutMode,
                    const std::optional<LayoutSummary>& givenSummary, const std::optional<QString>& outputURL,
                    const StageCallback& stage, const ProgressCallback& progress, QString& chosenOutput) {
    if (givenClips.empty()) throw VideoJoinerError(VideoJoinerErrorCode::missingTrack);
    checkJoinCancellation();

    // Clips that reach the engine without a known duration (the library fills it in; other
    // callers may not) take their file's: their kept window would otherwise be 1 ms long.
    std::vector<JoinAssetProfile> profiles = loadAssetProfiles(givenClips);
    std::vector<VideoItem> clips = givenClips;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        if (!clips[i].duration && profiles[i].duration > 0) {
            clips[i].duration = profiles[i].duration;
            profiles[i].clip.duration = profiles[i].duration;
        }
    }
    const double expectedSeconds = expectedTimelineSeconds(profiles);
    const LayoutSummary computed = layoutSummary(profiles, layoutMode);
    const FrameRateProfile frameRates = selectedFrameRateProfile(profiles);
    const JoinCompatibilityPlan compatibility = compatibilityPlan(profiles);

    LayoutSummary summary = computed;
    if (givenSummary) {
        summary = *givenSummary;
    } else if (layoutMode == LayoutMode::landscape) {
        summary.orientation = CanvasOrientation::landscape;
    } else if (layoutMode == LayoutMode::portrait) {
        summary.orientation = CanvasOrientation::portrait;
    }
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
    const RoutePlan plan = planRoute(facts);
    const QSizeF size = renderSize(profiles, canvas);
    const std::int64_t frameRate = frameRates.selectedRate;
    const double allowance = timelineShortfallAllowance(clips.size(), frameRate);

    report(stage, QStringLiteral("Join pipeline: ") +
                      (facts.mixedOrientation ? QStringLiteral("mixed orientation") : QStringLiteral("uniform orientation")) +
                      QStringLiteral(", canvas ") +
                      (canvas == CanvasOrientation::portrait ? QStringLiteral("Vertical") : QStringLiteral("Horizontal")));
    report(stage, QStringLiteral("Join output fps: ") + QString::number(frameRate) + QStringLiteral(" CFR") +
                      (frameRates.isMixed ? QStringLiteral(" from mixed ") + frameRates.ratesLabel : QString()));
    report(stage, QStringLiteral("Join compatibility: ") +
                      (compatibility.isCompatible ? QStringLiteral("copy") : QStringLiteral("normalize")) +
                      QStringLiteral(" (") + compatibility.reason + QLatin1Char(')'));

    const QString output = outputURL && !outputURL->isEmpty() ? *outputURL : defaultOutputURL(clips);
    // A join never writes over one of its sources, whatever route runs.
    refuseOutputOverwritingInput(clips, output);
    requireWritableFolder(output);
    chosenOutput = output;

    if (environmentIsOne("KIVOVIDEO_NATIVE_JOIN")) {
        if (auto joined = tryNativeRoute(clips, profiles, output, frameRate, size, stage, progress, expectedSeconds)) {
            return *joined;
        }
    }

    switch (plan.route) {
    case JoinRoute::concatCopy:
        try {
            checkJoinCancellation();
            beforeRoute(JoinRoute::concatCopy, false);
            const QString joined = concatCopyJoin(clips, output, stage, progress);
            return finalizeJoinedOutputIfNeeded(joined, frameRate, size, stage, expectedSeconds, allowance);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            checkJoinCancellation();
            SystemLog::write(QStringLiteral("Join fast path failed: %1").arg(describe(error)));
            FileOps::removeFile(output);
        }
        try {
            return compositionRoute(clips, output, summary, plan.renderWithComposition, frameRate, size, stage,
                                    progress, expectedSeconds);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            // Streams that cannot be passed through (another container's packets, say) are
            // re-encoded rather than given up on.
            if (plan.renderWithComposition) throw;
            checkJoinCancellation();
            SystemLog::write(QStringLiteral("Join passthrough export failed: %1").arg(describe(error)));
            FileOps::removeFile(output);
        }
        return compositionRoute(clips, output, summary, true, frameRate, size, stage, progress, expectedSeconds);
    case JoinRoute::groupedChunks:
        try {
            checkJoinCancellation();
            beforeRoute(JoinRoute::groupedChunks, true);
            const QString joined = groupedChunkJoin(clips, profiles, output, summary, frameRate, stage, progress);
            return finalizeJoinedOutputIfNeeded(joined, frameRate, size, stage, expectedSeconds, allowance);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            checkJoinCancellation();
            SystemLog::write(QStringLiteral("Join chunk pipeline failed: %1").arg(describe(error)));
            FileOps::removeFile(output);
        }
        return compositionRoute(clips, output, summary, true, frameRate, size, stage, progress, expectedSeconds);
    case JoinRoute::composition:
        break;
    }
    return compositionRoute(clips, output, summary, plan.renderWithComposition, frameRate, size, stage, progress,
                            expectedSeconds);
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

QString defaultOutputURL(const std::vector<VideoItem>& clips) {
    const VideoItem& first = clips.front();
    const QString preferred = VideoNaming::outputURL(first.sourceDirectory, first.displayName,
                                                     QStringLiteral("kivoVideo.join.exportSuffix"), QStringLiteral("mp4"));
    // With no suffix the name equals the first clip's own file: number it past every input and
    // every file already on disk.
    QSet<QString> reserved;
    for (const VideoItem& clip : clips) reserved.insert(FileOps::standardizedPath(clip.url));
    return JoinOutputReservation::uniqueURL(preferred, reserved);
}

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
    } catch (...) {
        // A failed or cancelled join leaves nothing at its output (every route writes there
        // only once the folder checks passed, so the path is ours to clear).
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
