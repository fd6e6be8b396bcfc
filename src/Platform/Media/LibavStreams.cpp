#include "Platform/Media/LibavStreams.h"

#include "Platform/Foundation/Numbers.h"

#include <algorithm>
#include <string_view>

namespace kivo::libav {

namespace {

int swsColorspace(const AVFrame* frame) {
    switch (frame->colorspace) {
        case AVCOL_SPC_BT709: return SWS_CS_ITU709;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
        case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
        case AVCOL_SPC_FCC: return SWS_CS_FCC;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
        default: break;
    }
    // Untagged: HD pictures are taken as BT.709, smaller ones as BT.601.
    return frame->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
}

bool isFullRange(const AVFrame* frame) {
    if (frame->color_range == AVCOL_RANGE_JPEG) return true;
    switch (frame->format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P: return true;
        default: return false;
    }
}

// The length a stream states itself (its duration, else its Matroska DURATION tag), in seconds
// from the presentation origin.
std::optional<double> statedEnd(AVFormatContext* format, int streamIndex) {
    if (streamIndex < 0 || streamIndex >= static_cast<int>(format->nb_streams)) return std::nullopt;
    const AVStream* stream = format->streams[streamIndex];
    const double origin = presentationOrigin(format);
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        const double start = stream->start_time != AV_NOPTS_VALUE ? seconds(stream->start_time, stream->time_base) : origin;
        return std::max(0.0, start + seconds(stream->duration, stream->time_base) - origin);
    }
    // A Matroska track carries no length of its own; its muxer writes one as a tag. The
    // segment's length counts every track, a subtitle whose last cue outlasts the picture too.
    const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "DURATION", nullptr, 0);
    const auto tagged = tag ? Numbers::parseClockTime(QString::fromUtf8(tag->value)) : std::nullopt;
    if (tagged && *tagged > 0) return std::max(0.0, *tagged - std::max(origin, 0.0));
    return std::nullopt;
}

// Subtitle, data or attachment tracks beside the picture and sound.
bool hasOtherTracks(const AVFormatContext* format) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVMediaType type = format->streams[i]->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) return true;
    }
    return false;
}

// An EBML element's ID (its length marker kept) or size (marker dropped; all ones: unknown).
struct ElementNumber {
    uint64_t value = 0;
    bool unknown = false;
};

std::optional<ElementNumber> readElementNumber(AVIOContext* io, bool id) {
    const int first = avio_r8(io);
    if (avio_feof(io)) return std::nullopt;
    int length = 1;
    while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
    if (length > 8 || (id && length > 4)) return std::nullopt;
    const int payloadMask = 0xFF >> length;
    ElementNumber number{static_cast<uint64_t>(id ? first : first & payloadMask), (first & payloadMask) == payloadMask};
    for (int i = 1; i < length; ++i) {
        const int byte = avio_r8(io);
        if (avio_feof(io)) return std::nullopt;
        number.value = (number.value << 8) | static_cast<uint64_t>(byte);
        number.unknown = number.unknown && byte == 0xFF;
    }
    number.unknown = number.unknown && !id;
    return number;
}

}  // namespace

std::optional<double> indexedDataEnd(AVFormatContext* format, int stream, double origin) {
    const std::optional<IndexedDataStop> stop = indexedDataStop(format, stream, origin);
    if (!stop || stop->last) return std::nullopt;
    return stop->at;
}

std::optional<IndexedDataStop> indexedDataStop(AVFormatContext* format, int stream, double origin) {
    if (stream < 0 || stream >= static_cast<int>(format->nb_streams) || !format->pb) return std::nullopt;
    const int64_t fileSize = avio_size(format->pb);
    if (fileSize <= 0) return std::nullopt;
    AVStream* st = format->streams[stream];
    const int count = avformat_index_get_entries_count(st);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(st, i);
        if (!entry || (entry->flags & AVINDEX_DISCARD_FRAME) || entry->pos < 0) continue;
        if (entry->pos + std::max(entry->size, 0) > fileSize) {
            IndexedDataStop stop;
            stop.at = std::max(0.0, seconds(entry->timestamp, st->time_base) - origin);
            const AVIndexEntry* next = i + 1 < count ? avformat_index_get_entry(st, i + 1) : nullptr;
            const double until = next ? seconds(next->timestamp, st->time_base) - origin : streamEnd(format, stream);
            stop.packetSeconds = std::max(0.0, until - stop.at);
            stop.last = !next;
            return stop;
        }
    }
    return std::nullopt;
}

InputFile openWatched(const QString& path, const std::shared_ptr<CancellationState>& cancellation) {
    InputFile file = InputFile::open(path);
    if (cancellation) file.watch(cancellation);
    return file;
}

