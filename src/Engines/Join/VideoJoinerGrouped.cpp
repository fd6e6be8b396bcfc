// The grouped chunk route: groups of neighbouring like clips, one chunk per group, then the
// final concat; the composition export when the stitching fails.

#include "Engines/Join/VideoJoinerGrouped.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Engines/Join/VideoJoinerComposition.h"

#include <QSet>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <algorithm>
#include <cmath>

namespace kivo::VideoJoiner {

namespace {

double positiveSeconds(double seconds) { return seconds > 0 ? seconds : 0; }

// Sound past a clip's last picture that counts (more than an audio frame or two of rounding).
constexpr double kSoundPastPicture = 0.05;

// Runs job(0) ... job(count - 1), up to `width` at once on threads that carry the caller's task
// context. Every job gets a cancellation token of its own (the join's runner keeps one stop
// action per token), a child of the join's: cancelling the join cancels them all, and so does
// the first job that fails, so that the others stop at once and no further job starts. Returns
// when every started job has ended; then throws CancellationError when the join was cancelled,
// else the first failure.
void runConcurrently(std::size_t count, int width, const std::function<void(std::size_t)>& job) {
    const std::shared_ptr<JoinCancellationToken> join = JoinCancellationContext::current();
    const auto fanOut = join ? join->makeChild() : std::make_shared<JoinCancellationToken>();
    std::vector<std::shared_ptr<JoinCancellationToken>> tokens;
    for (std::size_t i = 0; i < count; ++i) tokens.push_back(fanOut->makeChild());

    std::mutex mutex;
    std::exception_ptr failure;
    try {
        Task::concurrentForEach(
            count,
            [&](std::size_t i) {
                if (fanOut->isCancelled()) return;
                JoinCancellationContext::Binding bind(tokens[i]);
                try {
                    job(i);
                } catch (const CancellationError&) {
                    fanOut->cancel();
                } catch (...) {
                    {
                        std::lock_guard lock(mutex);
                        if (!failure) failure = std::current_exception();
                    }
                    fanOut->cancel();
                }
            },
            static_cast<std::size_t>(std::max(width, 1)));
    } catch (const CancellationError&) {
        // Jobs skipped after a failure or a cancellation; reported below.
    }
    checkJoinCancellation();
    if (failure) std::rethrow_exception(failure);
    // Every job was cancelled without a failure and without the join being cancelled: only a
    // cancelled task can do that, which checkJoinCancellation has reported.
}

// Each group's profiles (in profile order) and duration, and the sound its chunk carries.
struct GroupShares {
    std::vector<std::vector<JoinAssetProfile>> profiles;
    std::vector<double> durations;
    std::vector<ChunkSound> sound;
};

GroupShares groupShares(const std::vector<JoinGroup>& groups, const std::vector<JoinAssetProfile>& profiles,
                        const SoundTrackPlan& plan) {
    GroupShares shares;
    for (const JoinGroup& group : groups) {
        QSet<QUuid> ids;
        for (const VideoItem& clip : group.clips) ids.insert(clip.id);
        std::vector<JoinAssetProfile> members;
        std::optional<std::size_t> first;
        double duration = 0;
        for (std::size_t i = 0; i < profiles.size(); ++i) {
            const JoinAssetProfile& profile = profiles[i];
            if (!ids.contains(profile.clip.id)) continue;
            if (!first) first = i;
            members.push_back(profile);
            duration += positiveSeconds(profile.duration);
        }
        shares.profiles.push_back(std::move(members));
        shares.durations.push_back(std::max(duration, 0.001));
        // A group's clips place their tracks alike (the groups' rule): its first clip's places.
        shares.sound.push_back(first ? chunkSound(plan, *first, profiles) : ChunkSound{});
    }
    return shares;
}

double totalSeconds(const std::vector<JoinAssetProfile>& profiles) {
    double total = 0;
    for (const JoinAssetProfile& profile : profiles) total += positiveSeconds(profile.duration);
    return total;
}

bool squarePixels(const std::vector<JoinAssetProfile>& profiles) {
    return std::all_of(profiles.begin(), profiles.end(),
                       [](const JoinAssetProfile& p) { return p.pixelAspect.isSquare(); });
}

QStringList chunkPaths(const FileOps::TemporaryFolder& folder, std::size_t count) {
    QStringList chunks;
    for (std::size_t i = 0; i < count; ++i) {
        chunks << folder.filePath(QStringLiteral("chunk-%1.mp4").arg(qulonglong(i), 3, 10, QLatin1Char('0')));
    }
    return chunks;
}

// Makes the chunk of one group: the fast path for a lone group that needs no change, else the
// normalize encode.
struct ChunkMaker {
    const std::vector<JoinGroup>& groups;
    const GroupShares& shares;
    const QStringList& chunks;
    const LayoutSummary& summary;
    QSizeF canvas;
    std::int64_t frameRate;
    const ChunkAudio& audio;
    const OutputColour& colour;
    ChunkProgress& chunkProgress;
    const StageCallback& stage;

