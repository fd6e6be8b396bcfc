/*
 * Finds the first point in a kept stretch where decoded sound changes its channel layout or sample
 * rate. openSound() opens the file and leaves the stream index at -1 unless the sound can change
 * mid-stream, which ends both public functions early. find() then seeks to a little before the
 * stretch, feeds the sound packets to one decoder and compares the frames inside the stretch with
 * the first one there. The decoder is drained after each sound packet and once more after the null
 * packet that ends its input.
 */
#include "Engines/Shared/SourceSoundLayout.h"

#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/LibavStreams.h"
#include "Platform/Media/SoundLayout.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace kivo::SourceSoundLayout {

namespace {

// A decoder that starts mid-stream is given this much before the kept stretch.
constexpr double kWarmUpSeconds = 1.0;

// The container is asked first, so AAC in a transport stream counts as changeable even when the
// stream has extradata. Elsewhere, for the codecs listed at the end, extradata means the layout is
// fixed.
bool inFrames(const AVFormatContext* format, const AVStream* stream) {
    const AVCodecParameters* par = stream->codecpar;
    const char* container = format->iformat ? format->iformat->name : "";
    // MPEG transport and program streams give no configuration of their own.
    if (std::strcmp(container, "mpegts") == 0 || std::strcmp(container, "mpeg") == 0) return true;
    if (par->codec_id == AV_CODEC_ID_AAC_LATM) return true;
    // A configuration record (an MP4's or Matroska's AAC, Opus, FLAC, ALAC ...) is given once.
    return par->extradata_size == 0 && par->codec_id != AV_CODEC_ID_NONE &&
           (par->codec_id == AV_CODEC_ID_AAC || par->codec_id == AV_CODEC_ID_MP1 || par->codec_id == AV_CODEC_ID_MP2 ||
            par->codec_id == AV_CODEC_ID_MP3 || par->codec_id == AV_CODEC_ID_AC3 || par->codec_id == AV_CODEC_ID_EAC3 ||
            par->codec_id == AV_CODEC_ID_DTS);
}

// Owns its channel layout, which may hold an allocated channel map. Copying is deleted because two
// copies would free the same map.
struct Layout {
    AVChannelLayout channels{};
    int rate = 0;
    Layout() = default;
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    ~Layout() { av_channel_layout_uninit(&channels); }

    void take(const AVFrame& frame) {
        av_channel_layout_uninit(&channels);
        channels = SoundLayout::named(frame.ch_layout);
        rate = frame.sample_rate;
    }
    // A frame of unspecified order tells only its channel count, so an equal count and rate pass
    // as the same layout; otherwise such a frame would be reported as a change.
    bool sameAs(const AVFrame& frame) const {
        if (frame.sample_rate != rate || frame.ch_layout.nb_channels != channels.nb_channels) return false;
        if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) return true;
        return av_channel_layout_compare(&frame.ch_layout, &channels) == 0;
    }
    QString text() const {
        char name[64] = {};
        if (av_channel_layout_describe(&channels, name, sizeof name) < 0) {
            std::snprintf(name, sizeof name, "%d channels", channels.nb_channels);
        }
        return QStringLiteral("%1 %2 Hz").arg(QString::fromUtf8(name)).arg(rate);
    }
};

struct Opened {
    std::optional<libav::InputFile> file;
    int stream = -1;
};

// An index of -1 stands for a file that did not open, no sound, or a layout that cannot change;
// callers must test it before they use `file`.
Opened openSound(const QString& source) {
    Opened opened;
    try {
        opened.file.emplace(libav::InputFile::open(source));
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return opened;  // the routes' own probe says what is wrong with the file
    }
    AVFormatContext* format = opened.file->get();
    opened.stream = libav::firstStream(format, AVMEDIA_TYPE_AUDIO);
    if (opened.stream >= 0 && !inFrames(format, format->streams[opened.stream])) opened.stream = -1;
    return opened;
}

}  // namespace

QString Change::describe() const {
    return QStringLiteral("%1 %2, then %3 from %4 s").arg(codec, before, after, Numbers::fixed(at, 1));
}

