// Source inspection: ffprobe's report first, the in-process reader when ffprobe is missing or
// fails.

#include "Engines/Optimize/VideoOptimizerInternal.h"
#include "Engines/Shared/EngineError.h"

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

const ProbeStream* firstStream(const ProbeResult& result, QStringView type) {
    for (const ProbeStream& stream : result.streams) {
        if (stream.codecType && *stream.codecType == type) return &stream;
    }
    return nullptr;
}

std::optional<std::int64_t> integerOf(const std::optional<QString>& text) {
    return text ? Numbers::parseInt(*text) : std::nullopt;
}

std::optional<double> numberOf(const std::optional<QString>& text) {
    return text ? Numbers::parseDouble(*text) : std::nullopt;
}

// The "rotate" tag as a whole number; without one, the display matrix's counter-clockwise angle
// turned into the clockwise degrees the tag would carry (this ffprobe reports it only there).
std::optional<int> rotationOf(const ProbeStream& video) {
    if (video.tags) {
        if (const auto rotate = video.tags->constFind(QStringLiteral("rotate")); rotate != video.tags->cend()) {
            const auto value = Numbers::parseInt(*rotate);
            if (value && *value >= INT32_MIN && *value <= INT32_MAX) return static_cast<int>(*value);
            return std::nullopt;
        }
    }
    if (video.displayMatrixRotation) {
        int clockwise = static_cast<int>(std::lround(std::fmod(-*video.displayMatrixRotation, 360.0)));
        if (clockwise < 0) clockwise += 360;
        return clockwise % 360;
    }
    return std::nullopt;
}

QString absolute(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

[[noreturn]] void cutShort(const QString& input, double reached, double promised) {
    throw EngineError(EngineErrorCode::unreadableSource,
                      QStringLiteral("\u201c%1\u201d is cut short: its data ends at %2 s of %3 s.")
                          .arg(QFileInfo(input).fileName(), Numbers::fixed(std::max(reached, 0.0), 1),
                               Numbers::fixed(promised, 1)),
                      absolute(input));
}

double secondsOf(std::int64_t ts, AVRational timeBase) { return static_cast<double>(ts) * av_q2d(timeBase); }

// The movie's length as its header gives it, seconds from its start; none when unknown.
std::optional<double> promisedSeconds(const AVFormatContext* file) {
    if (file->duration == AV_NOPTS_VALUE || file->duration <= 0) return std::nullopt;
    return static_cast<double>(file->duration) / AV_TIME_BASE;
}

double fileStartSeconds(const AVFormatContext* file) {
    return file->start_time == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(file->start_time) / AV_TIME_BASE;
}

// A file whose header indexes every packet (MP4, MOV): the first packet the index places past
// the file's end, by the time it is decoded at; none when every packet is within the file.
std::optional<double> firstIndexedPastEnd(const AVFormatContext* file, std::int64_t fileSize) {
    std::optional<double> first;
    for (unsigned i = 0; i < file->nb_streams; ++i) {
        const AVStream* stream = file->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
        const int count = avformat_index_get_entries_count(stream);
        for (int n = 0; n < count; ++n) {
            const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(stream), n);
            if (!entry || entry->pos + entry->size <= fileSize) continue;
            const double at = entry->timestamp == AV_NOPTS_VALUE ? 0.0 : secondsOf(entry->timestamp, stream->time_base);
            first = first ? std::min(*first, at) : at;
            break;
        }
    }
    return first;
}

// Where the data of a file without a whole index ends: the latest end of a video or audio packet
// (seconds on the file's clock), reading every packet without decoding; none without packets.
std::optional<double> dataEndSeconds(libav::InputFile& file) {
    const libav::PacketPtr packet = libav::makePacket();
    std::optional<double> end;
    for (int read = 0;; ++read) {
        if (read % 256 == 0) Task::checkCancellation();
        if (av_read_frame(file.get(), packet.get()) < 0) break;
        const AVStream* stream = file->streams[packet->stream_index];
        const AVMediaType type = stream->codecpar->codec_type;
        const std::int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && shown != AV_NOPTS_VALUE) {
            const double at = secondsOf(shown + std::max<std::int64_t>(packet->duration, 0), stream->time_base);
            end = end ? std::max(*end, at) : at;
        }
        av_packet_unref(packet.get());
    }
    Task::checkCancellation();
    return end;
}

}  // namespace