CodecContextPtr openStreamDecoder(const AVStream* stream, int threads, const QString& noDecoderMessage) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw PlatformError(PlatformErrorCode::noDecoder, noDecoderMessage);
    return openCodecContext(codec, [&](AVCodecContext* context) {
        check(avcodec_parameters_to_context(context, stream->codecpar), "avcodec_parameters_to_context");
        context->pkt_timebase = stream->time_base;
        context->thread_count = threads;
    });
}

int firstStream(AVFormatContext* format, AVMediaType type) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if (stream->codecpar->codec_type != type) continue;
        if (type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        return static_cast<int>(i);
    }
    return -1;
}

double presentationOrigin(AVFormatContext* format) {
    if (format->start_time == AV_NOPTS_VALUE) return 0;
    const double start = static_cast<double>(format->start_time) / AV_TIME_BASE;
    // A movie's timeline starts at zero: streams that start later have a lead-in (an empty edit)
    // the movie shows, and its duration counts from zero.
    if (start > 0 && timelineStartsAtZero(format)) return 0;
    return start;
}

bool timelineStartsAtZero(const AVFormatContext* format) {
    return format->iformat && std::string_view(format->iformat->name).starts_with("mov");
}

double streamEnd(AVFormatContext* format, int streamIndex) {
    if (const auto end = statedEnd(format, streamIndex)) return *end;
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        return static_cast<double>(format->duration) / AV_TIME_BASE;
    }
    return 0;
}

double mediaEnd(AVFormatContext* format) {
    const double whole =
        format->duration != AV_NOPTS_VALUE && format->duration > 0 ? static_cast<double>(format->duration) / AV_TIME_BASE : 0;
    const int video = firstStream(format, AVMEDIA_TYPE_VIDEO);
    const int audio = firstStream(format, AVMEDIA_TYPE_AUDIO);
    if (!hasOtherTracks(format) || (video < 0 && audio < 0)) return whole;
    double end = 0;
    for (const int stream : {video, audio}) {
        if (stream >= 0) end = std::max(end, streamEnd(format, stream));
    }
    if (mediaEndUnstated(format) && whole > 0) {
        // No length of their own: where their packets end, read from the file's last seconds.
        const double origin = presentationOrigin(format);
        av_seek_frame(format, -1, static_cast<int64_t>((std::max(0.0, whole - 3.0) + origin) * AV_TIME_BASE),
                      AVSEEK_FLAG_BACKWARD);
        PacketPtr packet = makePacket();
        std::optional<double> reached;
        for (int read = 0; read < 100000 && av_read_frame(format, packet.get()) >= 0; ++read) {
            const int index = packet->stream_index;
            const int64_t start = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if ((index == video || index == audio) && start != AV_NOPTS_VALUE) {
                const double packetEnd =
                    seconds(start + std::max<int64_t>(packet->duration, 0), format->streams[index]->time_base) - origin;
                reached = std::max(reached.value_or(packetEnd), packetEnd);
            }
            av_packet_unref(packet.get());
        }
        if (!reached) return whole;
        end = *reached;
    }
    return end > 0 && (whole <= 0 || end < whole) ? end : whole;
}

bool mediaEndUnstated(AVFormatContext* format) {
    if (!hasOtherTracks(format)) return false;
    for (const int stream : {firstStream(format, AVMEDIA_TYPE_VIDEO), firstStream(format, AVMEDIA_TYPE_AUDIO)}) {
        if (stream >= 0 && !statedEnd(format, stream)) return true;
    }
    return false;
}

std::optional<bool> containerCutShort(AVFormatContext* format) {
    if (!format->iformat || !std::string_view(format->iformat->name).starts_with("matroska") || !format->pb) {
        return std::nullopt;
    }
    AVIOContext* io = format->pb;
    const int64_t fileSize = avio_size(io);
    const int64_t kept = avio_tell(io);
    if (fileSize <= 0 || kept < 0 || avio_seek(io, 0, SEEK_SET) < 0) return std::nullopt;
    // The file's top-level elements: the EBML header, then the segment that holds everything else
    // (a Void element may come between).
    constexpr uint64_t kSegmentId = 0x18538067;
    std::optional<bool> cut;
    for (int element = 0; element < 8; ++element) {
        const auto id = readElementNumber(io, true);
        const auto size = readElementNumber(io, false);
        if (!id || !size) break;
        const int64_t dataStart = avio_tell(io);
        if (id->value == kSegmentId) {
            if (!size->unknown) cut = size->value > static_cast<uint64_t>(std::max<int64_t>(fileSize - dataStart, 0));
            break;
        }
        if (size->unknown || size->value > static_cast<uint64_t>(fileSize) ||
            avio_seek(io, dataStart + static_cast<int64_t>(size->value), SEEK_SET) < 0) {
            break;
        }
    }
    avio_seek(io, kept, SEEK_SET);
    return cut;
}