bool carriedInFrames(const QString& source) { return openSound(source).stream >= 0; }

std::optional<Change> find(const QString& source, double from, std::optional<double> to) {
    Opened opened = openSound(source);
    if (opened.stream < 0) return std::nullopt;
    libav::InputFile& file = *opened.file;
    AVFormatContext* format = file.get();
    const AVStream* stream = format->streams[opened.stream];
    libav::CodecContextPtr decoder;
    try {
        decoder = libav::openStreamDecoder(stream, 1, QString());
    } catch (const std::exception&) {
        return std::nullopt;  // no decoder: the routes say so
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != opened.stream) format->streams[i]->discard = AVDISCARD_ALL;
    }
    const double origin = libav::presentationOrigin(format);
    if (from > 0) {
        // Stream -1 makes the seek take AV_TIME_BASE units: from 10 with an origin of 1.4 seeks to
        // 10.4 s, or 10400000. A `from` of 0.5 is held at the origin instead of going before it.
        const double seekTo = std::max(0.0, from - kWarmUpSeconds) + origin;
        av_seek_frame(format, -1, static_cast<std::int64_t>(seekTo * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
    }

    Layout first;
    bool seen = false;
    // Starting at `from` lets a frame without a timestamp count as inside the stretch even when no
    // stamped frame came before it.
    double lastTime = from;
    const libav::PacketPtr packet = libav::makePacket();
    const libav::FramePtr frame = libav::makeFrame();
    // The frames the decoder has ready: the change, if one of them brings it.
    auto drain = [&]() -> std::optional<Change> {
        for (;;) {
            const int result = avcodec_receive_frame(decoder.get(), frame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return std::nullopt;
            if (result < 0) continue;  // damage is another check's concern
            std::int64_t stamp = frame->best_effort_timestamp;
            if (stamp == AV_NOPTS_VALUE) stamp = frame->pts;
            const double time = stamp == AV_NOPTS_VALUE ? lastTime : libav::seconds(stamp, stream->time_base) - origin;
            lastTime = time;
            // The millisecond of slack keeps a first frame whose time is rounded just below
            // `from`: 1.9995 still counts for 2.0. A frame exactly at `to` is outside.
            const bool inside = time + 1e-3 >= from && (!to || time < *to);
            if (inside && frame->sample_rate > 0 && frame->ch_layout.nb_channels > 0) {
                // The reference is the first frame inside the stretch, so a change during the
                // warm-up is not reported.
                if (!seen) {
                    first.take(*frame);
                    seen = true;
                } else if (!first.sameAs(*frame)) {
                    Layout next;
                    next.take(*frame);
                    Change change{opened.stream, time, QString::fromUtf8(avcodec_get_name(stream->codecpar->codec_id)),
                                  first.text(), next.text()};
                    av_frame_unref(frame.get());
                    return change;
                }
            }
            av_frame_unref(frame.get());
        }
    };
    for (;;) {
        if (file.isCancelled() || Task::isCancelled()) throw CancellationError();
        const int read = av_read_frame(format, packet.get());
        if (read < 0) break;  // the end of the data, or data that cannot be read on
        if (packet->stream_index == opened.stream) {
            const std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            // A packet with neither timestamp cannot end the reading; it is decoded, and its
            // frames are judged by their own times.
            const bool past = to && stamp != AV_NOPTS_VALUE && libav::seconds(stamp, stream->time_base) - origin >= *to;
            if (past) {
                av_packet_unref(packet.get());
                break;
            }
            // The drain that follows takes out every ready frame, so the decoder has room for the
            // next packet.
            avcodec_send_packet(decoder.get(), packet.get());  // a damaged packet is passed over
            av_packet_unref(packet.get());
            if (auto change = drain()) return change;
        } else {
            av_packet_unref(packet.get());
        }
    }
    // The null packet makes the decoder give up the frames it still holds back, so a change in the
    // last of them is found too. This also runs after stopping at `to`, where drain() still leaves
    // out frames beyond it.
    avcodec_send_packet(decoder.get(), nullptr);
    return drain();
}

}  // namespace kivo::SourceSoundLayout
