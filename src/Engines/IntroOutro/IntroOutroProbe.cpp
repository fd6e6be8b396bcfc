/*
 * Locates ffmpeg and ffprobe, runs ffprobe on a source and boils its streams down to the flat
 * facts that the route choice and the command lines work from. The calls chain: toolPaths gives
 * the ffprobe path to probe, whose decoded result goes to makeSourceInfo together with the same
 * input path. The first two report failure by throwing; makeSourceInfo fills gaps with defaults
 * instead, so its duration and file size are always above zero. No state is kept between calls.
 */
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"

#include "Engines/Shared/SourceCompleteness.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Numbers.h"

#include <QFileInfo>

#include <cmath>

namespace kivo::IntroOutroOverlayEngine::detail {

namespace {

// The file's picture for "video" (pictureStream), the first stream of the type for any other.
const ProbeStream* firstStream(const ProbeResult& result, const QString& type) {
    if (type == QLatin1String("video")) return pictureStream(result);
    for (const auto& stream : result.streams) {
        // The pointer leads into `result` and is good only while that object lives with its stream
        // list unchanged.
        if (stream.codecType == type) return &stream;
    }
    return nullptr;
}

std::optional<std::int64_t> integerOf(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    return Numbers::parseInt(*text);
}

}  // namespace

ToolPaths toolPaths() {
    const auto ffmpeg = ToolLookup::ffmpeg();
    // ffmpeg is looked up first, so with both tools missing the cause names ffmpeg alone.
    if (!ffmpeg) throw withCause(IntroOutroError::missingTools(), QStringLiteral("ffmpeg was not found"));
    const auto ffprobe = ToolLookup::ffprobe();
    if (!ffprobe) throw withCause(IntroOutroError::missingTools(), QStringLiteral("ffprobe was not found"));
    return ToolPaths{*ffmpeg, *ffprobe};
}

ProbeResult probe(const QString& input, const QString& ffprobePath) {
    const auto output = runProbe(ffprobePath, input);
    if (!output.status.success()) {
        // The window says that the file cannot be read, in ffprobe's words without its path
        // ("“clip.mp4” cannot be read: Invalid data found when processing input."); the log keeps
        // ffprobe's whole text with the path.
        QString sentence = probeFailureReason(input, output);
        // Without this second wording, a failure ffprobe gave no usable complaint for would show
        // the user an empty message.
        if (sentence.isEmpty()) sentence = unreadableReason(input, {});
        IntroOutroError error(1006, sentence);
        error.setCause(input + QStringLiteral(": ") + output.failureCause(QStringLiteral("ffprobe")));
        error.setReason(sentence);
        throw error;
    }
    return ProbeResult::decode(output.standardOutput);
}

std::optional<double> parseFrameRate(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    const QStringList pieces = text->split(u'/', Qt::SkipEmptyParts);
    if (pieces.size() == 2) {
        const auto numerator = Numbers::parseDouble(pieces[0]);
        const auto denominator = Numbers::parseDouble(pieces[1]);
        // "30000/1001" gives 29.97 here. "0/0" fails the zero test and drops to the whole-text
        // parse below, which also handles plain "25".
        if (numerator && denominator && *denominator != 0) return *numerator / *denominator;
    }
    return Numbers::parseDouble(*text);
}

IntroOutroSourceInfo makeSourceInfo(const ProbeResult& result, const QString& input) {
    const ProbeStream* video = firstStream(result, QStringLiteral("video"));
    const ProbeStream* audio = firstStream(result, QStringLiteral("audio"));
    const std::optional<ProbeFormat>& format = result.format;

    IntroOutroSourceInfo info;
    info.picture = pictureStreamOf(result);
    const auto duration = SourceCompleteness::probedMediaDuration(input, result, ProbeSummary::mediaDuration(result));
    // An unknown or tiny length becomes 0.001 s, which keeps the bit rate division further down
    // away from zero.
    info.duration = duration && *duration > 0.001 ? *duration : 0.001;
    if (video) {
        info.size = QSizeF(static_cast<double>(video->width.value_or(0)), static_cast<double>(video->height.value_or(0)));
        const auto fps = parseFrameRate(video->avgFrameRate);
        // 0 stands for an unknown rate; validateSegmentOutput skips its rate check when the source
        // has it.
        info.fps = fps && *fps > 0 ? *fps : 0;
        info.pixelAspect = ProbeSummary::pixelShapeOf(video);
        info.videoCodecName = video->codecName;
        info.pixelFormat = video->pixFmt;
        info.colour = readVideoColour(input);
        // The "rotate" tag where a file still has one; otherwise the display matrix, which is
        // where current files keep their rotation.
        info.rotation = ProbeSummary::rotationFrom(video);
    } else {
        info.size = QSizeF(0, 0);
    }
    if (audio) info.audioCodecName = audio->codecName;
    info.hasAudio = audio != nullptr;
    for (const ProbeStream& stream : result.streams) {
        if (stream.codecType != QStringLiteral("audio")) continue;
        // The count so far is this track's zero-based place among the sound tracks, so the
        // increment must stay last in the loop. With tracks plain, default, default the result is
        // 1: the first marked one wins.
        if (info.defaultAudioTrack < 0 && stream.isDefault.value_or(false)) info.defaultAudioTrack = info.audioTracks;
        const QString codec = stream.codecName.value_or(QString()).toLower();
        // Keeps the first codec that is not AAC. A track without a codec name is recorded as "-",
        // so it still counts as non-AAC.
        if (!info.nonAacAudioCodecName && codec != QLatin1String("aac")) {
            info.nonAacAudioCodecName = codec.isEmpty() ? QStringLiteral("-") : codec;
        }
        ++info.audioTracks;
    }

    const auto size = format ? integerOf(format->size) : std::nullopt;
    info.fileSizeBytes = size && *size >= 1 ? *size : 1;
    // The picture stream's own rate is preferred, then the container's, which covers the sound
    // too.
    if (const auto rate = video ? integerOf(video->bitRate) : std::nullopt) {
        info.bitRate = *rate;
    } else if (const auto formatRate = format ? integerOf(format->bitRate) : std::nullopt) {
        info.bitRate = *formatRate;
    } else {
        // Last resort, the average over the file: 10,000,000 bytes in 40 s gives 2,000,000 bits
        // per second. Both inputs must be set before this point.
        info.bitRate = static_cast<std::int64_t>(std::round(static_cast<double>(info.fileSizeBytes) * 8.0 / info.duration));
    }
    info.extensionLowercased = QFileInfo(input).suffix().toLower();
    return info;
}

}  // namespace kivo::IntroOutroOverlayEngine::detail
