// Source inspection: ffprobe's report first, the in-process reader when ffprobe is missing or
// fails.

#include "Engines/Optimize/VideoOptimizerInternal.h"
#include "Engines/Shared/EngineError.h"
#include "Engines/Shared/SourceCompleteness.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Tools/ToolPaths.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace kivo::VideoOptimizer {

namespace {

// The file's picture for "video" (pictureStream), the first stream of the type for any other.
const ProbeStream* firstStream(const ProbeResult& result, QStringView type) {
    if (type == u"video") return pictureStream(result);
    for (const ProbeStream& stream : result.streams) {
        // A stream with no stated type matches nothing and is passed over.
        if (stream.codecType && *stream.codecType == type) return &stream;
    }
    return nullptr;
}

// Missing text and text that is not a whole number both come out as none, so a caller's value_or
// covers the two cases alike.
std::optional<std::int64_t> integerOf(const std::optional<QString>& text) {
    return text ? Numbers::parseInt(*text) : std::nullopt;
}

std::optional<double> numberOf(const std::optional<QString>& text) {
    return text ? Numbers::parseDouble(*text) : std::nullopt;
}

// The "rotate" tag as a whole number; without one, the display matrix's counter-clockwise angle
// turned into the clockwise degrees the tag would carry (this ffprobe reports it only there).
std::optional<int> rotationOf(const ProbeStream& video) {
    // The tag wins whenever it is present: one that is unreadable or does not fit an int gives
    // none, without a look at the display matrix.
    if (video.tags) {
        if (const auto rotate = video.tags->constFind(QStringLiteral("rotate")); rotate != video.tags->cend()) {
            const auto value = Numbers::parseInt(*rotate);
            if (value && *value >= INT32_MIN && *value <= INT32_MAX) return static_cast<int>(*value);
            return std::nullopt;
        }
    }
    if (video.displayMatrixRotation) {
        // The sign flips because the matrix counts counter-clockwise: 90 becomes -90 and then 270,
        // while -90 becomes 90. fmod keeps the sign of its input, hence the added turn for
        // negative values.
        int clockwise = static_cast<int>(std::lround(std::fmod(-*video.displayMatrixRotation, 360.0)));
        if (clockwise < 0) clockwise += 360;
        // Rounding can land on a full turn: a matrix angle of -359.7 gives 360 here, which must
        // read as 0.
        return clockwise % 360;
    }
    return std::nullopt;
}

QString absolute(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

}  // namespace

// Reads a rate written as a fraction or a plain number: "30000/1001" gives about 29.97, "25" gives
// 25, and "0/0" gives none. Empty pieces are dropped, so "30/" counts as plain 30.
std::optional<double> parseFrameRate(QStringView text) {
    const QList<QStringView> pieces = text.split(u'/', Qt::SkipEmptyParts);
    const auto numerator = Numbers::parseDouble(pieces.isEmpty() ? QStringView() : pieces[0]);
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!numerator || !(*numerator > 0)) return std::nullopt;
    if (pieces.size() == 1) return numerator;
    const auto denominator = Numbers::parseDouble(pieces[1]);
    if (!denominator || !(*denominator > 0)) return std::nullopt;
    return *numerator / *denominator;
}

// Copies what the report states and leaves the rest at the members' defaults, so a report without
// a format section or without one of the streams still gives usable facts. Nothing here throws for
// a missing value; sourceInfo later picks the substitutes.
ProbeFacts::ProbeFacts(const ProbeResult& result) {
    if (result.format) {
        duration = ProbeSummary::mediaDuration(result);
        totalBitRate = integerOf(result.format->bitRate);
        formatBitRate = totalBitRate;
        fileSizeBytes = integerOf(result.format->size).value_or(1);
        // The division needs a positive duration. For example, 10,000,000 bytes over 40 s give
        // 2,000,000 bit/s, sound and container overhead included.
        if (duration && *duration > 0) {
            fallbackBitRate = roundToInt64(static_cast<double>(fileSizeBytes) * 8.0 / *duration);
        }
    }
    if (const ProbeStream* video = firstStream(result, u"video")) {
        width = video->width;
        height = video->height;
        fps = video->avgFrameRate ? parseFrameRate(*video->avgFrameRate) : std::nullopt;
        videoCodecName = video->codecName;
        videoBitRate = integerOf(video->bitRate);
        // A stream that states no start can't be told apart from one that starts at 0.
        videoStart = numberOf(video->startTime).value_or(0);
        pixelFormat = video->pixFmt;
        colorRange = video->colorRange;
        colorSpace = video->colorSpace;
        rotation = rotationOf(*video);
    }
    if (const ProbeStream* audio = firstStream(result, u"audio")) {
        hasAudio = true;
        audioCodecName = audio->codecName;
        audioBitRate = integerOf(audio->bitRate);
        audioStart = numberOf(audio->startTime).value_or(0);
        audioChannels = audio->channels;
        audioSampleRate = integerOf(audio->sampleRate);
    }
}

QString ffmpegBinaryPath() {
    if (const auto path = ToolLookup::ffmpeg()) return *path;
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, QStringLiteral("ffmpeg was not found"));
}

