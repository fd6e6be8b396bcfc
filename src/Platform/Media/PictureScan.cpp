#include "Platform/Media/PictureScan.h"

#include "Platform/Foundation/BlockingQueue.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/LibavLog.h"
#include "Platform/Media/LibavStreams.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/cpu.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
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
    ScanGraph(const AVFrame* sample, AVRational timeBase, const std::string& chain, int threads,
              LibavLog::Capture& capture)
        : capture_(capture), width_(sample->width), height_(sample->height), format_(sample->format) {
        // Slice threads, for the filters that split a picture.
        graph_ = makePictureGraph(sample, timeBase, chain, threads, source_, sink_, "picture scan");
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

// The decoder of `stream` on `threads` frame threads (0: as many as libav takes for the
// machine), its error lines gathered by `capture` from its opening on.
CodecContextPtr openDecoder(const AVStream* stream, int threads, LibavLog::Capture& capture) {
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
        context->thread_count = threads;
        capture.watchDecoder(context, AV_LOG_ERROR);
    });
}

// The decoder-facing parameters of two picture streams are the same: all but the bit rate.
bool sameDecoderParameters(const AVCodecParameters* a, const AVCodecParameters* b) {
    return a->codec_type == b->codec_type && a->codec_id == b->codec_id && a->codec_tag == b->codec_tag &&
           a->format == b->format && a->bits_per_coded_sample == b->bits_per_coded_sample &&
           a->bits_per_raw_sample == b->bits_per_raw_sample && a->profile == b->profile && a->level == b->level &&
           a->width == b->width && a->height == b->height &&
           av_cmp_q(a->sample_aspect_ratio, b->sample_aspect_ratio) == 0 && a->field_order == b->field_order &&
           a->color_range == b->color_range && a->color_primaries == b->color_primaries &&
           a->color_trc == b->color_trc && a->color_space == b->color_space &&
           a->chroma_location == b->chroma_location && a->video_delay == b->video_delay &&
           a->extradata_size == b->extradata_size &&
           (a->extradata_size == 0 || std::memcmp(a->extradata, b->extradata, std::size_t(a->extradata_size)) == 0);
}

// The parameter sets an H.264 header in the MP4 form ("avcC") holds, and the size of its NAL
// units' length fields; none for any other header.
struct ParameterSets {
    int lengthSize = 0;
    std::vector<QByteArray> sets;
};
ParameterSets h264ParameterSets(const AVCodecParameters* parameters) {
    ParameterSets found;
    const uint8_t* data = parameters->extradata;
    const int size = parameters->extradata_size;
    if (parameters->codec_id != AV_CODEC_ID_H264 || size < 7 || data[0] != 1) return found;
    int at = 5;
    for (int kind = 0; kind < 2; ++kind) {  // the sequence, then the picture parameter sets
        if (at >= size) return {};
        const int count = kind == 0 ? (data[at] & 0x1f) : data[at];
        ++at;
        for (int i = 0; i < count; ++i) {
            if (at + 2 > size) return {};
            const int length = (data[at] << 8) | data[at + 1];
            at += 2;
            if (length > size - at) return {};
            found.sets.emplace_back(reinterpret_cast<const char*>(data + at), length);
            at += length;
        }
    }
    found.lengthSize = (data[4] & 3) + 1;
    return found;
}

// A packet's NAL units, each with its length field (`width` bytes) cut off; none when the
// fields do not cut the packet into whole units.
std::optional<std::vector<QByteArrayView>> nalUnits(const AVPacket* packet, int width) {
    std::vector<QByteArrayView> units;
    const std::size_t size = std::size_t(packet->size);
    std::size_t at = 0;
    while (at < size) {
        if (size - at < std::size_t(width)) return std::nullopt;
        std::size_t length = 0;
        for (int i = 0; i < width; ++i) length = (length << 8) | packet->data[at + std::size_t(i)];
        at += std::size_t(width);
        if (length > size - at) return std::nullopt;
        units.emplace_back(reinterpret_cast<const char*>(packet->data + at), qsizetype(length));
        at += length;
    }
    return units;
}

// `other`'s bytes are `packet`'s, or (H.264 with its parameter sets in its header) `packet`'s
// NAL units in order with units between them that are parameter sets of `sets`.
bool sameBytes(const AVPacket* packet, const AVPacket* other, const ParameterSets& sets) {
    if (packet->size == other->size &&
        (packet->size == 0 || std::memcmp(packet->data, other->data, std::size_t(packet->size)) == 0)) {
        return true;
    }
    if (sets.lengthSize == 0) return false;
    const auto mine = nalUnits(packet, sets.lengthSize);
    const auto theirs = nalUnits(other, sets.lengthSize);
    if (!mine || !theirs) return false;
    std::size_t next = 0;
    for (const QByteArrayView unit : *theirs) {
        if (next < mine->size() && unit == (*mine)[next]) {
            ++next;
        } else if (std::find(sets.sets.begin(), sets.sets.end(), unit) == sets.sets.end()) {
            return false;
        }
    }
    return next == mine->size();
}

bool sameSideData(const AVPacket* a, const AVPacket* b) {
    if (a->side_data_elems != b->side_data_elems) return false;
    for (int i = 0; i < a->side_data_elems; ++i) {
        const AVPacketSideData& x = a->side_data[i];
        const AVPacketSideData& y = b->side_data[i];
        if (x.type != y.type || x.size != y.size || (x.size > 0 && std::memcmp(x.data, y.data, x.size) != 0)) return false;
    }
    return true;
}

