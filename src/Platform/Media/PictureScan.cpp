#include "Platform/Media/PictureScan.h"

#include "Platform/Foundation/BlockingQueue.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/LibavLog.h"
#include "Platform/Media/LibavStreams.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::libav {

namespace {

// The chain over pictures of one size and format; what its filters log is gathered by `capture`
// (their last findings when the graph is freed).
class ScanGraph {
public:
    ScanGraph(const AVFrame* sample, AVRational timeBase, const std::string& chain, LibavLog::Capture& capture)
        : capture_(capture), width_(sample->width), height_(sample->height), format_(sample->format) {
        // Slice threads, for the filters that split a picture.
        graph_ = makePictureGraph(sample, timeBase, chain, static_cast<int>(Task::machineWidth()), source_, sink_,
                                  "picture scan");
        for (unsigned i = 0; i < graph_->nb_filters; ++i) {
            const AVFilterContext* filter = graph_->filters[i];
            watched_.push_back(filter);
            if (filter->priv) watched_.push_back(filter->priv);
        }
        for (const void* object : watched_) capture_.watch(object, AV_LOG_INFO);
    }

    // The filters' last lines (a stretch still running) are gathered as the graph is freed.
    ~ScanGraph() {
        graph_.reset();
        for (const void* object : watched_) capture_.forget(object);
    }
    ScanGraph(const ScanGraph&) = delete;
    ScanGraph& operator=(const ScanGraph&) = delete;

    bool accepts(const AVFrame* frame) const {
        return frame->width == width_ && frame->height == height_ && frame->format == format_;
    }

    // Runs `frame` (taken: left empty) through the chain; null ends the stream.
    void push(AVFrame* frame) {
        check(av_buffersrc_add_frame_flags(source_, frame, 0), "picture scan");
        for (;;) {
            const int got = av_buffersink_get_frame(sink_, out_.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            check(got, "picture scan");
            av_frame_unref(out_.get());
        }
    }

private:
    LibavLog::Capture& capture_;
    std::vector<const void*> watched_;
    FilterGraphPtr graph_;
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    FramePtr out_ = makeFrame();
    int width_;
    int height_;
    int format_;
};

// The decoder of `stream` on frame threads (as many as libav takes for the machine), its error
// lines gathered by `capture` from its opening on.
CodecContextPtr openDecoder(const AVStream* stream, LibavLog::Capture& capture) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        throw PlatformError(PlatformErrorCode::noDecoder,
                            QStringLiteral("No decoder for stream #0:%1 (%2)")
                                .arg(stream->index)
                                .arg(QString::fromUtf8(avcodec_get_name(stream->codecpar->codec_id))));
    }
    return openCodecContext(codec, [&](AVCodecContext* context) {
        check(avcodec_parameters_to_context(context, stream->codecpar), "avcodec_parameters_to_context");
        context->pkt_timebase = stream->time_base;
        context->thread_count = 0;
        capture.watchDecoder(context, AV_LOG_ERROR);
    });
}

QString libavText(int result) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(result, text, sizeof text);
    return QString::fromUtf8(text);
}

}  // namespace

