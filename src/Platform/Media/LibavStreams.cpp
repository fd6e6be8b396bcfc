#include "Platform/Media/LibavStreams.h"

#include <algorithm>

namespace kivo::libav {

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
    return static_cast<double>(format->start_time) / AV_TIME_BASE;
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

}  // namespace kivo::libav
