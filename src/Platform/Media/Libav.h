#pragma once

// RAII over the FFmpeg libraries' objects, and error checks that throw kivo::LibavError.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "Platform/Foundation/Error.h"

#include <memory>
#include <type_traits>

namespace kivo::libav {

// The one owning pointer over a libav object: `Free` is the library's own release function,
// taking either the pointer (sws_freeContext) or its address (av_frame_free).
template <typename T, auto Free>
struct FreeWith {
    void operator()(T* object) const noexcept {
        if (!object) return;
        if constexpr (std::is_invocable_v<decltype(Free), T**>) {
            Free(&object);
        } else {
            Free(object);
        }
    }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<T, Free>>;

// An output context owns its AVIOContext when it opened one (closed here).
inline void closeOutputFormat(AVFormatContext* c) {
    if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
}
inline void releaseConstParameters(const AVCodecParameters* p) {
    auto* q = const_cast<AVCodecParameters*>(p);
    avcodec_parameters_free(&q);
}
inline void releaseConstPacket(const AVPacket* p) {
    auto* q = const_cast<AVPacket*>(p);
    av_packet_free(&q);
}

using InputFormatPtr = Owned<AVFormatContext, avformat_close_input>;
using OutputFormatPtr = Owned<AVFormatContext, closeOutputFormat>;
using CodecContextPtr = Owned<AVCodecContext, avcodec_free_context>;
using CodecParametersPtr = Owned<AVCodecParameters, avcodec_parameters_free>;
using FramePtr = Owned<AVFrame, av_frame_free>;
using PacketPtr = Owned<AVPacket, av_packet_free>;
using FilterGraphPtr = Owned<AVFilterGraph, avfilter_graph_free>;
using FilterInOutPtr = Owned<AVFilterInOut, avfilter_inout_free>;
using SwsPtr = Owned<SwsContext, sws_freeContext>;
using SwrPtr = Owned<SwrContext, swr_free>;
using DictionaryPtr = Owned<AVDictionary, av_dict_free>;
using BufferRefPtr = Owned<AVBufferRef, av_buffer_unref>;
using AudioFifoPtr = Owned<AVAudioFifo, av_audio_fifo_free>;

// Lends an owning pointer's object to a libav call that takes `T**` and may replace or free it
// (av_dict_set, avformat_write_header's options, avio_open2): the pointer owns whatever the
// call left behind when the expression ends. `av_dict_set(libav::inout(options), "k", "v", 0)`.
template <typename Pointer>
class InOut {
public:
    explicit InOut(Pointer& owner) : owner_(owner), raw_(owner.release()) {}
    ~InOut() { owner_.reset(raw_); }
    InOut(const InOut&) = delete;
    InOut& operator=(const InOut&) = delete;
    operator typename Pointer::pointer*() { return &raw_; }

private:
    Pointer& owner_;
    typename Pointer::pointer raw_;
};
template <typename Pointer>
InOut<Pointer> inout(Pointer& owner) {
    return InOut<Pointer>(owner);
}

inline FramePtr makeFrame() {
    FramePtr f(av_frame_alloc());
    if (!f) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_frame_alloc"));
    return f;
}
inline PacketPtr makePacket() {
    PacketPtr p(av_packet_alloc());
    if (!p) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_packet_alloc"));
    return p;
}

// Throws LibavError(result, context) when result < 0; returns result otherwise.
inline int check(int result, const char* context) {
    if (result < 0) throw LibavError(result, QString::fromUtf8(context));
    return result;
}

// As check(), for a call about one file: the error's cause names it (LibavError::aboutFile: a
// full disk names the folder that holds it).
inline int check(int result, const char* context, const QString& file) {
    if (result >= 0) return result;
    throw LibavError::aboutFile(result, QString::fromUtf8(context), file);
}

// A decoder's report of a damaged packet (AVERROR_INVALIDDATA): the packet is skipped as players
// skip it. A decoder on frame threads reports it from a later call than one on a single thread
// (a later send, or the receive that drains), so it is told apart the same way from every call.
inline bool isDamagedPacket(int result) { return result == AVERROR_INVALIDDATA; }

// As check(), for reading one stream of a source: the error's message names the file and the
// stream ("“clip.mp4”, stream 0: decode: <libav text>"), its cause the file's path.
inline int checkSource(int result, const char* context, const QString& file, int stream) {
    if (result >= 0) return result;
    const QString name = file.section(QLatin1Char('/'), -1);
    LibavError error(result, QStringLiteral("\u201c%1\u201d, stream %2: %3").arg(name).arg(stream).arg(QString::fromUtf8(context)));
    error.setCause(file + QStringLiteral(": ") + error.cause());
    throw error;
}

// A codec context for `codec`, set up by `configure` (size, formats, time base, hardware frames,
// ...) and opened with `options` (which keeps what the codec did not take). Throws LibavError.
template <typename Configure>
CodecContextPtr openCodecContext(const AVCodec* codec, Configure&& configure, AVDictionary** options = nullptr,
                                 const char* context = "avcodec_open2") {
    if (!codec) throw LibavError(AVERROR_DECODER_NOT_FOUND, QString::fromUtf8(context));
    CodecContextPtr codecContext(avcodec_alloc_context3(codec));
    if (!codecContext) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avcodec_alloc_context3"));
    configure(codecContext.get());
    check(avcodec_open2(codecContext.get(), codec, options), context);
    return codecContext;
}

// A reference of its own to `packet`'s data, shared read-only.
inline std::shared_ptr<const AVPacket> sharePacket(const AVPacket* packet) {
    AVPacket* copy = av_packet_clone(packet);
    if (!copy) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_packet_clone"));
    return std::shared_ptr<const AVPacket>(copy, releaseConstPacket);
}

// A copy of `parameters`, shared read-only.
inline std::shared_ptr<const AVCodecParameters> shareParameters(const AVCodecParameters* parameters) {
    CodecParametersPtr copy(avcodec_parameters_alloc());
    if (!copy) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avcodec_parameters_alloc"));
    check(avcodec_parameters_copy(copy.get(), parameters), "avcodec_parameters_copy");
    return std::shared_ptr<const AVCodecParameters>(copy.release(), releaseConstParameters);
}

// A frame shared between threads, released with av_frame_free.
inline std::shared_ptr<AVFrame> shareFrame(FramePtr frame) {
    return std::shared_ptr<AVFrame>(frame.release(), FreeWith<AVFrame, av_frame_free>());
}

}  // namespace kivo::libav