    void send(const QString& line) const {
        if (stage) stage(line);
    }

    void make(std::size_t i) const {
        const QString label =
            QStringLiteral("Chunk ") + QString::number(i + 1) + QLatin1Char('/') + QString::number(groups.size());
        const ProgressCallback mapped = [this, i](double fraction) { chunkProgress.report(i, fraction); };
        checkJoinCancellation();
        if (!copyChunk(i, label, mapped)) encodeChunk(i, label, mapped);
        chunkProgress.finish(i);
    }

    // A stream copy also needs what the copy route needs (exact rates, one display matrix, audio
    // that covers the video). False when the copy does not apply or failed.
    bool copyChunk(std::size_t i, const QString& label, const ProgressCallback& mapped) const {
        const JoinGroup& group = groups[i];
        const LayoutSummary groupSummary = layoutSummary(shares.profiles[i]);
        const FrameRateProfile groupRates = selectedFrameRateProfile(shares.profiles[i]);
        // A copy keeps pixels that are not square, and the chunk must be square on the canvas.
        if (!(groups.size() == 1 && !groupRates.isMixed &&
              group.canAttemptFastCopy(summary.orientation, groupSummary.uniformSourceOrientation()) &&
              compatibilityPlan(shares.profiles[i]).isCompatible && squarePixels(shares.profiles[i]))) {
            return false;
        }
        const QString& chunk = chunks[qsizetype(i)];
        send(label + QStringLiteral(": fast-path concat"));
        try {
            concatCopyJoin(group.clips, chunk, stage, mapped);
            return true;
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            Log::system(lcJoin(), QStringLiteral("Join chunk fast copy failed: ") + describe(error));
            FileOps::removeFile(chunk);
        }
        return false;
    }

    void encodeChunk(std::size_t i, const QString& label, const ProgressCallback& mapped) const {
        const JoinGroup& group = groups[i];
        const QString kind = group.rotation == VideoItem::Rotation::none ? QStringLiteral("canvas/fps normalize encode")
                                                                         : QStringLiteral("rotate-only encode");
        send(label + QStringLiteral(": ") + kind + QStringLiteral(" @ ") + QString::number(frameRate) +
             QStringLiteral("fps"));
        ffmpegNormalizeJoin(group.clips, chunks[qsizetype(i)], summary, layoutSummary(shares.profiles[i]), canvas,
                            group.rotation, frameRate, stage, mapped, audio, heldAtEnd(i), shares.sound[i], colour,
                            shares.profiles[i].empty() ? VideoColour() : shares.profiles[i].front().colour);
    }

