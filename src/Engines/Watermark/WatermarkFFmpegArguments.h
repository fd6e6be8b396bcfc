#pragma once

// The ffmpeg side of the watermark engine as pure functions: the logo's overlay filter graph,
// encoder, bit-rate and frame-rate choices, and the complete command lines of the single pass
// and of the hidden route's pieces. The lists name the platform hardware encoders
// ("h264_videotoolbox", ...); callers run them through HardwareEncoders::mapArguments, which
// puts a working encoder of this machine in their place.

#include "Engines/Watermark/WatermarkLogoGeometry.h"
#include "Engines/Watermark/WatermarkSettings.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kivo::WatermarkRenderEngine {

// opacity limited to 0.05...1.
double overlayAlpha(const WatermarkAppearance& appearance);

// "[1:v]format=rgba,scale=W:-1,colorchannelmixer=aa=A[wm];[0:v][wm]overlay=x=X:y=Y[:enable='E'][vout]"
QString buildFilterGraph(int watermarkWidth, double opacity, const OverlayExpressions& placement,
                         const std::optional<QString>& enableExpr);

struct VideoCodecConfig {
    QString encoder;          // the hardware encoder asked for
    QString fallbackEncoder;  // the software encoder
    QString tag;
    friend bool operator==(const VideoCodecConfig&, const VideoCodecConfig&) = default;
};
// HEVC sources ("hevc", "h265", "hev1", "hvc1") stay HEVC; everything else becomes H.264.
VideoCodecConfig videoCodecConfig(const WatermarkSourceInfo& sourceInfo);

// fps × pixels × (0.04 for a shorter side up to 720, 0.05 up to 1080, else 0.058), rounded, at
// least 1,200,000.
QString bitrateString(const WatermarkSourceInfo& sourceInfo);
// Twice the bit rate, at least 1,200,000.
QString bufferBitrateString(const WatermarkSourceInfo& sourceInfo);
// With forceCFR: "-fps_mode cfr -r R -g 2R -keyint_min R -sc_threshold 0" (R the source rate, 30
// above 30.5); otherwise nothing.
QStringList fpsArgs(const WatermarkSourceInfo& sourceInfo, bool forceCFR);
// The AAC bit rate for re-encoded audio by channel count: absent "128k", above 5 "160k", above 1
// "128k", else "96k".
QString audioBitrateString(const WatermarkSourceInfo& sourceInfo);

// The single-pass encode: the whole video with the logo (hidden mode: only inside the plan's
// bursts), on the hardware encoder or the software one.
QStringList buildArguments(const QString& input, const QString& outputURL, const QString& logoURL,
                           const WatermarkSettings& settings, const WatermarkSourceInfo& sourceInfo,
                           const WatermarkPlan& plan, bool preferHardware);

// The hidden route's pieces: a stretch re-encoded with the logo on for its whole length, a
// stretch stream-copied, and the concat of the pieces listed in `listFile`.
QStringList burstPieceArguments(const QString& input, const QString& piece, const QString& logoURL,
                                const HiddenTimelineSegment& segment, const WatermarkSettings& settings,
                                const WatermarkSourceInfo& sourceInfo);
QStringList copyPieceArguments(const QString& input, const QString& piece, const HiddenTimelineSegment& segment,
                               const WatermarkSourceInfo& sourceInfo);
QStringList concatArguments(const QString& listFile, const QString& outputURL);

}  // namespace kivo::WatermarkRenderEngine