namespace {

// A stream the demuxer cannot seek by its own times (an AVI's sound placed by its byte position,
// whose index holds no times) is sought through another stream of the file: the demuxer places
// every stream where that one lands. The first stream that seeks; `failed` when none does.
int seekThroughOtherStreams(AVFormatContext* format, int streamIndex, int64_t target, int failed) {
    if (streamIndex < 0 || streamIndex >= static_cast<int>(format->nb_streams)) return failed;
    const AVRational base = format->streams[streamIndex]->time_base;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) == streamIndex) continue;
        const int64_t there = av_rescale_q(target, base, format->streams[i]->time_base);
        if (av_seek_frame(format, static_cast<int>(i), there, AVSEEK_FLAG_BACKWARD) >= 0) return 0;
    }
    return failed;
}

}  // namespace

int seekToKeyFrame(AVFormatContext* format, int streamIndex, int64_t target) {
    const int sought = av_seek_frame(format, streamIndex, target, AVSEEK_FLAG_BACKWARD);
    if (sought < 0) return seekThroughOtherStreams(format, streamIndex, target, sought);
    if (streamIndex < 0 || streamIndex >= static_cast<int>(format->nb_streams)) return sought;
    const AVStream* stream = format->streams[streamIndex];
    // Only a container without an index lands on any packet; every sound packet is a key frame.
    if (!format->iformat || !(format->iformat->flags & AVFMT_TS_DISCONT) || (format->iformat->flags & AVFMT_NO_BYTE_SEEK) ||
        stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        return sought;
    }
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    const int64_t second = std::max<int64_t>(1, av_rescale_q(1, AVRational{1, 1}, stream->time_base));
    // The file's first byte: the search goes by decoding times, which start before the first
    // picture's presentation time, and would land after a key frame at the very start.
    const auto fromFirstByte = [&] { return av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) >= 0; };
    PacketPtr packet = makePacket();
    for (int64_t lead = second; ; lead *= 2) {
        const bool wholeFile = target - lead <= start;
        if (wholeFile ? !fromFirstByte() : av_seek_frame(format, streamIndex, target - lead, AVSEEK_FLAG_BACKWARD) < 0) {
            if (wholeFile || !fromFirstByte()) break;
        }
        // The last key frame at or before the target among the packets up to it.
        std::optional<int64_t> keyPosition;
        for (;;) {
            if (av_read_frame(format, packet.get()) < 0) break;
            const bool ours = packet->stream_index == streamIndex;
            const int64_t order = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            const int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            const bool key = ours && (packet->flags & AV_PKT_FLAG_KEY) && shown != AV_NOPTS_VALUE && shown <= target;
            if (key && packet->pos >= 0) keyPosition = packet->pos;
            const bool past = ours && order != AV_NOPTS_VALUE && order > target;
            av_packet_unref(packet.get());
            if (past) break;
        }
        if (keyPosition && av_seek_frame(format, -1, *keyPosition, AVSEEK_FLAG_BYTE) >= 0) return 0;
        if (wholeFile) break;
    }
    // No key frame before the target: from the file's start, whose first pictures a decoder skips.
    return fromFirstByte() ? 0 : av_seek_frame(format, streamIndex, target, AVSEEK_FLAG_BACKWARD);
}

Frame scaledToBGRA(SwsPtr& scaler, const AVFrame* frame, int width, int height, int flags) {
    scaler.reset(sws_getCachedContext(scaler.release(), frame->width, frame->height,
                                      static_cast<AVPixelFormat>(frame->format), width, height, AV_PIX_FMT_BGRA, flags,
                                      nullptr, nullptr, nullptr));
    if (!scaler) {
        throw PlatformError(PlatformErrorCode::pictureConversion, QStringLiteral("The decoded picture format cannot be converted."));
    }
    const int* coefficients = sws_getCoefficients(swsColorspace(frame));
    sws_setColorspaceDetails(scaler.get(), coefficients, isFullRange(frame) ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);

    Frame scaled(width, height);
    uint8_t* destination[4] = {scaled.data(), nullptr, nullptr, nullptr};
    const int destinationStride[4] = {scaled.stride(), 0, 0, 0};
    sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, destination, destinationStride);
    return scaled;
}

}  // namespace kivo::libav
