#pragma once

// The ffmpeg side of the watermark engine as pure functions: the logo's overlay filter graph,
// encoder, bit-rate and frame-rate choices, and the complete command lines of the single pass
// and of the hidden route's pieces. The lists name the platform hardware encoders
// ("h264_videotoolbox", ...); callers run them through HardwareEncoders::mapArguments, which
// puts a working encoder of this machine in their place.

#include "Engines/Watermark/WatermarkLogoGeometry.h"
#include "Engines/Watermark/WatermarkSegmentPieces.h"
#include "Engines/Watermark/WatermarkSettings.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace kivo::WatermarkRenderEngine {

// opacity limited to 0.05...1.
double overlayAlpha(const WatermarkAppearance& appearance);

// "[1:v]format=rgba,scale=W:-1,colorchannelmixer=aa=A[wm];[0:v][wm]overlay=x=X:y=Y[:enable='E'][vout]"
// `videoInput` names the picture the logo goes over ("0:v", or "0:<index>" for a given stream);
// `logoFilters` are further filters of the logo's chain (",hflip,vflip").
QString buildFilterGraph(int watermarkWidth, double opacity, const OverlayExpressions& placement,
                         const std::optional<QString>& enableExpr, const QString& videoInput = QStringLiteral("0:v"),
                         const QString& logoFilters = {});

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

// What every piece of the hidden route is cut from and written with.
struct SegmentSource {
    int videoStream = 0;                // the video stream's index in the source file
    int timeBaseNum = 1;                // the video stream's time base
    int timeBaseDen = 1;
    std::int64_t startMicroseconds = 0;  // the file's start, where ffmpeg's input "-ss" counts from
    std::int64_t timescale = 0;          // container ticks per second of the pieces and the output
};
// The container timescale a stream copy of a stream in 1/den ticks gets: den, doubled until it
// reaches 10000.
// A requested argument list made runnable here (HardwareEncoders::mapArguments) and written in
// the source's colour: an HDR source as 10-bit HEVC with its tags and metadata (software encoder),
// an SDR source that states its colour (or is shown otherwise at its height) tagged with the colour
// written, an untagged one as it was. The single pass's graph converts the picture to it first.
QStringList runnableArguments(const QStringList& requested, const WatermarkSourceInfo& sourceInfo);
// The same for a re-encoded piece of the hidden route: written in exactly the colour of the
// copied pieces it is joined with (the source's range and tags), so the joined stream holds one.
QStringList runnablePieceArguments(const QStringList& requested, const WatermarkSourceInfo& sourceInfo);

std::int64_t pieceTimescale(int timeBaseDen);

// The hidden route's pieces. A re-encoded piece: the piece's frames exactly (no frame-rate
// change, the source's time base, stored as the source stores them), the logo on inside its
// windows, written without frame reordering and with its decode times moved to meet its
// neighbours. A copied piece: the piece's
// packets as stored. Neither carries sound: the join takes the source's sound whole.
QStringList burstPieceArguments(const QString& input, const QString& piecePath, const QString& logoURL,
                                const SegmentPiece& piece, const WatermarkSettings& settings,
                                const WatermarkSourceInfo& sourceInfo, const SegmentSource& source);
QStringList copyPieceArguments(const QString& input, const QString& piecePath, const SegmentPiece& piece,
                               const WatermarkSourceInfo& sourceInfo, const SegmentSource& source);
// The join: the pieces listed in `listFile` (their picture starting `videoOffset` seconds into the
// output, as the source's does) with the source's sound, copied when it is AAC, else encoded once.
QStringList concatArguments(const QString& listFile, const QString& input, const QString& outputURL,
                            const WatermarkSourceInfo& sourceInfo, const SegmentSource& source, double videoOffset);

}  // namespace kivo::WatermarkRenderEngine