PictureScan scanPictures(const QString& path, double seconds, const std::string& chain) {
    PictureScan scan;
    LibavLog::Capture decoderLines;
    LibavLog::Capture filterLines;
    QStringList failedCalls;
    try {
        InputFile file = InputFile::open(path);
        AVFormatContext* format = file.get();
        const int index = pictureStream(format);
        if (index < 0) throw PlatformError(PlatformErrorCode::noDecoder, QStringLiteral("the file has no video stream"));
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            format->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
        const AVStream* stream = format->streams[index];
        const CodecContextPtr decoder = openDecoder(stream, decoderLines);
        // Times count from the file's start, as ffmpeg's do; the scan's length from its first picture.
        const int64_t origin =
            format->start_time != AV_NOPTS_VALUE ? av_rescale_q(format->start_time, AV_TIME_BASE_Q, stream->time_base) : 0;
        const int64_t span = av_rescale_q(std::llround(seconds * AV_TIME_BASE), AV_TIME_BASE_Q, stream->time_base);
        std::optional<int64_t> first;
        // Pictures after the one at or past the scan's end that go through all the same, as in
        // ffmpeg's run, which stops feeding its filters late: one more from a decoder on frame
        // threads, from any other as many as it holds back for their order. A stretch that lasts
        // to the end is measured to the last of them. None until the scan's end is reached.
        std::optional<int> further;
        bool scanned = false;  // every picture the scan takes went through
        const auto failed = [&](int result) {
            failedCalls.append(QStringLiteral("Error while decoding stream #0:%1: %2").arg(index).arg(libavText(result)));
        };
        // The chain runs on a thread of its own, a few pictures behind the decoder, so that
        // decoding and scanning overlap.
        BlockingQueue<FramePtr> pictures(8);
        std::exception_ptr scanFailure;
        bool anyPicture = false;
        std::thread scanner = Task::spawnThread([&] {
            try {
                std::unique_ptr<ScanGraph> graph;
                while (std::optional<FramePtr> picture = pictures.pop()) {
                    if (!graph || !graph->accepts(picture->get())) {
                        graph.reset();
                        graph = std::make_unique<ScanGraph>(picture->get(), stream->time_base, chain, filterLines);
                    }
                    graph->push(picture->get());
                }
                if (graph && !pictures.wasAborted()) graph->push(nullptr);
            } catch (...) {
                scanFailure = std::current_exception();
                pictures.abort();
            }
        });
        // Whatever way the decoding ends, the scanner has ended before it returns.
        struct Join {
            BlockingQueue<FramePtr>& pictures;
            std::thread& scanner;
            ~Join() {
                if (!scanner.joinable()) return;
                pictures.abort();
                scanner.join();
            }
        } join{pictures, scanner};
        const FramePtr frame = makeFrame();
        // Takes the decoder's pictures; past the scan's end they are decoded (for the decoder's
        // errors) but not scanned.
        const auto receive = [&] {
            for (;;) {
                const int got = avcodec_receive_frame(decoder.get(), frame.get());
                if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
                if (got < 0) {
                    failed(got);
                    return;
                }
                if (scanned) {
                    av_frame_unref(frame.get());
                    continue;
                }
                int64_t time = frame->best_effort_timestamp;
                if (time != AV_NOPTS_VALUE) time -= origin;
                frame->pts = time;
                if (!first && time != AV_NOPTS_VALUE) first = time;
                if (further) {
                    scanned = --*further <= 0;
                } else if (first && time != AV_NOPTS_VALUE && time - *first >= span) {
                    further = decoder->active_thread_type & FF_THREAD_FRAME ? 1 : std::max(decoder->has_b_frames, 0);
                    scanned = *further == 0;
                }
                FramePtr picture = makeFrame();
                av_frame_move_ref(picture.get(), frame.get());
                anyPicture = true;
                // Refused only once the scanner has failed: its failure is the scan's.
                if (!pictures.push(std::move(picture))) scanned = true;
            }
        };
        const PacketPtr packet = makePacket();
        while (!scanned) {
            const int read = av_read_frame(format, packet.get());
            if (file.isCancelled() || Task::isCancelled()) throw CancellationError();
            if (read < 0) break;  // the end, or data that cannot be read: the stream ends there
            if (packet->stream_index == index) {
                const int sent = avcodec_send_packet(decoder.get(), packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) failed(sent);
                receive();
            }
            av_packet_unref(packet.get());
        }
        // The pictures the decoder still holds.
        if (!pictures.wasAborted()) {
            avcodec_send_packet(decoder.get(), nullptr);
            receive();
        }
        pictures.close();
        scanner.join();
        if (scanFailure) std::rethrow_exception(scanFailure);
        if (!anyPicture) throw PlatformError(PlatformErrorCode::noPicture, QStringLiteral("no picture decodes"));
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        scan.failure = describeWithCause(error);
    }
    scan.decoderErrors = decoderLines.lines() + failedCalls;
    scan.filterLines = filterLines.lines();
    return scan;
}

}  // namespace kivo::libav