// A file's picture packets one after another, the other streams left unread, with times counted
// from the file's start.
class PicturePackets {
public:
    explicit PicturePackets(const QString& path) : file_(InputFile::open(path)) {
        AVFormatContext* format = file_.get();
        index_ = pictureStream(format);
        if (index_ < 0) return;
        readOnlyStream(format, index_);
        stream_ = format->streams[index_];
        origin_ = format->start_time != AV_NOPTS_VALUE
                      ? av_rescale_q(format->start_time, AV_TIME_BASE_Q, stream_->time_base)
                      : 0;
    }
    // None when the file has no picture.
    const AVStream* stream() const { return stream_; }
    int index() const { return index_; }
    // The file's start in the picture's time base: where ffmpeg counts times from.
    int64_t origin() const { return origin_; }
    // The next picture packet, or null at the stream's end (or data that cannot be read).
    const AVPacket* next() {
        av_packet_unref(packet_.get());
        for (;;) {
            const int read = av_read_frame(file_.get(), packet_.get());
            if (file_.isCancelled() || Task::isCancelled()) throw CancellationError();
            if (read < 0) return nullptr;
            if (packet_->stream_index == index_) return packet_.get();
            av_packet_unref(packet_.get());
        }
    }

private:
    InputFile file_;
    int index_ = -1;
    const AVStream* stream_ = nullptr;
    int64_t origin_ = 0;
    PacketPtr packet_ = makePacket();
};

QString libavText(int result) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(result, text, sizeof text);
    return QString::fromUtf8(text);
}

}  // namespace

PictureScan scanPictures(const QString& path, double seconds, const std::string& chain, ScanShare share) {
    // libav gives a decoder of a machine of one core one thread, of any other frame threads.
    const int cores = av_cpu_count();
    const int decoderThreads = share == ScanShare::machine ? 0 : cores > 1 ? std::max(2, cores / 2) : 1;
    const int filterThreads = static_cast<int>(share == ScanShare::machine ? Task::machineWidth()
                                                                           : std::max<std::size_t>(1, Task::machineWidth() / 4));
    PictureScan scan;
    LibavLog::Capture decoderLines;
    LibavLog::Capture filterLines;
    QStringList failedCalls;
    try {
        PicturePackets packets(path);
        const AVStream* stream = packets.stream();
        if (!stream) throw PlatformError(PlatformErrorCode::noDecoder, QStringLiteral("the file has no video stream"));
        const int index = packets.index();
        const CodecContextPtr decoder = openDecoder(stream, decoderThreads, decoderLines);
        // Times count from the file's start, as ffmpeg's do; the scan's length from its first picture.
        const int64_t origin = packets.origin();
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
                        graph = std::make_unique<ScanGraph>(picture->get(), stream->time_base, chain, filterThreads,
                                                            filterLines);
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
        while (!scanned) {
            // None at the end, or at data that cannot be read: the stream ends there.
            const AVPacket* packet = packets.next();
            if (!packet) break;
            ++scan.packetsDecoded;
            const int sent = avcodec_send_packet(decoder.get(), packet);
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) failed(sent);
            receive();
        }
        scan.endedInsideStream = scanned && !pictures.wasAborted();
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

std::size_t sameOpeningPictures(const QString& path, const QString& other, double seconds) {
    try {
        PicturePackets mine(path);
        PicturePackets theirs(other);
        if (!mine.stream() || !theirs.stream()) return 0;
        const AVRational timeBase = mine.stream()->time_base;
        if (av_cmp_q(timeBase, theirs.stream()->time_base) != 0 ||
            !sameDecoderParameters(mine.stream()->codecpar, theirs.stream()->codecpar)) {
            return 0;
        }
        const int64_t span = av_rescale_q(std::llround(seconds * AV_TIME_BASE), AV_TIME_BASE_Q, timeBase);
        const ParameterSets sets = h264ParameterSets(mine.stream()->codecpar);
        std::optional<int64_t> shift;
        // Both times unknown, or both known at the same distance.
        const auto sameTime = [&](int64_t a, int64_t b) {
            if (a == AV_NOPTS_VALUE || b == AV_NOPTS_VALUE) return a == b;
            const int64_t distance = (b - theirs.origin()) - (a - mine.origin());
            if (!shift) shift = distance;
            return distance == *shift;
        };
        std::optional<int64_t> first;  // the first decode time of `path`'s
        std::size_t same = 0;
        for (;; ++same) {
            const AVPacket* a = mine.next();
            if (!a) return same;
            const int64_t time = a->dts != AV_NOPTS_VALUE ? a->dts : a->pts;
            if (time != AV_NOPTS_VALUE) {
                if (!first) first = time;
                if (time - *first > span) return same;
            }
            const AVPacket* b = theirs.next();
            if (!b || !sameTime(a->pts, b->pts) || !sameTime(a->dts, b->dts) || a->duration != b->duration ||
                a->flags != b->flags || !sameSideData(a, b) || !sameBytes(a, b, sets)) {
                return same;
            }
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return 0;  // not readable: the other's own scan says why
    }
}

}  // namespace kivo::libav
