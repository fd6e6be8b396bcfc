// The grouped chunk route: groups of neighbouring like clips, one chunk per group, then the
// final concat; the composition export when the stitching fails.

#include "Engines/Join/VideoJoinerGrouped.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/SystemLog.h"
#include "Engines/Join/VideoJoinerComposition.h"

#include <QSet>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include <algorithm>
#include <cmath>

namespace kivo::VideoJoiner {

namespace {

double positiveSeconds(double seconds) { return seconds > 0 ? seconds : 0; }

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

}  // namespace

QString groupedChunkJoin(const std::vector<VideoItem>& clips, const std::vector<JoinAssetProfile>& profiles,
                         const QString& outputName, const LayoutSummary& summary, std::int64_t frameRate,
                         const StageCallback& stage, const ProgressCallback& progress) {
    auto send = [&](const QString& line) {
        if (stage) stage(line);
    };
    auto report = [&](double fraction) {
        if (progress) progress(fraction);
    };

    FileOps::TemporaryFolder folder(QStringLiteral("kivo-join-grouped-"));

    const std::vector<JoinGroup> groups = buildRotationGroups(profiles);
    const QSizeF canvas = renderSize(profiles, summary.orientation);
    double totalDuration = 0;
    for (const JoinAssetProfile& profile : profiles) totalDuration += positiveSeconds(profile.duration);

    // Each group's profiles (in profile order) and duration.
    std::vector<std::vector<JoinAssetProfile>> groupProfiles;
    std::vector<double> groupDurations;
    for (const JoinGroup& group : groups) {
        QSet<QUuid> ids;
        for (const VideoItem& clip : group.clips) ids.insert(clip.id);
        std::vector<JoinAssetProfile> members;
        double duration = 0;
        for (const JoinAssetProfile& profile : profiles) {
            if (!ids.contains(profile.clip.id)) continue;
            members.push_back(profile);
            duration += positiveSeconds(profile.duration);
        }
        groupProfiles.push_back(std::move(members));
        groupDurations.push_back(std::max(duration, 0.001));
    }
    // The groups' reports, each in its share of the bar; several groups may be encoded at once.
    ChunkProgress chunkProgress(chunkProgressWindows(groupDurations, totalDuration), progress);
    // Chunks of clips with differing audio (or some without) get one audio format, so that the
    // final stream copy neither garbles nor drops audio.
    const ChunkAudio audio = chunkAudio(profiles);

    QStringList chunks;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        chunks << folder.filePath(QStringLiteral("chunk-%1.mp4").arg(qulonglong(i), 3, 10, QLatin1Char('0')));
    }
    const QString groupCount = QString::number(groups.size());

    // One chunk: the fast path for a lone group that needs no change, else the normalize encode.
    auto makeChunk = [&](std::size_t i) {
        const JoinGroup& group = groups[i];
        const QString label = QStringLiteral("Chunk ") + QString::number(i + 1) + QLatin1Char('/') + groupCount;
        const QString& chunk = chunks[qsizetype(i)];
        const LayoutSummary groupSummary = layoutSummary(groupProfiles[i]);
        const FrameRateProfile groupRates = selectedFrameRateProfile(groupProfiles[i]);
        const ProgressCallback mapped = [&chunkProgress, i](double fraction) { chunkProgress.report(i, fraction); };

        checkJoinCancellation();
        bool made = false;
        // A stream copy also needs what the copy route needs (exact rates, one display matrix,
        // audio that covers the video).
        if (groups.size() == 1 && !groupRates.isMixed &&
            group.canAttemptFastCopy(summary.orientation, groupSummary.uniformSourceOrientation()) &&
            compatibilityPlan(groupProfiles[i]).isCompatible) {
            send(label + QStringLiteral(": fast-path concat"));
            try {
                concatCopyJoin(group.clips, chunk, stage, mapped);
                made = true;
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception& error) {
                SystemLog::write(QStringLiteral("Join chunk fast copy failed: ") + describe(error));
                FileOps::removeFile(chunk);
            }
        }
        if (!made) {
            const QString kind = group.rotation == VideoItem::Rotation::none
                                     ? QStringLiteral("canvas/fps normalize encode")
                                     : QStringLiteral("rotate-only encode");
            send(label + QStringLiteral(": ") + kind + QStringLiteral(" @ ") + QString::number(frameRate) +
                 QStringLiteral("fps"));
            ffmpegNormalizeJoin(group.clips, chunk, summary, groupSummary, canvas, group.rotation, frameRate, stage,
                                mapped, audio);
        }
        chunkProgress.finish(i);
    };

    // The chunks do not depend on each other: several are encoded at once.
    const int width = chunkEncodeConcurrency();
    if (width <= 1 || groups.size() <= 1) {
        for (std::size_t i = 0; i < groups.size(); ++i) makeChunk(i);
    } else {
        runConcurrently(groups.size(), width, makeChunk);
    }

    report(chunkProgressCeiling);
    send(QStringLiteral("Final concat: stitching ") + QString::number(chunks.size()) + QStringLiteral(" chunks"));
    checkJoinCancellation();
    const ProgressCallback finalMapped = [progress](double fraction) {
        if (progress) progress(finalConcatProgress(fraction));
    };
    try {
        return concatCopyJoinURLs(chunks, outputName, std::max(totalDuration, 0.001), canvas, frameRate, stage,
                                  finalMapped);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        SystemLog::write(QStringLiteral("Join final concat failed: ") + describe(error));
    }

    // The chunks are of no use to the composition export: free their space before it runs.
    folder.remove();
    const QString exported = exportWithComposition(clips, outputName, summary, true, frameRate, stage, progress);
    return finalizeJoinedOutputIfNeeded(exported, frameRate, canvas, stage);
}

}  // namespace kivo::VideoJoiner
