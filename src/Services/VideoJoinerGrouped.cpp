// The grouped chunk route: groups of neighbouring like clips, one chunk per group, then the
// final concat; the composition export when the stitching fails.

#include "Services/VideoJoinerGrouped.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/SystemLog.h"
#include "Services/VideoJoinerComposition.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace kivo::VideoJoiner {

namespace {

// A NaN fails the comparison as well, so a negative or unreadable duration counts as 0 and cannot
// spoil the sums below.
double positiveSeconds(double seconds) { return seconds > 0 ? seconds : 0; }

}  // namespace

// Works in two stages: each group becomes one chunk file in a temporary folder, then the chunks
// are joined by stream copy into the output. Only a failure of that last join leads to the
// composition export. An error from a chunk's encode leaves the function, and a cancellation is
// passed on from either stage.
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
        // The group lists clips while the later calls need profiles, so the two are matched by
        // clip id. Walking the profiles rather than the clips keeps profile order.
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
        // The floor gives a group whose durations are all 0 a small positive length for the
        // progress windows. From here on, groups, groupProfiles and windows are read with the same
        // index.
        groupDurations.push_back(std::max(duration, 0.001));
    }
    const std::vector<ChunkProgressWindow> windows = chunkProgressWindows(groupDurations, totalDuration);
    // Chunks of clips with differing audio (or some without) get one audio format, so that the
    // final stream copy neither garbles nor drops audio.
    const ChunkAudio audio = chunkAudio(profiles);

    QStringList chunks;
    const QString groupCount = QString::number(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const JoinGroup& group = groups[i];
        const QString label = QStringLiteral("Chunk ") + QString::number(i + 1) + QLatin1Char('/') + groupCount;
        // File names count from 0 and are padded to three digits, while labels count from 1: the
        // first of three groups is "Chunk 1/3" in chunk-000.mp4.
        const QString chunk = folder.filePath(QStringLiteral("chunk-%1.mp4").arg(qulonglong(i), 3, 10, QLatin1Char('0')));
        const LayoutSummary groupSummary = layoutSummary(groupProfiles[i]);
        const FrameRateProfile groupRates = selectedFrameRateProfile(groupProfiles[i]);
        const ChunkProgressWindow window = windows[i];
        // Window and callback are captured by value, so the function stays valid apart from this
        // loop pass. It turns the chunk's own fraction into its share of the whole job.
        const ProgressCallback mapped = [window, progress](double fraction) {
            if (progress) progress(window.map(fraction));
        };

        checkJoinCancellation();
        bool made = false;
        // The stream copy takes no canvas, frame rate or audio format, so it is tried only when a
        // single group makes up the whole join and its rates are not mixed. With two or more
        // groups every chunk is encoded with the same canvas, rate and audio settings, which the
        // final stream copy relies on.
        if (groups.size() == 1 && !groupRates.isMixed &&
            group.canAttemptFastCopy(summary.orientation, groupSummary.uniformSourceOrientation())) {
            send(label + QStringLiteral(": fast-path concat"));
            try {
                concatCopyJoin(group.clips, chunk, stage, mapped);
                made = true;
            } catch (const CancellationError&) {
                // Caught ahead of the general handler so that a cancel is not taken for a failed
                // copy and followed by a full encode.
                throw;
            } catch (const std::exception& error) {
                SystemLog::write(QStringLiteral("Join chunk fast copy failed: ") + describe(error));
                // The encode below writes to the same path, so whatever the failed copy left there
                // is removed first. `made` is still false, which sends the group on to that
                // encode.
                FileOps::removeFile(chunk);
            }
        }
        if (!made) {
            // This choice affects only the stage text; the encode receives the group's rotation in
            // both cases.
            const QString kind = group.rotation == VideoItem::Rotation::none
                                     ? QStringLiteral("canvas/fps normalize encode")
                                     : QStringLiteral("rotate-only encode");
            send(label + QStringLiteral(": ") + kind + QStringLiteral(" @ ") + QString::number(frameRate) +
                 QStringLiteral("fps"));
            ffmpegNormalizeJoin(group.clips, chunk, summary, groupSummary, canvas, group.rotation, frameRate, stage,
                                mapped, audio);
        }
        chunks << chunk;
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
    // Starts again from the original clips, so it does not need the removed chunks. It gets the
    // caller's progress callback directly, without the final concat's mapping.
    const QString exported = exportWithAVFoundation(clips, outputName, summary, true, frameRate, stage, progress);
    return finalizeJoinedOutputIfNeeded(exported, frameRate, canvas, stage);
}

}  // namespace kivo::VideoJoiner
