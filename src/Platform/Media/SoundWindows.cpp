#include "Platform/Media/SoundWindows.h"

#include "Platform/Foundation/Task.h"
#include "Platform/Media/LibavStreams.h"
#include "Platform/Media/SoundConverter.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

namespace kivo::libav {

namespace {

// A decoder that starts mid-stream is given this much of the stream before a stretch.
constexpr double kWarmUpSeconds = 1.0;

// The stretch of sound after a window's end that is still read: a frame's samples play after its
// packet's time, and packets of one stream may be stored a little out of time order.
constexpr double kReadPastSeconds = 0.5;

// The timing and mixing ffmpeg's command line gives "-af aresample=async=1:first_pts=0 -ac 1 -ar
// rate -t seconds" after an accurate "-ss": samples before the window's start cut ("atrim"), the
// first sample placed at its time with silence before it and later ones following on unless
// their times jump by more than 0.1 s (aresample), then the rate ("aformat") and the length
// ("atrim"). It is fed mono samples at the track's own rate.
class WindowFilter {
public:
    WindowFilter(int inRate, int outRate, double seconds) {
        graph_.reset(avfilter_graph_alloc());
        if (!graph_) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avfilter_graph_alloc"));
        graph_->nb_threads = 1;
        const std::string source = "time_base=1/" + std::to_string(inRate) + ":sample_rate=" + std::to_string(inRate) +
                                   ":sample_fmt=flt:channel_layout=mono";
        check(avfilter_graph_create_filter(&source_, avfilter_get_by_name("abuffer"), "in", source.c_str(), nullptr,
                                           graph_.get()),
              "sound window filter");
        check(avfilter_graph_create_filter(&sink_, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                           graph_.get()),
              "sound window filter");
        const std::string chain = "atrim=starti=0,aresample=async=1:first_pts=0,aformat=sample_fmts=flt:sample_rates=" +
                                  std::to_string(outRate) + ":channel_layouts=mono,atrim=end_sample=" +
                                  std::to_string(std::llround(seconds * outRate));
        linkFilterChain(graph_.get(), source_, sink_, chain, "sound window filter");
    }

    // `frame` (mono float at the input rate, its pts in 1/input rate from the window's start);
    // null ends the stream.
    void push(AVFrame* frame) {
        check(av_buffersrc_add_frame_flags(source_, frame, AV_BUFFERSRC_FLAG_KEEP_REF), "sound window filter");
        drain();
    }

    std::vector<float>& samples() { return samples_; }

private:
    void drain() {
        const FramePtr out = makeFrame();
        for (;;) {
            const int got = av_buffersink_get_frame(sink_, out.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            check(got, "sound window filter");
            const auto* data = reinterpret_cast<const float*>(out->extended_data[0]);
            samples_.insert(samples_.end(), data, data + out->nb_samples);
            av_frame_unref(out.get());
        }
    }

    FilterGraphPtr graph_;
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    std::vector<float> samples_;
};

AVChannelLayout monoLayout() {
    AVChannelLayout mono{};
    av_channel_layout_default(&mono, 1);
    return mono;
}

}  // namespace

struct SoundWindows::Impl {
    QString path;
    InputFile file;
    std::vector<int> tracks;  // the sound streams, in file order
    std::map<int, CodecContextPtr> decoders;
    bool fresh = true;  // nothing read since the file was opened

    explicit Impl(const QString& p) : path(p), file(InputFile::open(p)) {
        for (unsigned i = 0; i < file->nb_streams; ++i) {
            if (file->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) tracks.push_back(static_cast<int>(i));
        }
    }

    // Where the file's times start, as ffmpeg's "-ss" counts from it (seconds).
    double origin() const { return file->start_time != AV_NOPTS_VALUE ? double(file->start_time) / AV_TIME_BASE : 0.0; }

