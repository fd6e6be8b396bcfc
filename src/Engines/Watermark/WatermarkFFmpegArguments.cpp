#include "Engines/Watermark/WatermarkFFmpegArguments.h"

#include "Engines/Watermark/WatermarkTimeline.h"

#include "Platform/Foundation/Numbers.h"
#include "Platform/Media/HardwareEncoders.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cmath>

namespace kivo::WatermarkRenderEngine {

namespace {

const QString hideBanner = QStringLiteral("-hide_banner");

QStringList leadArguments() {
    return {hideBanner, QStringLiteral("-stats_period"), QStringLiteral("0.5"), QStringLiteral("-y")};
}

// AAC sound that keeps one layout is copied, when every sound track is AAC.
bool isAacSource(const WatermarkSourceInfo& sourceInfo) {
    return sourceInfo.audioCodecName && sourceInfo.audioCodecName->toLower() == QLatin1String("aac") &&
           !sourceInfo.audioLayoutChanges && !sourceInfo.soundNotAllAac;
}

// An HDR source's graph: the logo in the source's HDR, the overlay at 10 bits.
QString inSourceColour(const QString& graph, const WatermarkSourceInfo& sourceInfo) {
    return overlayGraphInColour(graph, sourceInfo.colour);
}

// The height a whole-file encode writes: the displayed frame's, an odd side one short.
int writtenHeight(const WatermarkSourceInfo& sourceInfo) {
    const long long height = std::llround(sourceInfo.size.height());
    return static_cast<int>(height - height % 2);
}

// The source picture's colour; a picture of unknown height is taken as read at the written one.
VideoColour pictureColour(const WatermarkSourceInfo& sourceInfo) {
    return sourceInfo.colour.orAtHeight(writtenHeight(sourceInfo));
}

// The colour a whole-file encode writes: the source's, stated, or converted to what the written
// frame's height is read as.
OutputColour outputColour(const WatermarkSourceInfo& sourceInfo) {
    return OutputColour::forSource(pictureColour(sourceInfo), writtenHeight(sourceInfo));
}

// A graph ending in "[vout]" for a frame of `displayed` size: an odd side loses its last
// column or row (the encoders need even sizes), as every other route does.
QString evenSized(QString graph, const QSizeF& displayed) {
    const long long width = std::llround(displayed.width());
    const long long height = std::llround(displayed.height());
    if ((width % 2 == 0 && height % 2 == 0) || width < 2 || height < 2) return graph;
    graph.chop(6);  // "[vout]"
    return graph + QStringLiteral(",crop=") + QString::number(width - width % 2) + u':' +
           QString::number(height - height % 2) + QStringLiteral(":0:0[vout]");
}

// The filter graph with the logo on for the whole stretch or inside `enableExpr`. The logo is a
// looped picture: the overlay ends with the video (else, with "-shortest" waiting for the sound,
// it repeats the last picture once more).
QString filterGraphFor(const WatermarkSettings& settings, const WatermarkSourceInfo& sourceInfo,
                       const std::optional<QString>& enableExpr) {
    const WatermarkAppearance& appearance = settings.appearance;
    OverlayExpressions placement =
        overlayExpressions(appearance.placement, xPadding(sourceInfo, appearance), yPadding(sourceInfo, appearance));
    placement.y += QStringLiteral(":shortest=1");
    QString picture = sourceInfo.picture.firstVideo ? QStringLiteral("0:v") : sourceInfo.picture.specifier(0);
    // The source's picture is brought to the written colour before the logo goes on it.
    QString conversion = outputColour(sourceInfo).inputFilter(pictureColour(sourceInfo));
    if (!conversion.isEmpty()) {
        conversion = QLatin1Char('[') + picture + QLatin1Char(']') + conversion.chopped(1) + QStringLiteral("[src];");
        picture = QStringLiteral("src");
    }
    return evenSized(conversion + inSourceColour(buildFilterGraph(logoWidth(sourceInfo, appearance),
                                                                  overlayAlpha(appearance), placement, enableExpr,
                                                                  picture),
                                                 sourceInfo),
                     sourceInfo.size);
}

}  // namespace

double overlayAlpha(const WatermarkAppearance& appearance) {
    double alpha = std::min(appearance.opacity, 1.0);
    if (!(alpha >= 0.05)) alpha = 0.05;
    return alpha;
}

QString buildFilterGraph(int watermarkWidth, double opacity, const OverlayExpressions& placement,
                         const std::optional<QString>& enableExpr, const QString& videoInput,
                         const QString& logoFilters) {
    QString graph = QStringLiteral("[1:v]format=rgba,scale=") + QString::number(watermarkWidth) +
                    QStringLiteral(":-1,colorchannelmixer=aa=") + Numbers::fixed(opacity, 3) + logoFilters +
                    QStringLiteral("[wm];[") +
                    videoInput + QStringLiteral("][wm]overlay=x=") + placement.x + QStringLiteral(":y=") + placement.y;
    if (enableExpr) graph += QStringLiteral(":enable='") + *enableExpr + QLatin1Char('\'');
    return graph + QStringLiteral("[vout]");
}

VideoCodecConfig videoCodecConfig(const WatermarkSourceInfo& sourceInfo) {
    const QString codec = sourceInfo.videoCodecName.value_or(QString()).toLower();
    if (codec == QLatin1String("hevc") || codec == QLatin1String("h265") || codec == QLatin1String("hev1") ||
        codec == QLatin1String("hvc1")) {
        return {QStringLiteral("hevc_videotoolbox"), QStringLiteral("libx265"), QStringLiteral("hvc1")};
    }
    return {QStringLiteral("h264_videotoolbox"), QStringLiteral("libx264"), QStringLiteral("avc1")};
}

QString bitrateString(const WatermarkSourceInfo& sourceInfo) {
    const double w = sourceInfo.size.width();
    const double h = sourceInfo.size.height();
    const double pixels = std::max(w * h, 1.0);
    // The size class goes by the shorter side (720p, 1080p, above), as the reference figures
    // (1920 × 1080 at 30 fps: 3,110,400 bit/s) have it.
    const double side = std::min(w, h);
    const double factor = side <= 720 ? 0.04 : side <= 1080 ? 0.05 : 0.058;
    const double rate = std::max(std::round((sourceInfo.fps * pixels) * factor), 1200000.0);
    return QString::number(static_cast<qint64>(rate));
}

QString bufferBitrateString(const WatermarkSourceInfo& sourceInfo) {
    const qint64 rate = Numbers::parseInt(bitrateString(sourceInfo)).value_or(1200000);
    return QString::number(std::max<qint64>(rate * 2, 1200000));
}

QStringList fpsArgs(const WatermarkSourceInfo& sourceInfo, bool forceCFR) {
    if (!forceCFR) return {};
    double rate = sourceInfo.fps > 0 ? sourceInfo.fps : 30;
    if (rate > 30.5) rate = 30;
    const qint64 r = std::max<qint64>(std::llround(rate), 1);
    return {QStringLiteral("-fps_mode"), QStringLiteral("cfr"),      QStringLiteral("-r"),
            QString::number(r),          QStringLiteral("-g"),       QString::number(2 * r),
            QStringLiteral("-keyint_min"), QString::number(r),       QStringLiteral("-sc_threshold"),
            QStringLiteral("0")};
}

QString audioBitrateString(const WatermarkSourceInfo& sourceInfo) {
    if (!sourceInfo.audioChannels) return QStringLiteral("128k");
    if (*sourceInfo.audioChannels > 5) return QStringLiteral("160k");
    if (*sourceInfo.audioChannels > 1) return QStringLiteral("128k");
    return QStringLiteral("96k");
}

QStringList buildArguments(const QString& input, const QString& outputURL, const QString& logoURL,
                           const WatermarkSettings& settings, const WatermarkSourceInfo& sourceInfo,
                           const WatermarkPlan& plan, bool preferHardware) {
    const std::optional<QString> enable =
        settings.mode == WatermarkMode::hidden ? hiddenEnableExpression(plan) : std::nullopt;
    const VideoCodecConfig codec = videoCodecConfig(sourceInfo);
    const QString rate = bitrateString(sourceInfo);
    const QString buffer = bufferBitrateString(sourceInfo);

    QStringList video;
    if (preferHardware) {
        video = {QStringLiteral("-c:v"),      codec.encoder,        QStringLiteral("-profile:v"), QStringLiteral("main"),
                 QStringLiteral("-allow_sw"), QStringLiteral("0"),  QStringLiteral("-realtime"),  QStringLiteral("1"),
                 QStringLiteral("-prio_speed"), QStringLiteral("1"), QStringLiteral("-tag:v"),    codec.tag,
                 QStringLiteral("-b:v"),      rate,                 QStringLiteral("-maxrate"),   rate,
                 QStringLiteral("-bufsize"),  buffer};
    } else {
        video = {QStringLiteral("-c:v"),    codec.fallbackEncoder, QStringLiteral("-preset"),  QStringLiteral("veryfast"),
                 QStringLiteral("-b:v"),    rate,                  QStringLiteral("-maxrate"), rate,
                 QStringLiteral("-bufsize"), buffer,               QStringLiteral("-tag:v"),   codec.tag};
    }
    QStringList audio;
    if (!sourceInfo.hasAudio()) {
        audio = {QStringLiteral("-an")};
    } else if (isAacSource(sourceInfo)) {
        audio = {QStringLiteral("-c:a"), QStringLiteral("copy")};
    } else {
        audio = QStringList{QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), audioBitrateString(sourceInfo)}
                << sourceInfo.soundLayoutArguments;
    }

