#include "Engines/Watermark/WatermarkFFmpegArguments.h"

#include "Engines/Watermark/WatermarkTimeline.h"

#include "Platform/Foundation/Numbers.h"

#include <algorithm>
#include <cmath>

namespace kivo::WatermarkRenderEngine {

namespace {

const QString hideBanner = QStringLiteral("-hide_banner");

QStringList leadArguments() {
    return {hideBanner, QStringLiteral("-stats_period"), QStringLiteral("0.5"), QStringLiteral("-y")};
}

QString seconds3(double value) { return Numbers::fixed(value, 3); }

bool isAacSource(const WatermarkSourceInfo& sourceInfo) {
    return sourceInfo.audioCodecName && sourceInfo.audioCodecName->toLower() == QLatin1String("aac");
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

// The filter graph with the logo on for the whole stretch or inside `enableExpr`.
QString filterGraphFor(const WatermarkSettings& settings, const WatermarkSourceInfo& sourceInfo,
                       const std::optional<QString>& enableExpr) {
    const WatermarkAppearance& appearance = settings.appearance;
    return evenSized(buildFilterGraph(logoWidth(sourceInfo, appearance), overlayAlpha(appearance),
                                      overlayExpressions(appearance.placement, xPadding(sourceInfo, appearance),
                                                         yPadding(sourceInfo, appearance)),
                                      enableExpr),
                     sourceInfo.size);
}

}  // namespace

double overlayAlpha(const WatermarkAppearance& appearance) {
    double alpha = std::min(appearance.opacity, 1.0);
    if (!(alpha >= 0.05)) alpha = 0.05;
    return alpha;
}

QString buildFilterGraph(int watermarkWidth, double opacity, const OverlayExpressions& placement,
                         const std::optional<QString>& enableExpr) {
    QString graph = QStringLiteral("[1:v]format=rgba,scale=") + QString::number(watermarkWidth) +
                    QStringLiteral(":-1,colorchannelmixer=aa=") + Numbers::fixed(opacity, 3) +
                    QStringLiteral("[wm];[0:v][wm]overlay=x=") + placement.x + QStringLiteral(":y=") + placement.y;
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
        audio = {QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), audioBitrateString(sourceInfo)};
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

QStringList burstPieceArguments(const QString& input, const QString& piece, const QString& logoURL,
                                const HiddenTimelineSegment& segment, const WatermarkSettings& settings,
                                const WatermarkSourceInfo& sourceInfo) {
    const VideoCodecConfig codec = videoCodecConfig(sourceInfo);
    const QString rate = bitrateString(sourceInfo);
    QStringList arguments = leadArguments();
    arguments << QStringLiteral("-ss") << seconds3(segment.start) << QStringLiteral("-t") << seconds3(segment.duration)
              << QStringLiteral("-i") << input << QStringLiteral("-loop") << QStringLiteral("1") << QStringLiteral("-i")
              << logoURL << QStringLiteral("-filter_complex") << filterGraphFor(settings, sourceInfo, std::nullopt)
              << QStringLiteral("-map") << QStringLiteral("[vout]") << QStringLiteral("-pix_fmt")
              << QStringLiteral("yuv420p");
    if (sourceInfo.hasAudio()) arguments << QStringLiteral("-map") << QStringLiteral("0:a?");
    arguments << QStringLiteral("-c:v") << codec.encoder << QStringLiteral("-profile:v")
              << (codec.encoder == QLatin1String("h264_videotoolbox") ? QStringLiteral("high") : QStringLiteral("main"))
              << QStringLiteral("-allow_sw") << QStringLiteral("0") << QStringLiteral("-realtime") << QStringLiteral("1")
              << QStringLiteral("-prio_speed") << QStringLiteral("1") << QStringLiteral("-tag:v") << codec.tag
              << QStringLiteral("-b:v") << rate << QStringLiteral("-maxrate") << rate << QStringLiteral("-bufsize")
              << bufferBitrateString(sourceInfo);
    arguments << fpsArgs(sourceInfo, true);
    if (sourceInfo.hasAudio()) {
        arguments << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << audioBitrateString(sourceInfo);
    } else {
        arguments << QStringLiteral("-an");
    }
    // The looped logo never ends, and the overlay keeps repeating the last picture while it runs:
    // the piece's own length ends the output.
    arguments << QStringLiteral("-t") << seconds3(segment.duration);
    arguments << QStringLiteral("-avoid_negative_ts") << QStringLiteral("make_zero") << QStringLiteral("-movflags")
              << QStringLiteral("+faststart") << QStringLiteral("-progress") << QStringLiteral("pipe:1") << piece;
    return arguments;
}

QStringList copyPieceArguments(const QString& input, const QString& piece, const HiddenTimelineSegment& segment,
                               const WatermarkSourceInfo& sourceInfo) {
    QStringList arguments = leadArguments();
    arguments << QStringLiteral("-ss") << seconds3(segment.start) << QStringLiteral("-t") << seconds3(segment.duration)
              << QStringLiteral("-i") << input << QStringLiteral("-map") << QStringLiteral("0:v:0") << QStringLiteral("-c:v")
              << QStringLiteral("copy") << QStringLiteral("-avoid_negative_ts") << QStringLiteral("make_zero")
              << QStringLiteral("-progress") << QStringLiteral("pipe:1");
    if (!sourceInfo.hasAudio()) {
        arguments << QStringLiteral("-an");
    } else if (isAacSource(sourceInfo)) {
        arguments << QStringLiteral("-map") << QStringLiteral("0:a?") << QStringLiteral("-c:a") << QStringLiteral("copy");
    } else {
        arguments << QStringLiteral("-map") << QStringLiteral("0:a?") << QStringLiteral("-c:a") << QStringLiteral("aac")
                  << QStringLiteral("-b:a") << audioBitrateString(sourceInfo);
    }
    arguments << piece;
    return arguments;
}

QStringList concatArguments(const QString& listFile, const QString& outputURL) {
    QStringList arguments = leadArguments();
    arguments << QStringLiteral("-f") << QStringLiteral("concat") << QStringLiteral("-safe") << QStringLiteral("0")
              << QStringLiteral("-i") << listFile << QStringLiteral("-c") << QStringLiteral("copy")
              << QStringLiteral("-movflags") << QStringLiteral("+faststart") << QStringLiteral("-progress")
              << QStringLiteral("pipe:1") << outputURL;
    return arguments;
}

}  // namespace kivo::WatermarkRenderEngine
