// The join entry, the production executor and the route decision.

#include "Engines/Join/VideoJoinerInternal.h"
#include "Engines/Shared/EngineError.h"
#include "Engines/Shared/SourceCompleteness.h"
#include "Engines/Shared/SourceDamage.h"
#include "Engines/Shared/SourceSoundLayout.h"
#include "Engines/Shared/SoundTracks.h"
#include "Engines/Join/VideoJoinerSound.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/OutputNames.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/WrittenOutputs.h"
#include "Engines/Join/Native/NativeJoinRoutePlanner.h"
#include "Engines/Join/Native/VideoJoinerNative.h"
#include "Engines/Join/VideoJoinerComposition.h"
#include "Engines/Join/VideoJoinerGrouped.h"
#include "Models/VideoNaming.h"
#include "Platform/Tools/ToolPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <unistd.h>

namespace kivo::VideoJoiner {

namespace {

std::mutex hookMutex;
std::function<void(JoinRoute, bool)> routeHook;
std::function<void()> clipsCheckHook;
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

// The end of a clip's kept window when the user cut its end off; none when it runs to the end.
std::optional<double> keptEnd(const VideoItem& clip) {
    if (clip.trimEnd && *clip.trimEnd > 0) return std::max(*clip.trimEnd, clip.trimStart);
    return std::nullopt;
}

// A clip's kept window, as the clips' check reads it.
SourceDamage::Span clipSpan(const VideoItem& clip) { return {clip.url, std::max(0.0, clip.trimStart), keptEnd(clip)}; }

// The clips with their profiles. Clips that reach the engine without a known duration (the
// library fills it in; other callers may not) take their file's: their kept window would
// otherwise be 1 ms long.
struct ProfiledClips {
    std::vector<VideoItem> clips;
    std::vector<JoinAssetProfile> profiles;
};

ProfiledClips profileClips(const std::vector<VideoItem>& givenClips) {
    ProfiledClips profiled{givenClips, loadAssetProfiles(givenClips)};
    // Pieces of one recording (a segmenting muxer's transport streams) go on where the piece
    // before them stops: the sound a piece holds before its picture follows the piece before, and
    // a copy keeps every packet where the recording had it.
    const bool mismatched = std::any_of(profiled.profiles.begin(), profiled.profiles.end(),
                                        [](const JoinAssetProfile& p) { return p.copyMismatch.has_value(); });
    if (mismatched) {
        QStringList urls;
        for (const VideoItem& clip : profiled.clips) urls << clip.url;
        if (const auto pieces = recordingPieces(urls)) {
            for (std::size_t i = 0; i < profiled.profiles.size(); ++i) {
                JoinAssetProfile& profile = profiled.profiles[i];
                profile.copyMismatch.reset();
                // Its sound goes on under its whole picture (the next piece's carries on where it
                // stops); the last one's plays to the end of its packets.
                const CopiedClipTimes& piece = (*pieces)[i];
                if (!profile.audioDuration || piece.packets.empty() || piece.packets.front().at.empty()) continue;
                const CopiedSoundPackets& sound = piece.packets.front();
                profile.audioDuration = i + 1 < profiled.profiles.size()
                                            ? profile.videoDuration
                                            : sound.at.back() + sound.length.back() - sound.at.front();
            }
        }
    }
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

RouteFacts routeFacts(const std::vector<VideoItem>& clips, const std::vector<JoinAssetProfile>& profiles,
                      const LayoutSummary& computed, const LayoutSummary& summary,
                      const JoinCompatibilityPlan& compatibility, const FrameRateProfile& frameRates,
                      LayoutMode layoutMode) {
    const CanvasOrientation canvas = summary.orientation;
    RouteFacts facts;
    for (const VideoItem& clip : clips) {
        facts.trimmed = facts.trimmed || clip.isTrimmed();
        facts.unrotated = facts.unrotated && isIdentity(clip.rotation);
    }
    for (const JoinAssetProfile& profile : profiles) {
        facts.copyInexact = facts.copyInexact || profile.copyMismatch.has_value();
        if (!profile.decodeTimesOnly) continue;
        facts.decodeTimesOnly = true;
        const FourCC codec = profile.videoCodec;
        facts.orderUnstated = facts.orderUnstated || !(codec == Codec::avc1 || codec == Codec::avc3 ||
                                                       codec == Codec::hvc1 || codec == Codec::hev1);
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
// over one of its sources, whatever route runs, and the folder must take a new file. The join's
// name was free when it was chosen: a file that has appeared there since keeps its place (unless
// the app wrote it) and the join takes the next free name, as the default does.
QString prepareOutput(const std::vector<VideoItem>& clips, const std::optional<QString>& outputURL,
                      const StageCallback& stage) {
    QString output = outputURL && !outputURL->isEmpty() ? *outputURL : defaultOutputURL(clips);
    refuseOutputOverwritingInput(clips, output);
    const QFileInfo place(output);
    if ((place.exists() || place.isSymLink()) && !WrittenOutputs::wasWrittenByApp(output)) {
        QSet<QString> inputs;
        for (const VideoItem& clip : clips) inputs.insert(clip.url);
        const QString free = OutputNames::uniquePath(output, inputs);
        report(stage, QStringLiteral("\u201c%1\u201d was not written by this app: keeping it and writing \u201c%2\u201d")
                          .arg(place.fileName(), QFileInfo(free).fileName()));
        output = free;
    }
    refuseOutputOverwritingInput(clips, output);
    requireWritableFolder(output);
    // The finished file takes the output's name with one rename, which never replaces a folder
    // or goes through a link: refused now rather than after the work.
    if (const QFileInfo place(output); (place.exists() || place.isSymLink()) && !FileOps::isRegularFile(output)) {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                               output + QStringLiteral(": a folder or a link is in the output's place"));
    }
    return output;
}

// Where the sound of a clip's kept window changes its layout or rate (SourceSoundLayout): a
// copy would write frames of the new layout under a track that declares the first one.
class SoundChanges {
public:
    void add(const SourceDamage::Span& span, SourceSoundLayout::Change change) {
        {
            std::lock_guard lock(mutex_);
            found_.push_back({span, std::move(change)});
        }
        seen_->cancel();
    }
    // A clip joined twice is taken for one whose sound changes when either window's does.
    std::optional<SourceSoundLayout::Change> of(const VideoItem& clip) const {
        std::lock_guard lock(mutex_);
        for (const auto& [where, change] : found_) {
            if (where.source == clip.url) return change;
        }
        return std::nullopt;
    }
    bool any() const {
        std::lock_guard lock(mutex_);
        return !found_.empty();
    }
    // Fired at the first change found.
    const std::shared_ptr<CancellationState>& seen() const { return seen_; }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<SourceDamage::Span, SourceSoundLayout::Change>> found_;
    std::shared_ptr<CancellationState> seen_ = std::make_shared<CancellationState>();
};

// The clips' data check (cut short, damaged: requireReadableClips). Every route but the concat
// copy starts it once the route is chosen and waits for it before it starts. The copy starts it as
// its writing begins and runs beside it: the copy moves bytes on one core while the check decodes
// sound on the others (started earlier, it would take the cores from the copy's own preparation),
// and the copy is stopped as soon as the check refuses a clip. Either way a refused join writes
// nothing and fails with the check's refusal, which outranks any other failure of the join.
// In the same fan-out each clip whose sound carries its layout in its frames is scanned for a
// change of layout or rate (clips in MP4 or MOV are not read for it): such a clip's sound cannot
// be copied, and a copy running beside the check is stopped at the first change found.
class ClipsCheck {
public:
    // In the calling task's context (its cancellation, the join's token), whichever step
    // starts it (start() or require()).
    explicit ClipsCheck(std::vector<VideoItem> clips) : clips_(std::move(clips)), context_(TaskContext::current()) {}
    ~ClipsCheck() {
        std::lock_guard lock(mutex_);
        if (!task_) return;
        task_->cancel();
        task_->wait();
    }
    ClipsCheck(const ClipsCheck&) = delete;
    ClipsCheck& operator=(const ClipsCheck&) = delete;

    // Starts the check, once.
    void start() const { task(); }
    // Waits for the check (starting it first); throws its refusal (CancellationError when the
    // join was cancelled).
    void require() const { task().result(); }
    // Runs `stop` as soon as the check refuses a clip (at once when it already has), for as long
    // as the registration is kept.
    CancellationRegistration onRefusal(std::function<void()> stop) const { return {refused_, std::move(stop)}; }
    // As onRefusal, at the first clip whose sound changes its layout.
    CancellationRegistration onSoundChange(std::function<void()> stop) const {
        return {sound_->seen(), std::move(stop)};
    }
    // After require(): where a clip's sound changes its layout or rate, if it does.
    std::optional<SourceSoundLayout::Change> soundChange(const VideoItem& clip) const { return sound_->of(clip); }
    bool anySoundChange() const { return sound_->any(); }

private:
    const TaskHandle<void>& task() const {
        std::lock_guard lock(mutex_);
        if (!task_) {
            // Not under the token of the step that starts it (the copy's, which the check
            // itself cancels).
            const TaskContextScope scope(context_);
            task_.emplace(Task::run("join clips check", context_.cancellation(),
                                    [clips = clips_, refused = refused_, sound = sound_] {
                                        try {
                                            std::function<void()> hook;
                                            {
                                                std::lock_guard lock(hookMutex);
                                                hook = clipsCheckHook;
                                            }
                                            if (hook) hook();
                                            requireReadableClips(clips, [&sound](const SourceDamage::Span& span) {
                                                if (auto change = SourceSoundLayout::find(span.source, span.from, span.to)) {
                                                    sound->add(span, std::move(*change));
                                                }
                                            });
                                        } catch (const CancellationError&) {
                                            throw;
                                        } catch (...) {
                                            refused->cancel();
                                            throw;
                                        }
                                    }));
        }
        return *task_;
    }

    const std::vector<VideoItem> clips_;
    const TaskContext context_;
    std::shared_ptr<CancellationState> refused_ = std::make_shared<CancellationState>();
    std::shared_ptr<SoundChanges> sound_ = std::make_shared<SoundChanges>();
    mutable std::mutex mutex_;
    mutable std::optional<TaskHandle<void>> task_;
};

// What the routes need to know of the join, worked out once, and where they report. A route
// reports the running phase when it starts writing and the validating phase when it checks (and
// repairs) what it wrote.
struct JoinSetup {
    RunEvents events;
    std::vector<VideoItem> clips;
    std::vector<JoinAssetProfile> profiles;
    LayoutSummary summary;
    RoutePlan plan;
    QSizeF size;
    // The canvas of a file that keeps the clips' stored pixels (a copy, a pass-through export):
    // `size` unless some clip's pixels are not square.
    QSizeF storedSize;
    std::int64_t frameRate = 0;
    double expectedSeconds = 0;
    // The clips' played sound the joined file must hold (none: a clip's sound states no length).
    std::optional<double> expectedSound;
    double allowance = 0;
    QString output;
    const ClipsCheck* check = nullptr;

    // A route begins: the test hook sees it, the caller is told the join runs.
    void startRoute(JoinRoute route, bool renderWithComposition) const {
        beforeRoute(route, renderWithComposition);
        events.reportPhase(RunEvents::Phase::running);
    }
    // Validates a route's file and repairs it when needed. A stream copy is validated once the
    // clips' check has decoded their sound through: its sound is then decoded where one clip's
    // packets follow another's.
    // A file that holds the clips' own pictures (`storedPixels`) is checked against their stored
    // size; a re-encoded one against the canvas.
    // Each sound track is held to what its clips had, and the file to the sound tracks the
    // join's plan gives: a route that lost one fails, so the next route runs.
    // `opening`: the first clip's opening pictures scanned ahead (a copy's).
    QString finalize(const QString& joined, bool streamCopy, bool storedPixels,
                     const OpeningScan* opening = nullptr) const {
        events.reportPhase(RunEvents::Phase::validating);
        return finalizeJoinedOutputIfNeeded(joined, frameRate, storedPixels ? storedSize : size, events.stage,
                                            expectedSeconds, allowance, streamCopy, clips,
                                            streamCopy ? copiedClipJoins() : std::vector<double>{},
                                            soundShortfalls(profiles, /*playedOnly=*/false),
                                            joinedSoundTrackCount(profiles), expectedSound, soundCuts(profiles),
                                            opening);
    }
    // Where each clip after the first starts in a copy of the clips' files, one after another
    // (the concat demuxer places a file at the end of the one before, by its length); none when a
    // length is unknown.
    std::vector<double> copiedClipJoins() const {
        std::vector<double> joins;
        double at = 0;
        for (std::size_t i = 0; i + 1 < profiles.size(); ++i) {
            if (!(profiles[i].duration > 0)) return {};
            at += profiles[i].duration;
            joins.push_back(at);
        }
        return joins;
    }
    // Runs a route into a hidden, recorded work file beside the output (`write` gets its path and
    // returns the file it wrote), validates and repairs the file there, and gives it the output's
    // name with one rename. A route that fails or is cancelled, or a run killed meanwhile, leaves
    // nothing under the output's name (an earlier file there stays as it was), and its work file
    // goes (after a kill, at the next start).
    // `storedPixels`: the route writes the clips' pictures as they are stored (a stream copy always
    // does).
    QString writeAndPlace(const std::function<QString(const QString& work)>& write, bool streamCopy = false,
                          bool storedPixels = false, const OpeningScan* opening = nullptr) const {
        const FileOps::PartialOutput work(output);
        const QString checked = finalize(write(work.path()), streamCopy, streamCopy || storedPixels, opening);
        FileOps::replaceAtomically(checked, output);
        return output;
    }
};

// Runs the composition export, then the finalizer.
QString compositionRoute(const JoinSetup& join, bool renderWithComposition) {
    checkJoinCancellation();
    refuseOutputOverwritingInput(join.clips, join.output);
    join.startRoute(JoinRoute::composition, renderWithComposition);
    return join.writeAndPlace(
        [&](const QString& work) {
            return exportWithComposition(join.clips, work, join.size, renderWithComposition, join.frameRate,
                                         join.events.stage, join.events.progress);
        },
        /*streamCopy=*/false, /*storedPixels=*/!renderWithComposition);
}

// After the clips' check: whether some clip's sound changes its layout or rate, so that its
// sound cannot be copied; each such clip is named in the trace.
bool reportSoundChanges(const JoinSetup& join) {
    bool any = false;
    for (const JoinAssetProfile& profile : join.profiles) {
        if (const auto change = join.check->soundChange(profile.clip)) {
            report(join.events.stage, QStringLiteral("Join copy not exact: ") + profile.clip.displayName +
                                          QStringLiteral(" (its sound changes: ") + change->describe() +
                                          QLatin1Char(')'));
            any = true;
        }
    }
    return any;
}

// The native attempt: the joined file, or none to continue on the planned route.
std::optional<QString> tryNativeRoute(const JoinSetup& join) {
    checkJoinCancellation();
    join.check->require();
    const StageCallback& stage = join.events.stage;
    const bool copyAudio = environmentIsOne("KIVOVIDEO_NATIVE_AUDIO_COPY");
    // The native renderer draws 8-bit pictures without a colour conversion: HDR clips are kept
    // or tone-mapped on the planned route.
    if (const OutputColour colour = joinColour(join.profiles); colour.hasHdr()) {
        report(stage, QStringLiteral("Join route=ffmpeg reason=HDR colour (") + colour.choice() +
                          QStringLiteral(") is written by the planned route"));
        return std::nullopt;
    }
    std::vector<NativeJoinRoutePlanner::Input> inputs;
    for (const JoinAssetProfile& p : join.profiles) {
        NativeJoinRoutePlanner::Input input;
        input.codec = p.videoCodec;
        input.width = roundHalfAway(p.normalizedSize.width());
        input.height = roundHalfAway(p.normalizedSize.height());
        input.frameRate = normalizedFrameRate(static_cast<float>(p.frameRate));
        input.hasAudio = p.audioCodec.has_value();
        // The route copies every sound track of the clip: each must be one it can copy.
        input.audioCopyCompatible =
            !p.soundTracks.empty() && !join.check->soundChange(p.clip) &&
            std::all_of(p.soundTracks.begin(), p.soundTracks.end(), [](const MediaTrack& track) {
                return SoundTracks::isAac(track) && track.audioChannels == 2 && std::llround(track.audioSampleRate) == 48000;
            });
        input.transformSupported = true;
        inputs.push_back(input);
    }
    NativeJoinRoutePlanner::Output planned;
    planned.codec = fourCC("avc1");
    planned.width = roundHalfAway(join.size.width());
    planned.height = roundHalfAway(join.size.height());
    planned.frameRate = join.frameRate;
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
        refuseOutputOverwritingInput(join.clips, join.output);
        join.events.reportPhase(RunEvents::Phase::running);
        // Rendered and validated under a work name; the output's name is taken once it passed.
        const FileOps::PartialOutput work(join.output);
        const QString rendered =
            renderer(join.clips, work.path(), join.size, join.frameRate, copyAudio, stage, join.events.progress);
        join.events.reportPhase(RunEvents::Phase::validating);
        validateJoinedOutput(rendered, join.frameRate, join.size, stage, join.expectedSeconds, join.allowance, false,
                             {}, soundShortfalls(join.profiles, /*playedOnly=*/false),
                             joinedSoundTrackCount(join.profiles), join.expectedSound, soundCuts(join.profiles));
        FileOps::replaceAtomically(rendered, join.output);
        return join.output;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        // The rendered file went with its work name.
        checkJoinCancellation();
        join.events.reportPhase(RunEvents::Phase::running);
        report(stage, QStringLiteral("Join route=native failed, fallback=ffmpeg reason=") + describeWithCause(error));
        return std::nullopt;
    }
}

// A route that failed hands over to the next one: unless the join was cancelled meanwhile, its
// failure goes to the system log (its work file is already gone), and the trace says which route
// was left for which and why.
void leaveFailedRoute(const char* route, const std::exception& error, const JoinSetup& join, const char* left,
                      const char* next) {
    checkJoinCancellation();
    // Test hook: no in-process fallback, the route's own failure ends the join. (Called only
    // from a catch block, so this throws the error being handled.)
    if (ToolLookup::ffmpegRoutesOnlyForTesting()) throw;
    Log::system(lcJoin(), QStringLiteral("%1 failed: %2").arg(QLatin1String(route), describe(error)));
    report(join.events.stage, QStringLiteral("Join fallback: %1 failed, next %2: ")
                                  .arg(QLatin1String(left), QLatin1String(next)) +
                                  describeWithCause(error));
}

// The stream-copy route; when the copy fails, the pass-through export, and when that cannot
// pass the streams through, the re-encoding export. A clip whose sound changes its layout (found
// by the clips' check, which stops the copy) sends the join straight to the re-encoding export:
// neither a copy nor a pass-through can carry it.
QString concatCopyRoute(const JoinSetup& join) {
    try {
        checkJoinCancellation();
        join.startRoute(JoinRoute::concatCopy, false);
        reportSoundPlacement(join.profiles, soundTrackPlan(soundTracksOf(join.profiles)), join.events.stage);
        // The copy writes the index first in one pass. It runs under its own token, which the
        // clips' check cancels (stopping ffmpeg) when it refuses a clip or finds a clip's sound
        // changing; its file is checked only once the clips have passed. The first clip's opening
        // pictures are decoded and scanned beside the copy, for the check of the file that opens
        // with them.
        const OpeningScan opening(join.clips.front(), join.profiles.front().duration);
        return join.writeAndPlace(
            [&](const QString& work) {
                QString copied;
                {
                    const auto joinToken = JoinCancellationContext::current();
                    const auto copyToken = joinToken ? joinToken->makeChild() : std::make_shared<JoinCancellationToken>();
                    const JoinCancellationContext::Binding binding(copyToken);
                    const CancellationRegistration stop = join.check->onRefusal([copyToken] { copyToken->cancel(); });
                    const CancellationRegistration changed =
                        join.check->onSoundChange([copyToken] { copyToken->cancel(); });
                    copied = concatCopyJoin(join.clips, work, join.events.stage, join.events.progress,
                                            indexReserveBytes(join.profiles), [&join, &opening] {
                                                join.check->start();
                                                opening.start();
                                            });
                }
                join.check->require();
                if (join.check->anySoundChange()) throw CancellationError();
                return copied;
            },
            /*streamCopy=*/true, /*storedPixels=*/false, &opening);
    } catch (const CancellationError&) {
        // A copy the clips' check stopped ends with the check's refusal, or goes on to the
        // re-encoding export when a clip's sound changes.
        join.check->require();
        if (isJoinCancelled() || !join.check->anySoundChange()) throw;
    } catch (const std::exception& error) {
        join.check->require();
        if (!join.check->anySoundChange()) {
            leaveFailedRoute("Join fast path", error, join, "copy",
                             join.plan.renderWithComposition ? "composition" : "passthrough");
        }
    }
    if (reportSoundChanges(join)) return compositionRoute(join, true);
    try {
        return compositionRoute(join, join.plan.renderWithComposition);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        // Streams that cannot be passed through (another container's packets, say) are
        // re-encoded rather than given up on.
        if (join.plan.renderWithComposition) throw;
        leaveFailedRoute("Join passthrough export", error, join, "passthrough", "composition");
    }
    return compositionRoute(join, true);
}

// The grouped chunk route; when it fails, the re-encoding export.
QString groupedChunksRoute(const JoinSetup& join) {
    try {
        checkJoinCancellation();
        join.startRoute(JoinRoute::groupedChunks, true);
        return join.writeAndPlace([&](const QString& work) {
            return groupedChunkJoin(join.clips, join.profiles, work, join.summary, join.frameRate, join.events.stage,
                                    join.events.progress);
        });
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        leaveFailedRoute("Join chunk pipeline", error, join, "grouped", "composition");
    }
    return compositionRoute(join, true);
}

QString runPlannedRoute(const JoinSetup& join) {
    // Only the copy runs beside the clips' check (and waits for it before any fallback).
    if (join.plan.route != JoinRoute::concatCopy) join.check->require();
    switch (join.plan.route) {
    case JoinRoute::concatCopy:
        return concatCopyRoute(join);
    case JoinRoute::groupedChunks:
        // Its chunks may be stream copies.
        if (reportSoundChanges(join)) return compositionRoute(join, true);
        return groupedChunksRoute(join);
    case JoinRoute::composition:
        break;
    }
    return compositionRoute(join, join.plan.renderWithComposition);
}

QString prepareAndRun(const std::vector<VideoItem>& givenClips, LayoutMode layoutMode,
                      const std::optional<LayoutSummary>& givenSummary, const std::optional<QString>& outputURL,
                      const RunEvents& events, QString& chosenOutput, const ClipsCheck& check);

// A join that no route could write, whose last route's failure names one of the clips and what
// is wrong with it (a sound no route keeps in step, say), ends with that sentence as the join's
// other refusals do: the window and the runner's line say it, not an error number.
void refuseInWords(const VideoJoinerError& error, const std::vector<VideoItem>& clips) {
    if (error.value() != VideoJoinerErrorCode::exportFailed || error.reason().isEmpty()) return;
    const bool namesClip = std::any_of(clips.begin(), clips.end(), [&](const VideoItem& clip) {
        return error.reason().contains(QStringLiteral("\u201c%1\u201d").arg(QFileInfo(clip.url).fileName()));
    });
    if (!namesClip) return;
    throw withReason(EngineError(EngineErrorCode::notJoined, error.reason(), error.cause()), error.reason());
}

QString performJoin(const std::vector<VideoItem>& givenClips, LayoutMode layoutMode,
                    const std::optional<LayoutSummary>& givenSummary, const std::optional<QString>& outputURL,
                    const RunEvents& events, QString& chosenOutput) {
    if (givenClips.empty()) {
        throw VideoJoinerError(VideoJoinerErrorCode::missingTrack, QStringLiteral("no clips to join"));
    }
    checkJoinCancellation();
    // Whatever route runs: a clip whose data stops short of its header's end would come out
    // short, or padded with a frozen picture and silence; a clip whose data does not decode would
    // carry its damage into the joined file (and damaged sound can silence every clip after it).
    const ClipsCheck check(givenClips);
    try {
        return prepareAndRun(givenClips, layoutMode, givenSummary, outputURL, events, chosenOutput, check);
    } catch (const CancellationError&) {
        throw;
    } catch (const VideoJoinerError& error) {
        check.require();
        refuseInWords(error, givenClips);
        throw;
    } catch (...) {
        // A clip the check refuses can fail the preparation first (its probe, say): the
        // refusal names it and what is wrong with it.
        check.require();
        throw;
    }
}

QString prepareAndRun(const std::vector<VideoItem>& givenClips, LayoutMode layoutMode,
                      const std::optional<LayoutSummary>& givenSummary, const std::optional<QString>& outputURL,
                      const RunEvents& events, QString& chosenOutput, const ClipsCheck& check) {
    JoinSetup join;
    join.check = &check;
    join.events = events;
    const StageCallback& stage = events.stage;
    ProfiledClips profiled = profileClips(givenClips);
    join.clips = std::move(profiled.clips);
    join.profiles = std::move(profiled.profiles);
    join.expectedSeconds = expectedTimelineSeconds(join.profiles);
    join.expectedSound = expectedSoundSeconds(join.profiles);
    const LayoutSummary computed = layoutSummary(join.profiles, layoutMode);
    const FrameRateProfile frameRates = selectedFrameRateProfile(join.profiles);
    const JoinCompatibilityPlan compatibility = compatibilityPlan(join.profiles);
    join.summary = chosenSummary(computed, givenSummary, layoutMode);
    const CanvasOrientation canvas = join.summary.orientation;
    const RouteFacts facts = routeFacts(join.clips, join.profiles, computed, join.summary, compatibility, frameRates, layoutMode);
    join.plan = planRoute(facts);
    // Only the copy starts the clips' check later, as it begins writing.
    if (join.plan.route != JoinRoute::concatCopy) check.start();
    join.size = renderSize(join.profiles, canvas);
    join.storedSize = storedRenderSize(join.profiles, canvas);
    join.frameRate = frameRates.selectedRate;
    join.allowance = timelineShortfallAllowance(join.clips.size(), join.frameRate);

    reportPipeline(stage, facts, canvas, join.frameRate, frameRates, compatibility);
    if (const OutputColour colour = joinColour(join.profiles, static_cast<int>(std::lround(join.size.height())));
        colour.changesSdr()) {
        report(stage, QStringLiteral("Join colour: ") + colour.choice());
    }
    for (const JoinAssetProfile& profile : join.profiles) {
        if (profile.copyMismatch) {
            report(stage, QStringLiteral("Join copy not exact: ") + profile.clip.displayName + QStringLiteral(" (") +
                              *profile.copyMismatch + QLatin1Char(')'));
        }
        if (profile.decodeTimesOnly) {
            report(stage, QStringLiteral("Join copy not exact: ") + profile.clip.displayName +
                              QStringLiteral(" (decode times only, pictures reordered)"));
        }
    }
    join.output = prepareOutput(join.clips, outputURL, stage);
    chosenOutput = join.output;

    if (environmentIsOne("KIVOVIDEO_NATIVE_JOIN")) {
        if (auto joined = tryNativeRoute(join)) return *joined;
    }
    return runPlannedRoute(join);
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

void requireWholeClips(const std::vector<VideoItem>& clips) {
    for (const VideoItem& clip : clips) {
        checkJoinCancellation();
        SourceCompleteness::checkWhole(clip.url, keptEnd(clip));
    }
}

void requireReadableClips(const std::vector<VideoItem>& clips,
                          const std::function<void(const SourceDamage::Span&)>& alsoEach) {
    // The clips at once; the refusal names the first clip in the join's order that fails.
    std::vector<SourceDamage::Span> spans;
    spans.reserve(clips.size());
    for (const VideoItem& clip : clips) spans.push_back(clipSpan(clip));
    checkJoinCancellation();
    SourceDamage::checkAllIntact(spans, [&alsoEach](const SourceDamage::Span& span) {
        checkJoinCancellation();
        SourceCompleteness::checkWhole(span.source, span.to);
        if (alsoEach) alsoEach(span);
    });
    checkJoinCancellation();
}

RoutePlan planRoute(const RouteFacts& f) {
    // A clip whose packets cannot simply be copied (footage its edit list hides, a lead-in) is
    // cut and placed like a trimmed one: re-encoded by its presented time.
    if (f.trimmed || f.copyInexact) return {JoinRoute::composition, true};
    if (f.compatible && f.aligned && f.unrotated && !f.mixedFrameRates) {
        // Pictures stored with decode times only: the pass-through export copies them in their
        // places; where their order is not stated they are re-encoded.
        if (f.orderUnstated) return {JoinRoute::composition, true};
        if (f.decodeTimesOnly) return {JoinRoute::composition, false};
        return {JoinRoute::concatCopy, false};
    }
    // ffmpeg's re-encode would time such pictures by their decode times too (the first one late
    // and held, the last ones it drains without a time lost): the export re-encodes them in order.
    if (f.decodeTimesOnly) return {JoinRoute::composition, true};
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

void setClipsCheckHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    clipsCheckHook = std::move(hook);
}

void setNativeRenderer(NativeRenderer renderer) {
    std::lock_guard lock(hookMutex);
    nativeRendererHook = std::move(renderer);
}

QString join(const JoinInput& input, std::shared_ptr<JoinCancellationToken> cancellationToken,
             const RunEvents& events) {
    if (!cancellationToken) cancellationToken = std::make_shared<JoinCancellationToken>();
    const JoinCancellationContext::Binding binding(cancellationToken);
    RunEvents reporting = events;
    if (!reporting.progress) reporting.progress = [](double) {};
    checkJoinCancellation();
    QString output;
    QString joined;
    try {
        joined = performJoin(input.clips, input.layoutMode, input.layoutSummary, input.outputURL, reporting, output);
    } catch (const std::exception& error) {
        // A failed or cancelled join has written nothing under its output's name (every route
        // writes under a work name and takes the output's name only once its file passed), so an
        // earlier file there is left as it was.
        // Its reason and file go to the system log and, as its last stage line, to the queue (a
        // join of no clips has no file to name: it fails before any step).
        if (!isJoinCancelled() && !input.clips.empty()) {
            RunEvents failure;
            failure.log = events.stage;
            Log::failure(lcJoin(), failure, !output.isEmpty() ? output : input.clips.front().url, error);
        }
        throw;
    }
    if (isJoinCancelled()) {
        FileOps::removeFile(joined);
        throw CancellationError();
    }
    // In place: private clips make it private, and it is recorded as the app's.
    QStringList others;
    for (std::size_t i = 1; i < input.clips.size(); ++i) others << input.clips[i].url;
    FileOps::placeOutput({{}, input.clips.front().url, joined, false, others});
    return joined;
}

QString join(const std::vector<VideoItem>& clips, LayoutMode layoutMode, std::optional<LayoutSummary> layoutSummary,
             std::optional<QString> outputURL, std::shared_ptr<JoinCancellationToken> cancellationToken,
             StageCallback stage, ProgressCallback progress) {
    RunEvents events;
    events.stage = std::move(stage);
    events.progress = std::move(progress);
    return join(JoinInput{clips, layoutMode, std::move(layoutSummary), std::move(outputURL)},
                std::move(cancellationToken), events);
}

QString productionExecutor(const JoinRequest& request, const RunEvents& events) {
    // The run's task is the one cancellation route: the token (which stops the running step's
    // child or export) is cancelled with it.
    auto token = std::make_shared<JoinCancellationToken>(Task::currentCancellation());
    const LayoutSummary summary = layoutSummary(request.clips, request.layoutMode);
    token->checkCancellation();
    events.reportStage(QStringLiteral("Canvas ready: ") + displayName(summary.orientation));
    return join(JoinInput{request.clips, request.layoutMode, summary, request.outputURL}, std::move(token), events);
}

}  // namespace kivo::VideoJoiner