void checkSourceIsWhole(const QString& input) {
    libav::InputFile file = libav::InputFile::open(absolute(input));
    if (av_find_best_stream(file.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) < 0) return;  // inspect tells
    const std::optional<double> promised = promisedSeconds(file.get());
    const std::int64_t size = file->pb ? avio_size(file->pb) : -1;
    const bool indexed = file->iformat && std::string_view(file->iformat->name).starts_with("mov");
    if (indexed && size > 0) {
        // The header lists where every packet is: one past the end is data that is not there.
        if (const auto missing = firstIndexedPastEnd(file.get(), size)) {
            cutShort(input, *missing - fileStartSeconds(file.get()), promised.value_or(*missing));
        }
        return;
    }
    // A length guessed from the bit rate promises nothing.
    if (!promised || file->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return;
    const std::optional<double> end = dataEndSeconds(file);
    const double reached = end ? *end - fileStartSeconds(file.get()) : 0.0;
    // Some stream of a whole file reaches the length its header gives (within a second or 2 %).
    if (reached < *promised - std::max(1.0, 0.02 * *promised)) cutShort(input, reached, *promised);
}

std::optional<double> parseFrameRate(QStringView text) {
    const QList<QStringView> pieces = text.split(u'/', Qt::SkipEmptyParts);
    const auto numerator = Numbers::parseDouble(pieces.isEmpty() ? QStringView() : pieces[0]);
    if (!numerator || !(*numerator > 0)) return std::nullopt;
    if (pieces.size() == 1) return numerator;
    const auto denominator = Numbers::parseDouble(pieces[1]);
    if (!denominator || !(*denominator > 0)) return std::nullopt;
    return *numerator / *denominator;
}

ProbeFacts::ProbeFacts(const ProbeResult& result) {
    if (result.format) {
        duration = numberOf(result.format->duration);
        totalBitRate = integerOf(result.format->bitRate);
        formatBitRate = totalBitRate;
        fileSizeBytes = integerOf(result.format->size).value_or(1);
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
    return ProbeFacts(ProbeResult::decode(output.standardOutput));
}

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

SourceInfo inspectWithoutTools(const QString& input) {
    const MediaAsset asset(absolute(input));
    const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
    if (!video) {
        throw VideoProcessingError(VideoProcessingErrorCode::missingInput,
                                   absolute(input) + QStringLiteral(": no video track"));
    }
    const double seconds = asset.duration().seconds();
    // An indefinite duration gives no usable bit rate: such a file is not one to optimize.
    if (!std::isfinite(seconds)) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   absolute(input) + QStringLiteral(": no known length"));
    }
    const QFileInfo file(absolute(input));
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
    info.size = QSizeF(std::abs(display.width()), std::abs(display.height()));
    info.fps = video->nominalFrameRate > 0 ? video->nominalFrameRate : 0;
    switch (video->codecType()) {
    case Codec::avc1: info.videoCodecName = QStringLiteral("H264"); break;
    case Codec::hvc1: info.videoCodecName = QStringLiteral("HEVC"); break;
    case Codec::av01: info.videoCodecName = QStringLiteral("AV1"); break;
    default: break;
    }
    if (audioFormat == Codec::aac) info.audioCodecName = QStringLiteral("AAC");
    const std::int64_t estimate = roundToInt64(static_cast<double>(size) * 8.0 / duration);
    info.videoBitRate = estimate;
    info.totalBitRate = estimate;
    info.bitRate = estimate;
    info.fileSizeBytes = size;
    info.hasAudio = audioFormat.has_value();
    return info;
}

SourceInfo inspect(const QString& input) {
    try {
        return sourceInfo(probe(input));
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // ffprobe missing, failing or saying something unreadable: read the file ourselves.
    }
    return inspectWithoutTools(input);
}

}  // namespace kivo::VideoOptimizer
