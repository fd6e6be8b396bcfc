#pragma once

// Decides whether a source can be copied unchanged (pass-through) or must be re-encoded, and
// with which size, frame rate and bit rate. Reads the source's track facts and file size only.

#include "Platform/Media/MediaAsset.h"

#include <QSizeF>
#include <QString>
#include <QTransform>

#include <cstdint>
#include <optional>

namespace kivo::OptimizePlanner {

struct Plan {
    QSizeF targetSize;             // the stored (unturned) size, each side made even
    std::int64_t videoBitRate = 0; // target average video bit rate, bit/s
    double frameRate = 30;         // nominal rate capped at 30; 30 when unknown
    QTransform sourceTransform;    // the video track's preferred transform
    QString routeTitle;            // "Passthrough" or "Re-encode"
    std::optional<QString> skipReason;  // "source already fits target" for pass-through
    bool shouldSkip = false;
    std::int64_t targetCQ = 21;
    std::optional<QString> sourceVideoCodecName;  // "h264", "hevc", "mpeg2", "mpeg4"
    std::optional<QString> sourceAudioCodecName;  // "aac", "alac", "pcm", "opus"
    bool supportsNativeAudioCopy = false;         // no audio, or AAC
    PixelShape pixelAspect;  // the source's pixel shape, kept with its stored size

    friend bool operator==(const Plan&, const Plan&) = default;
};

// What the plan is made from.
struct SourceFacts {
    QSizeF naturalSize;
    QTransform preferredTransform;
    float nominalFrameRate = 0;
    std::int64_t estimatedSourceBitRate = 0;  // bit/s over the whole file
    FourCC videoCodec = 0;
    std::optional<FourCC> audioCodec;         // none: no audio track (or no description)
    PixelShape pixelAspect;
};

// Reads the facts of `asset` (opened on `input`) and plans; a source with several sound tracks is
// never passed through (the pass-through export writes one), nor is AAC whose layout changes
// mid-stream. Throws
// VideoProcessingError(missingInput) for a source without a video track,
// VideoProcessingError(exportFailed) for a video track without a format description, and the
// asset's or file system's error when the source cannot be read.
Plan decide(const MediaAsset& asset, const QString& input);

// The rules, without any reading.
Plan plan(const SourceFacts& facts);

// The largest even whole number not above max(floor(x), 2): 1919.7 -> 1918, 3 -> 2, 1 -> 2.
std::int64_t evenDimension(double x);
// The target bit rate for an even size at a frame rate already capped.
std::int64_t targetVideoBitRate(std::int64_t width, std::int64_t height, double frameRate);
// 8 × max(size, 1) / max(duration, 0.001) seconds, to the nearest bit/s. A duration that is not
// a finite number gives the largest value (such a source never passes through).
std::int64_t estimatedSourceBitRate(std::int64_t fileSize, double durationSeconds);

std::optional<QString> videoCodecName(FourCC code);
std::optional<QString> audioCodecName(FourCC code);

}  // namespace kivo::OptimizePlanner