// Each failure is thrown rather than returned as empty facts, which is what sends inspect to the
// in-process reader.
ProbeFacts probe(const QString& input) {
    const auto ffprobe = ToolLookup::ffprobe();
    if (!ffprobe) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, QStringLiteral("ffprobe was not found"));
    }
    const ChildProcess::Output output = runProbe(*ffprobe, absolute(input));
    if (!output.status.success()) {
        throw VideoProcessingError(
            VideoProcessingErrorCode::exportFailed,
            absolute(input) + QStringLiteral(": ") + output.failureCause(QStringLiteral("ffprobe")));
    }
    const ProbeResult result = ProbeResult::decode(output.standardOutput);
    ProbeFacts facts(result);
    // Noted before the next line overwrites the duration; afterwards a stated length and one
    // worked out from packets look the same.
    const bool lengthStated = facts.duration.has_value();
    facts.duration = SourceCompleteness::probedMediaDuration(input, result, facts.duration);
    // A file whose container states no length (a live recording) has the one its packets give:
    // its bit rate, which the format gives none for, comes from that.
    if (!lengthStated && facts.duration && *facts.duration > 0) {
        facts.fallbackBitRate = roundToInt64(static_cast<double>(facts.fileSizeBytes) * 8.0 / *facts.duration);
    }
    return facts;
}

// Turns optional facts into plain values: an unknown width, height or frame rate becomes 0, and
// the duration is held at 0.001 s or more so that it can be divided by.
SourceInfo sourceInfo(const ProbeFacts& facts) {
    SourceInfo info;
    info.duration = facts.duration && *facts.duration > 0.001 ? *facts.duration : 0.001;
    info.size = QSizeF(static_cast<double>(facts.width.value_or(0)), static_cast<double>(facts.height.value_or(0)));
    info.fps = facts.fps && *facts.fps > 0 ? *facts.fps : 0;
    info.videoCodecName = facts.videoCodecName;
    info.audioCodecName = facts.audioCodecName;
    info.audioBitRate = facts.audioBitRate;
    info.videoBitRate = facts.videoBitRate;
    info.totalBitRate = facts.totalBitRate;
    info.fileSizeBytes = facts.fileSizeBytes;
    // Order of preference: the video stream's own rate, then the container's, which also counts
    // the sound, then the one worked out from size and duration.
    info.bitRate = facts.videoBitRate ? *facts.videoBitRate : facts.formatBitRate ? *facts.formatBitRate : facts.fallbackBitRate;
    info.formatBitRate = facts.formatBitRate;
    info.pixelFormat = facts.pixelFormat;
    info.colorRange = facts.colorRange;
    info.colorSpace = facts.colorSpace;
    info.rotation = facts.rotation;
    info.hasAudio = facts.hasAudio;
    info.audioChannels = facts.audioChannels;
    info.audioSampleRate = facts.audioSampleRate;
    return info;
}

// Fills the same structure from the media reader, with less detail: rotation, pixel format,
// colour, channel count and sample rate keep their defaults.
SourceInfo inspectWithoutTools(const QString& input) {
    const MediaAsset asset(absolute(input));
    const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
    if (!video) {
        throw withReason(VideoProcessingError(VideoProcessingErrorCode::missingInput,
                                              absolute(input) + QStringLiteral(": no video track")),
                         noVideoTrackReason(input));
    }
    const double seconds = asset.duration().seconds();
    // An indefinite duration gives no usable bit rate: such a file is not one to optimize.
    if (!std::isfinite(seconds)) {
        // Must come before the bit rate estimate, which divides by the duration.
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   absolute(input) + QStringLiteral(": no known length"));
    }
    const QFileInfo file(absolute(input));
    // At least 1 byte, so the estimate below never starts from an empty size.
    const std::int64_t size = std::max<std::int64_t>(file.exists() ? file.size() : 1, 1);
    const double duration = seconds <= 0.001 ? 0.001 : seconds;
    if (!video->hasFormatDescription()) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   absolute(input) + QStringLiteral(": the video track has no known format"));
    }

    std::optional<FourCC> audioFormat;
    if (const auto audio = asset.firstTrack(MediaType::audio); audio && audio->hasFormatDescription()) {
        if (const auto& description = audio->formatDescriptions.front().audioStreamDescription) {
            audioFormat = description->formatID;
        }
    }

    SourceInfo info;
    info.duration = duration;
    const QSizeF display = video->displaySize();
    // Only the extent matters here, so a negative width or height loses its sign.
    info.size = QSizeF(std::abs(display.width()), std::abs(display.height()));
    info.fps = video->nominalFrameRate > 0 ? video->nominalFrameRate : 0;
    // These names are upper case while ffprobe reports "h264" or "hevc", so code comparing codec
    // names has to accept both spellings. Other codecs leave the name unset.
    switch (video->codecType()) {
    case Codec::avc1: info.videoCodecName = QStringLiteral("H264"); break;
    case Codec::hvc1: info.videoCodecName = QStringLiteral("HEVC"); break;
    case Codec::av01: info.videoCodecName = QStringLiteral("AV1"); break;
    default: break;
    }
    if (audioFormat == Codec::aac) info.audioCodecName = QStringLiteral("AAC");
    // Taken from the whole file, so the video rate set from it also includes the sound's share.
    const std::int64_t estimate = roundToInt64(static_cast<double>(size) * 8.0 / duration);
    info.videoBitRate = estimate;
    info.totalBitRate = estimate;
    info.bitRate = estimate;
    info.fileSizeBytes = size;
    // A sound track whose format could not be read counts as no sound here, whereas ProbeFacts
    // counts any audio stream.
    info.hasAudio = audioFormat.has_value();
    return info;
}

SourceInfo inspect(const QString& input) {
    try {
        return sourceInfo(probe(input));
    } catch (const CancellationError&) {
        // Caught ahead of the general handler, which would otherwise swallow a cancellation and go
        // on to read the file.
        throw;
    } catch (...) {
        // ffprobe missing, failing or saying something unreadable: read the file ourselves.
    }
    // Runs outside the try block, so its errors reach the caller; the one from ffprobe is dropped
    // by then.
    return inspectWithoutTools(input);
}

}  // namespace kivo::VideoOptimizer