    // Only `stream` is read from now on, from `from` seconds (file times) on: a second early,
    // so that the decoder starts warm. Within the file's first second the file is read from its
    // very start, as a file just opened is (a seek to its start would pass over packets stored
    // before it, an AAC track's priming, and start the decoder cold at the first sample); a
    // failed seek does the same.
    void position(int stream, double from) {
        readOnlyStream(file.get(), stream);
        const AVStream* s = file->streams[stream];
        const double at = origin() + from - kWarmUpSeconds;
        const bool fromStart = at <= origin();
        if ((fromStart && !fresh) ||
            (!fromStart && seekToKeyFrame(file.get(), stream,
                                          av_rescale_q(std::llround(at * AV_TIME_BASE), AV_TIME_BASE_Q, s->time_base)) < 0)) {
            file = InputFile::open(path);
            readOnlyStream(file.get(), stream);
        }
        fresh = false;
    }

    // The stream's decoder, opened once and emptied for each stretch; null without a decoder.
    AVCodecContext* decoder(int stream) {
        auto found = decoders.find(stream);
        if (found == decoders.end()) {
            CodecContextPtr opened;
            try {
                opened = openStreamDecoder(file->streams[stream], 1, QString());
            } catch (const PlatformError&) {
                // no decoder here
            }
            found = decoders.emplace(stream, std::move(opened)).first;
        } else if (found->second) {
            avcodec_flush_buffers(found->second.get());
        }
        return found->second.get();
    }

