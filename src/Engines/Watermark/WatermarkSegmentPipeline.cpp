// The hidden route: cut the source at its key frames around the hidden timeline's logo stretches,
// re-encode only those pieces, copy the rest, and join the pieces with the concat demuxer and the
// source's own sound. Pieces meet exactly: each starts on the frame after the previous one's
// last, at the source's times, so the output has the source's frames and its sound stays in step.

#include "Engines/Watermark/WatermarkRenderEngine.h"

#include "Engines/Watermark/WatermarkFFmpegArguments.h"
#include "Engines/Watermark/WatermarkSegmentPieces.h"
#include "Engines/Watermark/WatermarkTimeline.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Media/PacketIndex.h"
#include "Platform/Tools/ConcatList.h"
#include "Platform/Tools/FFmpegRunner.h"

#include <QFile>

#include <algorithm>
#include <atomic>

namespace kivo::WatermarkRenderEngine {

namespace {

// The counter runs over all pieces, copied and encoded alike, and not over bursts: with five
// pieces, the second one reads "Encoding burst 2/5" even when it holds the first burst. The caller
// passes i counted from one.
QString pieceStage(bool burst, int i, int n) {
    const QString counter = QString::number(i) + QLatin1Char('/') + QString::number(n);
    return burst ? QStringLiteral("Encoding burst ") + counter : QStringLiteral("Copying segment ") + counter;
}

QString pieceLogLine(const SegmentPiece& piece, double start, double length, int i, int n) {
    QString line = QStringLiteral("segment[") + QString::number(i) + QLatin1Char('/') + QString::number(n) +
                   QStringLiteral("] ") + rawValue(piece.kind);
    // Index 0 is logged as burst=1. A copied piece without an index leaves the field out.
    if (piece.burstIndex) line += QStringLiteral(" burst=") + QString::number(*piece.burstIndex + 1);
    return line + QStringLiteral(" start=") + Numbers::fixed(start, 3) + QStringLiteral(" end=") +
           Numbers::fixed(start + length, 3) + QStringLiteral(" duration=") + Numbers::fixed(length, 3);
}

// Being noreturn, it lets callers use a value right after the check that refuses its absence, as
// with index.video below.
[[noreturn]] void refuse(const QString& reason) {
    throw withCause(VideoProcessingError(VideoProcessingErrorCode::exportFailed), reason);
}

}  // namespace

// Runs ffmpeg once per piece, one after the other, and once more to join them. Progress moves from
// 0.03 to at most 0.96 over the pieces and from there to 0.99 over the join. The result also
// carries what the output is expected to look like: duration, frame count, splice times and the
// sound's offset from the picture.
HiddenSegmentOutput renderHiddenSegmentPipeline(const QString& input, const QString& outputURL, const QString& logoURL,
                                                const WatermarkSettings& settings, const WatermarkSourceInfo& sourceInfo,
                                                const WatermarkPlan& plan, const ToolPaths& tools,
                                                const TextUpdate& stageUpdate, const TextUpdate& logUpdate,
                                                const ProgressUpdate& progress) {
    const auto log = [&](const QString& line) {
        if (logUpdate) logUpdate(line);
    };
    // A probe without a duration gives 0; the floor keeps the division for each piece's share
    // defined and the timeline builder from seeing a zero length.
    const double duration = std::max(sourceInfo.duration, 0.001);
    const auto timeline = buildHiddenTimeline(duration, plan, sourceInfo, settings.hidden.quickMode);
    // Empty when the plan has bursts but every stretch is 0.01 s or shorter, as with the floored
    // duration of 0.001. The whole file is then rendered in one run, and only the duration is set
    // as expected.
    if (timeline.empty()) {
        log(QStringLiteral("segment pipeline fell back to full copy timeline"));
        const QStringList arguments =
            runnableArguments(buildArguments(input, outputURL, logoURL, settings, sourceInfo, plan, true), sourceInfo);
        return {FFmpegRunner::run(tools.ffmpeg, arguments, duration, RunEvents{.stage = stageUpdate, .log = logUpdate, .progress = progress},
                                  FFmpegRunner::watermark(QStringLiteral("Encoding")))
                    .outputURL,
                {.duration = sourceInfo.duration}};
    }
    // Without a burst the route would only copy the video: no logo at all.
    if (std::none_of(timeline.begin(), timeline.end(),
                     [](const HiddenTimelineSegment& s) { return s.kind == HiddenTimelineKind::watermark; })) {
        refuse(QStringLiteral("the hidden timeline has no burst"));
    }
    // Lists the plan's bursts before merging, so it can name more bursts than the timeline has
    // logo stretches.
    log(QStringLiteral("hidden bursts: ") + plan.summaryText());

    // The source's frames: where a stream copy can start and how many there are.
    const PacketIndex index = PacketIndex::read(input);
    if (!index.video) refuse(QStringLiteral("the source has no video stream"));
    const StreamPackets& video = *index.video;
    // Throws for a video without frames or timestamps, so it has to come before firstShownPts() is
    // dereferenced below.
    const std::vector<SegmentPiece> pieces = keyFrameAlignedPieces(timeline, video);
    // Each piece command and the join get this same description of the source, timescale included.
    const SegmentSource source{video.index, video.timeBase.num, video.timeBase.den, index.startMicroseconds,
                               pieceTimescale(video.timeBase.den)};
    // Two origins are in use: logged starts count from the first frame, splices from the file's
    // start. With the file at 0 and the first frame at 0.08, a piece at 10.08 is logged as 10.000
    // but spliced at 10.08.
    const double fileStart = static_cast<double>(index.startMicroseconds) / 1e6;
    const double firstFrame = video.seconds(*video.firstShownPts());

    FileOps::TemporaryFolder workFolder(QStringLiteral("kivo-watermark-segments-"));
    // Progress reached by the finished pieces. The mapper reads it through a reference, and as an
    // atomic it may be read from another thread.
    std::atomic<double> base{0.03};
    std::vector<ConcatList::Entry> entries;
    std::vector<double> splices;
    const int n = static_cast<int>(pieces.size());
    for (int k = 0; k < n; ++k) {
        const SegmentPiece& piece = pieces[static_cast<std::size_t>(k)];
        const QString path = workFolder.filePath(QStringLiteral("segment-%1.mp4").arg(k, 3, 10, QLatin1Char('0')));
        FileOps::removeFileIfPresent(path);
        const bool burst = piece.kind == HiddenTimelineKind::watermark;
        const QString stage = pieceStage(burst, k + 1, n);
        const QStringList arguments =
            burst ? runnablePieceArguments(
                        burstPieceArguments(input, path, logoURL, piece, settings, sourceInfo, source), sourceInfo)
                  : copyPieceArguments(input, path, piece, sourceInfo, source);
        const double start = video.seconds(piece.startPts) - firstFrame;
        // Passes a tick difference, not a time, so seconds() has to be a plain scale without an
        // offset.
        const double length = video.seconds(piece.endPts - piece.startPts);
        if (stageUpdate) stageUpdate(stage);
        log(pieceLogLine(piece, start, length, k + 1, n));
        // A 12 s piece of a 60 s video has a share of 0.2. As the first piece it reports 0.03 to
        // 0.23, and 0.13 when half done. The shares add up to about 1 on top of the initial 0.03,
        // hence the cap at 0.96.
        const double share = length / duration;
        const auto mapper = [&base, share](double x) {
            const double f = x <= 0 ? 0 : std::min(x, 1.0);
            return std::min(f * share + base.load(), 0.96);
        };
        FFmpegRunner::run(tools.ffmpeg, arguments, std::max(length, 0.001), RunEvents{.stage = stageUpdate, .log = logUpdate, .progress = progress},
                          FFmpegRunner::watermark(stage, mapper));
        entries.push_back({path, length});
        // The first piece has nothing before it to join, so n pieces give n - 1 splices.
        if (k > 0) splices.push_back(video.seconds(piece.startPts) - fileStart);
        // Advanced only after the run has returned, because the mapper adds the current piece's
        // own part to it.
        base.store(std::min(base.load() + share, 0.96));
    }

    if (stageUpdate) stageUpdate(QStringLiteral("Concatenating segments"));
    if (progress) progress(0.97);
    const QString listFile = workFolder.filePath(QLatin1String(ConcatList::fileName));
    // Each piece is placed at its exact length, so the next one starts on the source's next frame.
    ConcatList::writeEntries(listFile, entries);
    HiddenSegmentOutput result;
    // The source is passed again beside the list because the sound comes from it; the last
    // argument is how far the picture starts after the file does.
    result.url = FFmpegRunner::run(tools.ffmpeg,
                                   concatArguments(listFile, input, outputURL, sourceInfo, source, firstFrame - fileStart),
                                   1.0, RunEvents{.stage = stageUpdate, .log = logUpdate, .progress = progress},
                                   FFmpegRunner::watermark(QStringLiteral("Concatenating segments"),
                                                           [](double x) {
                                                               // The join fills 0.96 to 0.99: half done gives
                                                               // 0.975.
                                                               return x <= 0 ? 0.96 : std::min(x, 1.0) * 0.03 + 0.96;
                                                           }))
                     .outputURL;
    result.expected.duration = sourceInfo.duration;
    // Counted in the source's index and not summed from the pieces, so it is independent of how
    // the cut was made.
    result.expected.frameCount = video.shownCount();
    result.expected.splices = splices;
    if (index.audio) {
        // An audio stream may have no shown packet, and the lead then stays at its default. It is
        // negative when the sound starts first: sound at 0 and picture at 0.08 give -0.08.
        if (const auto sound = index.audio->firstShownPts()) {
            result.expected.soundLead = index.audio->seconds(*sound) - firstFrame;
        }
    }
    return result;
}

}  // namespace kivo::WatermarkRenderEngine
