#include "Platform/Media/LibavStreams.h"

#include <string_view>
#include <algorithm>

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

}  // namespace

std::optional<double> indexedDataEnd(AVFormatContext* format, int stream, double origin) {
    if (stream < 0 || stream >= static_cast<int>(format->nb_streams) || !format->pb) return std::nullopt;
    const int64_t fileSize = avio_size(format->pb);
    if (fileSize <= 0) return std::nullopt;
    AVStream* st = format->streams[stream];
    const int count = avformat_index_get_entries_count(st);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(st, i);
        if (!entry || (entry->flags & AVINDEX_DISCARD_FRAME) || entry->pos < 0) continue;
        if (entry->pos + std::max(entry->size, 0) > fileSize) {
            return std::max(0.0, seconds(entry->timestamp, st->time_base) - origin);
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
    const double origin = presentationOrigin(format);
    if (streamIndex >= 0 && streamIndex < static_cast<int>(format->nb_streams)) {
        const AVStream* stream = format->streams[streamIndex];
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
            const double start =
                stream->start_time != AV_NOPTS_VALUE ? seconds(stream->start_time, stream->time_base) : origin;
            return std::max(0.0, start + seconds(stream->duration, stream->time_base) - origin);
        }
    }
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        return static_cast<double>(format->duration) / AV_TIME_BASE;
    }
    return 0;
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