    // Reads the packets of `stream` until `keep` says stop (false) or the stream ends; each
    // packet goes to `take`, null at the end.
    template <typename Take>
    void readPackets(int stream, Take&& take) {
        const PacketPtr packet = makePacket();
        for (;;) {
            if (file.isCancelled() || Task::isCancelled()) throw CancellationError();
            const int result = av_read_frame(file.get(), packet.get());
            if (result < 0) {
                if (file.isCancelled()) file.check(result, "Cannot read the media file's packets", path);
                break;
            }
            const bool more = packet->stream_index != stream || take(packet.get());
            av_packet_unref(packet.get());
            if (!more) return;
        }
        take(nullptr);
    }
};

SoundWindows::SoundWindows(const QString& path) : impl_(std::make_unique<Impl>(path)) {}

SoundWindows::~SoundWindows() = default;

std::size_t SoundWindows::trackCount() const { return impl_->tracks.size(); }

std::optional<std::vector<float>> SoundWindows::read(std::size_t track, double from, double seconds, int rate) {
    if (track >= impl_->tracks.size() || rate <= 0 || !(seconds > 0)) return std::nullopt;
    const int index = impl_->tracks[track];
    AVCodecContext* decoder = impl_->decoder(index);
    if (!decoder) return std::nullopt;
    impl_->position(index, std::max(from, 0.0));
    const AVStream* stream = impl_->file->streams[index];  // after position(), which may open the file anew
    // Frame times count from the window's start (ffmpeg's input offset after "-ss").
    const double start = impl_->origin() + std::max(from, 0.0);
    const int64_t offset = av_rescale_q(std::llround(start * AV_TIME_BASE), AV_TIME_BASE_Q, stream->time_base);
    const double end = start + seconds;

    std::optional<SoundConverter> converter;  // every frame to mono at the first frame's rate
    std::optional<WindowFilter> filter;
    int64_t lastIn = AV_NOPTS_VALUE;  // av_rescale_delta's state, as ffmpeg keeps it
    int64_t nextPts = AV_NOPTS_VALUE;
    bool past = false;
    const FramePtr frame = makeFrame();
    const auto place = [&](AVFrame* decoded) {
        if (!converter) {
            if (decoded->sample_rate <= 0) return;
            const AVChannelLayout mono = monoLayout();
            converter.emplace(mono, AV_SAMPLE_FMT_FLT, decoded->sample_rate);
            filter.emplace(decoded->sample_rate, rate, seconds);
        }
        const int inRate = converter->rate();
        int64_t pts = decoded->pts != AV_NOPTS_VALUE ? decoded->pts : decoded->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE) {
            const double at = double(pts) * av_q2d(stream->time_base);
            if (at >= end) past = true;
            const AVRational frameRate{1, decoded->sample_rate > 0 ? decoded->sample_rate : inRate};
            pts = av_rescale_delta(stream->time_base, pts - offset, frameRate, decoded->nb_samples, &lastIn,
                                   AVRational{1, inRate});
        } else {
            pts = nextPts;
        }
        FramePtr mono = converter->convert(decoded);
        if (!mono) return;
        mono->pts = pts != AV_NOPTS_VALUE ? pts : 0;
        nextPts = mono->pts + mono->nb_samples;
        filter->push(mono.get());
    };
    try {
        impl_->readPackets(index, [&](const AVPacket* packet) {
            const int sent = avcodec_send_packet(decoder, packet);
            // A packet that does not decode is skipped, as ffmpeg skips it (the decode tests judge it).
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF && !isDamagedPacket(sent)) return false;
            for (;;) {
                const int got = avcodec_receive_frame(decoder, frame.get());
                if (got < 0) break;
                place(frame.get());
                av_frame_unref(frame.get());
            }
            if (!packet) return false;
            // Far enough past the window's end: the samples it needs are out.
            const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            return !(past && time != AV_NOPTS_VALUE && double(time) * av_q2d(stream->time_base) >= end + kReadPastSeconds);
        });
        if (!filter) return std::vector<float>{};  // nothing of the track in the window
        if (FramePtr held = converter->convert(nullptr)) {
            held->pts = nextPts;
            filter->push(held.get());
        }
        filter->push(nullptr);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(filter->samples());
}

std::vector<QString> SoundWindows::decodeFailures(std::size_t track,
                                                  const std::vector<std::pair<double, double>>& windows) {
    std::vector<QString> failures;
    if (track >= impl_->tracks.size()) return failures;
    const int index = impl_->tracks[track];
    const QString name = QStringLiteral("Error while decoding stream #0:%1").arg(index);
    const auto failed = [&](double at, int result) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof text);
        failures.push_back(name + QStringLiteral(" at %1 s: ").arg(at, 0, 'f', 3) + QString::fromUtf8(text));
    };
    for (const auto& [from, to] : windows) {
        AVCodecContext* decoder = impl_->decoder(index);
        if (!decoder) {
            failures.push_back(
                QStringLiteral("No decoder for stream #0:%1 (%2)")
                    .arg(index)
                    .arg(QString::fromUtf8(avcodec_get_name(impl_->file->streams[index]->codecpar->codec_id))));
            return failures;
        }
        impl_->position(index, std::max(from, 0.0));
        const AVStream* stream = impl_->file->streams[index];  // after position(), which may open the file anew
        const double start = impl_->origin() + std::max(from, 0.0);
        const double end = impl_->origin() + to;
        const FramePtr frame = makeFrame();
        double at = start;  // the time of the last packet sent
        impl_->readPackets(index, [&](const AVPacket* packet) {
            if (packet) {
                const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
                if (time != AV_NOPTS_VALUE) at = double(time) * av_q2d(stream->time_base);
                if (at >= end) return false;
            }
            // The warm-up before the window is decoded but not judged.
            const bool counts = at >= start - 0.001 || !packet;
            const int sent = avcodec_send_packet(decoder, packet);
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF && counts) failed(at, sent);
            for (;;) {
                const int got = avcodec_receive_frame(decoder, frame.get());
                if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
                if (got < 0) {
                    if (counts) failed(at, got);
                    break;
                }
                av_frame_unref(frame.get());
            }
            return packet != nullptr;
        });
        // The frames the decoder still holds.
        avcodec_send_packet(decoder, nullptr);
        for (;;) {
            const int got = avcodec_receive_frame(decoder, frame.get());
            if (got < 0) {
                if (got != AVERROR_EOF && got != AVERROR(EAGAIN)) failed(at, got);
                break;
            }
            av_frame_unref(frame.get());
        }
    }
    return failures;
}

}  // namespace kivo::libav