    QStringList arguments = leadArguments();
    arguments << QStringLiteral("-i") << input << QStringLiteral("-loop") << QStringLiteral("1") << QStringLiteral("-i")
              << logoURL << QStringLiteral("-filter_complex") << filterGraphFor(settings, sourceInfo, enable)
              << QStringLiteral("-map") << QStringLiteral("[vout]") << QStringLiteral("-map") << QStringLiteral("0:a?")
              << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p");
    arguments << video << fpsArgs(sourceInfo, sourceInfo.fps > 30.5) << audio;
    arguments << QStringLiteral("-shortest") << QStringLiteral("-movflags") << QStringLiteral("+faststart")
              << QStringLiteral("-progress") << QStringLiteral("pipe:1") << outputURL;
    return arguments;
}

QStringList runnableArguments(const QStringList& requested, const WatermarkSourceInfo& sourceInfo) {
    const OutputColour colour = outputColour(sourceInfo);
    return colour.encoderArguments(HardwareEncoders::mapArguments(requested, !colour.isHdr()));
}

QStringList runnablePieceArguments(const QStringList& requested, const WatermarkSourceInfo& sourceInfo) {
    return sourceColourArguments(HardwareEncoders::mapArguments(requested, !sourceInfo.colour.isHdr()),
                                 sourceInfo.colour);
}

