// The hidden route: cut along the hidden timeline, re-encode only the logo stretches, copy the
// rest, and join the pieces with the concat demuxer.

#include "Engines/Watermark/WatermarkRenderEngine.h"

#include "Engines/Watermark/WatermarkFFmpegArguments.h"
#include "Engines/Watermark/WatermarkTimeline.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Tools/ConcatList.h"
#include "Platform/Tools/FFmpegRunner.h"

#include <QFile>

#include <algorithm>
#include <atomic>

namespace kivo::WatermarkRenderEngine {

namespace {

QString pieceStage(const HiddenTimelineSegment& segment, int i, int n) {
    const QString counter = QString::number(i) + QLatin1Char('/') + QString::number(n);
    return segment.kind == HiddenTimelineKind::watermark ? QStringLiteral("Encoding burst ") + counter
                                                         : QStringLiteral("Copying segment ") + counter;
}

QString pieceLogLine(const HiddenTimelineSegment& segment, int i, int n) {
    QString line = QStringLiteral("segment[") + QString::number(i) + QLatin1Char('/') + QString::number(n) +
                   QStringLiteral("] ") + rawValue(segment.kind);
    if (segment.burstIndex) line += QStringLiteral(" burst=") + QString::number(*segment.burstIndex + 1);
    return line + QStringLiteral(" start=") + Numbers::fixed(segment.start, 3) + QStringLiteral(" end=") +
           Numbers::fixed(segment.start + segment.duration, 3) + QStringLiteral(" duration=") +
           Numbers::fixed(segment.duration, 3);
}

}  // namespace

QString renderHiddenSegmentPipeline(const QString& input, const QString& outputURL, const QString& logoURL,
                                    const WatermarkSettings& settings, const WatermarkSourceInfo& sourceInfo,
                                    const WatermarkPlan& plan, const ToolPaths& tools, const TextUpdate& stageUpdate,
                                    const TextUpdate& logUpdate, const ProgressUpdate& progress) {
    const auto log = [&](const QString& line) {
        if (logUpdate) logUpdate(line);
    };
    const double duration = std::max(sourceInfo.duration, 0.001);
    const auto timeline = buildHiddenTimeline(duration, plan, sourceInfo, settings.hidden.quickMode);
    if (timeline.empty()) {
        log(QStringLiteral("segment pipeline fell back to full copy timeline"));
        const QStringList arguments = HardwareEncoders::mapArguments(
            buildArguments(input, outputURL, logoURL, settings, sourceInfo, plan, true));
        return FFmpegRunner::run(tools.ffmpeg, arguments, duration, {stageUpdate, logUpdate, progress},
                                 FFmpegRunner::watermark(QStringLiteral("Encoding")))
            .outputURL;
    }
    log(QStringLiteral("hidden bursts: ") + plan.summaryText());

    FileOps::TemporaryFolder workFolder(QStringLiteral("kivo-watermark-segments-"));
    std::atomic<double> base{0.03};
    std::vector<ConcatList::Entry> pieces;
    const int n = static_cast<int>(timeline.size());
    for (int k = 0; k < n; ++k) {
        const HiddenTimelineSegment& segment = timeline[static_cast<std::size_t>(k)];
        const QString piece = workFolder.filePath(QStringLiteral("segment-%1.mp4").arg(k, 3, 10, QLatin1Char('0')));
        FileOps::removeFileIfPresent(piece);
        const QString stage = pieceStage(segment, k + 1, n);
        const QStringList arguments =
            segment.kind == HiddenTimelineKind::watermark
                ? HardwareEncoders::mapArguments(burstPieceArguments(input, piece, logoURL, segment, settings, sourceInfo))
                : copyPieceArguments(input, piece, segment, sourceInfo);
        if (stageUpdate) stageUpdate(stage);
        log(pieceLogLine(segment, k + 1, n));
        const double share = segment.duration / duration;
        const auto mapper = [&base, share](double x) {
            const double f = x <= 0 ? 0 : std::min(x, 1.0);
            return std::min(f * share + base.load(), 0.96);
        };
        FFmpegRunner::run(tools.ffmpeg, arguments, std::max(segment.duration, 0.001), {stageUpdate, logUpdate, progress},
                          FFmpegRunner::watermark(stage, mapper));
        pieces.push_back({piece, segment.duration});
        base.store(std::min(base.load() + share, 0.96));
    }

    if (stageUpdate) stageUpdate(QStringLiteral("Concatenating segments"));
    if (progress) progress(0.97);
    const QString listFile = workFolder.filePath(QLatin1String(ConcatList::fileName));
    // Each piece is placed at its stretch's length: a piece's sound runs a few milliseconds past its
    // picture (AAC frames), and without the lengths those overhangs add up to a late, longer video.
    ConcatList::writeEntries(listFile, pieces);
    return FFmpegRunner::run(tools.ffmpeg, concatArguments(listFile, outputURL), 1.0, {stageUpdate, logUpdate, progress},
                             FFmpegRunner::watermark(QStringLiteral("Concatenating segments"), [](double x) {
                                 return x <= 0 ? 0.96 : std::min(x, 1.0) * 0.03 + 0.96;
                             }))
        .outputURL;
}

}  // namespace kivo::WatermarkRenderEngine