    // A chunk followed by another keeps the sound its last clip has after its last picture (the
    // picture waits for it), as clips inside a chunk do; the join's last picture ends the video.
    double heldAtEnd(std::size_t i) const {
        if (i + 1 >= groups.size() || shares.profiles[i].empty()) return 0;
        const JoinAssetProfile& last = shares.profiles[i].back();
        // A transport stream's sound by where its packets play.
        const double excess =
            last.transportSoundPast.value_or(last.presentedDuration() - last.presentedVideoDuration());
        return excess > kSoundPastPicture ? excess : 0;
    }
};

// The caller's callbacks as the chunks see them: chunks encoded at once would otherwise call
// them from several threads together. One call at a time, stage lines and progress alike.
struct OneAtATime {
    StageCallback stage;
    ProgressCallback progress;
};

OneAtATime oneAtATime(const StageCallback& stage, const ProgressCallback& progress) {
    const auto mutex = std::make_shared<std::mutex>();
    OneAtATime calls;
    if (stage) {
        calls.stage = [stage, mutex](const QString& line) {
            std::lock_guard lock(*mutex);
            stage(line);
        };
    }
    if (progress) {
        calls.progress = [progress, mutex](double value) {
            std::lock_guard lock(*mutex);
            progress(value);
        };
    }
    return calls;
}

// The chunks do not depend on each other: several are encoded at once.
void makeChunks(const ChunkMaker& maker, std::size_t count) {
    const int width = chunkEncodeConcurrency();
    if (width <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) maker.make(i);
    } else {
        runConcurrently(count, width, [&maker](std::size_t i) { maker.make(i); });
    }
}

// The final concat of the chunks into the output; none when it failed (logged).
std::optional<QString> stitchChunks(const QStringList& chunks, const QString& outputName, double totalDuration,
                                    QSizeF canvas, std::int64_t frameRate, const StageCallback& stage,
                                    const ProgressCallback& progress, const std::vector<MediaTrack>& soundTracks,
                                    const OutputColour& colour) {
    if (progress) progress(chunkProgressCeiling);
    if (stage) stage(QStringLiteral("Final concat: stitching ") + QString::number(chunks.size()) + QStringLiteral(" chunks"));
    checkJoinCancellation();
    const ProgressCallback finalMapped = [progress](double fraction) {
        if (progress) progress(finalConcatProgress(fraction));
    };
    try {
        return concatCopyJoinURLs(chunks, outputName, std::max(totalDuration, 0.001), canvas, frameRate, stage,
                                  finalMapped, soundTracks, colour);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        Log::system(lcJoin(), QStringLiteral("Join final concat failed: ") + describe(error));
    }
    return std::nullopt;
}

}  // namespace

void reportSoundPlacement(const std::vector<JoinAssetProfile>& profiles, const SoundTrackPlan& plan,
                          const StageCallback& stage) {
    if (!stage || plan.tracks.size() < 2) return;
    QSet<QString> told;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (told.contains(profiles[i].clip.url)) continue;
        told.insert(profiles[i].clip.url);
        stage(soundPlacementLine(profiles[i].clip.displayName, plan, i, profiles[i].soundTracks));
    }
}

QString groupedChunkJoin(const std::vector<VideoItem>& clips, const std::vector<JoinAssetProfile>& profiles,
                         const QString& outputName, const LayoutSummary& summary, std::int64_t frameRate,
                         const StageCallback& stage, const ProgressCallback& progress) {
    FileOps::TemporaryFolder folder(QStringLiteral("kivo-join-grouped-"));

    const std::vector<JoinGroup> groups = buildRotationGroups(profiles);
    const QSizeF canvas = renderSize(profiles, summary.orientation);
    const double totalDuration = totalSeconds(profiles);
    // Where each clip's sound tracks go: every chunk carries the joined file's tracks.
    const SoundTrackPlan sound = soundTrackPlan(soundTracksOf(profiles));
    const GroupShares shares = groupShares(groups, profiles, sound);
    reportSoundPlacement(profiles, sound, stage);
    // The groups' reports, each in its share of the bar; several groups may be encoded at once.
    const OneAtATime chunkCalls = oneAtATime(stage, progress);
    ChunkProgress chunkProgress(chunkProgressWindows(shares.durations, totalDuration), chunkCalls.progress);
    // Chunks of clips with differing audio (or some without) get one audio format, so that the
    // final stream copy neither garbles nor drops audio.
    const ChunkAudio audio = chunkAudio(profiles);
    const QStringList chunks = chunkPaths(folder, groups.size());

    // The chunks are written at the canvas: an untagged picture is read by its height.
    const OutputColour colour = joinColour(profiles, static_cast<int>(std::lround(canvas.height())));
    makeChunks(
        ChunkMaker{groups, shares, chunks, summary, canvas, frameRate, audio, colour, chunkProgress, chunkCalls.stage},
        groups.size());
    if (auto joined =
            stitchChunks(chunks, outputName, totalDuration, canvas, frameRate, stage, progress, sound.tracks, colour)) {
        return *joined;
    }

    // The chunks are of no use to the composition export: free their space before it runs.
    folder.remove();
    const QString exported = exportWithComposition(clips, outputName, canvas, true, frameRate, stage, progress);
    return finalizeJoinedOutputIfNeeded(exported, frameRate, canvas, stage, std::nullopt, 0, false, clips, {},
                                        soundShortfalls(profiles, /*playedOnly=*/false),
                                        joinedSoundTrackCount(profiles));
}

}  // namespace kivo::VideoJoiner