std::int64_t pieceTimescale(int timeBaseDen) {
    std::int64_t timescale = std::max(timeBaseDen, 1);
    while (timescale < 10000) timescale *= 2;
    return timescale;
}

namespace {

// "-ss <seconds>" that lands exactly on the piece's first frame (none for a piece that starts
// with the file): the frame's time in microseconds from the file's start.
QStringList seekArguments(const SegmentPiece& piece, const SegmentSource& source) {
    if (piece.firstPacket == 0) return {};
    const std::int64_t micros = av_rescale_q(piece.startPts, AVRational{source.timeBaseNum, source.timeBaseDen},
                                             AVRational{1, 1000000}) -
                                source.startMicroseconds;
    return {QStringLiteral("-ss"), Numbers::fixed(static_cast<double>(std::max<std::int64_t>(micros, 0)) / 1e6, 6)};
}

bool isHevc(const WatermarkSourceInfo& sourceInfo) {
    return videoCodecConfig(sourceInfo).encoder == QLatin1String("hevc_videotoolbox");
}

// "gte(t,a)*lt(t,b)+..." over the piece's logo windows.
QString windowExpression(const SegmentPiece& piece) {
    QStringList terms;
    for (const auto& [from, to] : piece.logoWindows) {
        terms << QStringLiteral("gte(t,") + Numbers::fixed(from, 6) + QStringLiteral(")*lt(t,") + Numbers::fixed(to, 6) +
                     QLatin1Char(')');
    }
    return terms.join(QLatin1Char('+'));
}

// No sound, the shared container timescale, progress, the piece.
QStringList pieceTail(const SegmentSource& source, const QString& piecePath) {
    return {QStringLiteral("-an"), QStringLiteral("-video_track_timescale"), QString::number(source.timescale),
            QStringLiteral("-progress"), QStringLiteral("pipe:1"), piecePath};
}

}  // namespace

QStringList burstPieceArguments(const QString& input, const QString& piecePath, const QString& logoURL,
                                const SegmentPiece& piece, const WatermarkSettings& settings,
                                const WatermarkSourceInfo& sourceInfo, const SegmentSource& source) {
    const VideoCodecConfig codec = videoCodecConfig(sourceInfo);
    const QString rate = bitrateString(sourceInfo);
    const WatermarkAppearance& appearance = settings.appearance;
    // The piece keeps the frames as the source stores them, like the copied pieces. A source shown
    // upside down (turned 180°) gets the logo turned and on the opposite cell, so it shows
    // upright where asked (the margins stay: the frame keeps its size).
    const bool upsideDown = std::fmod(std::abs(sourceInfo.rotation.value_or(0)), 360.0) == 180;
    const WatermarkPlacement cell =  // the cases run row by row: 8 − i is the cell turned 180°
        upsideDown ? static_cast<WatermarkPlacement>(8 - static_cast<int>(appearance.placement)) : appearance.placement;
    const QString graph = inSourceColour(
        buildFilterGraph(logoWidth(sourceInfo, appearance), overlayAlpha(appearance),
                         overlayExpressions(cell, xPadding(sourceInfo, appearance), yPadding(sourceInfo, appearance)),
                         windowExpression(piece), QStringLiteral("0:") + QString::number(source.videoStream),
                         upsideDown ? QStringLiteral(",hflip,vflip") : QString()),
        sourceInfo);
    // Decode times: pts − shift (the encoder writes no reordering, so its decode times equal the
    // presentation times); HEVC parameter sets go in-band, so the joined file can switch to them.
    QString bitstreamFilters = QStringLiteral("setts=dts=DTS-") + QString::number(piece.decodeTimeShift);
    if (isHevc(sourceInfo)) bitstreamFilters.prepend(QStringLiteral("hevc_mp4toannexb,"));

    QStringList arguments = leadArguments();
    // One logo picture, held by the overlay after it (a looped logo would also switch the windows
    // on its own frames' times).
    arguments << seekArguments(piece, source) << QStringLiteral("-noautorotate") << QStringLiteral("-i") << input
              << QStringLiteral("-i") << logoURL << QStringLiteral("-filter_complex") << graph
              << QStringLiteral("-map") << QStringLiteral("[vout]") << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p");
    arguments << QStringLiteral("-c:v") << codec.encoder << QStringLiteral("-profile:v")
              << (codec.encoder == QLatin1String("h264_videotoolbox") ? QStringLiteral("high") : QStringLiteral("main"))
              << QStringLiteral("-allow_sw") << QStringLiteral("0") << QStringLiteral("-realtime") << QStringLiteral("1")
              << QStringLiteral("-prio_speed") << QStringLiteral("1") << QStringLiteral("-tag:v") << codec.tag
              << QStringLiteral("-b:v") << rate << QStringLiteral("-maxrate") << rate << QStringLiteral("-bufsize")
              << bufferBitrateString(sourceInfo);
    // The source's frames, times and time base as they are: no frame-rate change.
    arguments << QStringLiteral("-bf") << QStringLiteral("0") << QStringLiteral("-fps_mode") << QStringLiteral("passthrough")
              << QStringLiteral("-enc_time_base:v")
              << QString::number(source.timeBaseNum) + QLatin1Char('/') + QString::number(source.timeBaseDen)
              << QStringLiteral("-frames:v") << QString::number(piece.frameCount) << QStringLiteral("-bsf:v")
              << bitstreamFilters;
    arguments << pieceTail(source, piecePath);
    return arguments;
}

QStringList copyPieceArguments(const QString& input, const QString& piecePath, const SegmentPiece& piece,
                               const WatermarkSourceInfo& sourceInfo, const SegmentSource& source) {
    QStringList arguments = leadArguments();
    arguments << seekArguments(piece, source) << QStringLiteral("-i") << input << QStringLiteral("-map")
              << QStringLiteral("0:") + QString::number(source.videoStream) << QStringLiteral("-c:v") << QStringLiteral("copy")
              << QStringLiteral("-frames:v") << QString::number(piece.packetCount());
    if (isHevc(sourceInfo)) arguments << QStringLiteral("-bsf:v") << QStringLiteral("hevc_mp4toannexb");
    arguments << pieceTail(source, piecePath);
    return arguments;
}

QStringList concatArguments(const QString& listFile, const QString& input, const QString& outputURL,
                            const WatermarkSourceInfo& sourceInfo, const SegmentSource& source, double videoOffset) {
    QStringList arguments = leadArguments();
    if (videoOffset > 0) arguments << QStringLiteral("-itsoffset") << Numbers::fixed(videoOffset, 6);
    arguments << QStringLiteral("-f") << QStringLiteral("concat") << QStringLiteral("-safe") << QStringLiteral("0")
              << QStringLiteral("-i") << listFile;
    if (sourceInfo.hasAudio()) arguments << QStringLiteral("-i") << input;
    arguments << QStringLiteral("-map") << QStringLiteral("0:v:0");
    if (sourceInfo.hasAudio()) arguments << QStringLiteral("-map") << QStringLiteral("1:a?");
    arguments << QStringLiteral("-c:v") << QStringLiteral("copy") << QStringLiteral("-tag:v") << videoCodecConfig(sourceInfo).tag;
    if (!sourceInfo.hasAudio()) {
        arguments << QStringLiteral("-an");
    } else if (isAacSource(sourceInfo)) {
        arguments << QStringLiteral("-c:a") << QStringLiteral("copy");
    } else {
        arguments << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << audioBitrateString(sourceInfo)
                  << sourceInfo.soundLayoutArguments;
    }
    arguments << QStringLiteral("-video_track_timescale") << QString::number(source.timescale) << QStringLiteral("-movflags")
              << QStringLiteral("+faststart") << QStringLiteral("-progress") << QStringLiteral("pipe:1") << outputURL;
    return arguments;
}

}  // namespace kivo::WatermarkRenderEngine
