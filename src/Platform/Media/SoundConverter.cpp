/*
 * Resamples decoded frames into one output layout, sample format and rate, set at construction.
 * convert() compares each frame with the input the current resampler was built for; on a
 * difference it drains that resampler, builds another and returns both batches of samples joined
 * in one frame. The resampler and the record of its input are replaced together. A stream has to
 * end with convert(nullptr), or the last samples stay behind in the resampler.
 */
#include "Platform/Media/SoundConverter.h"

#include "Platform/Media/SoundLayout.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <utility>
#include <vector>

namespace kivo::libav {

namespace {

// A frame's layout with its channels named: a decoder that gives only a count (an unspecified
// order) gets the usual layout of that many channels, which the resampler can mix.
AVChannelLayout namedLayout(const AVChannelLayout& given) { return SoundLayout::named(given); }

struct LayoutHolder {
    AVChannelLayout layout;
    ~LayoutHolder() { av_channel_layout_uninit(&layout); }
};

}  // namespace

SoundConverter::SoundConverter(const AVChannelLayout& layout, AVSampleFormat format, int rate)
    : format_(format), rate_(rate) {
    layout_ = namedLayout(layout);
}

SoundConverter::~SoundConverter() {
    av_channel_layout_uninit(&layout_);
    av_channel_layout_uninit(&inLayout_);
}

// The output side (layout_, format_, rate_) stays, so the converter can be used again at once.
void SoundConverter::reset() {
    context_.reset();
    av_channel_layout_uninit(&inLayout_);
    inFormat_ = AV_SAMPLE_FMT_NONE;
    inRate_ = 0;
}

// Compares named layouts, as inLayout_ holds one: a stream that gives only a channel count keeps
// its resampler from frame to frame.
bool SoundConverter::madeFor(const AVFrame& frame, const AVChannelLayout& frameLayout) const {
    return context_ && frame.format == inFormat_ && frame.sample_rate == inRate_ &&
           av_channel_layout_compare(&frameLayout, &inLayout_) == 0;
}

void SoundConverter::makeFor(const AVFrame& frame, const AVChannelLayout& frameLayout) {
    reset();
    SwrContext* raw = nullptr;
    check(swr_alloc_set_opts2(&raw, &layout_, format_, rate_, const_cast<AVChannelLayout*>(&frameLayout),
                              static_cast<AVSampleFormat>(frame.format),
                              frame.sample_rate, 0, nullptr),
          "audio resampler");
    SwrPtr context(raw);
    // Every channel is heard: where the resampler's own mix would leave channels out, or cannot
    // place channels without positions, the shared mix takes them in.
    if (const auto matrix = SoundLayout::mixMatrix(frameLayout, layout_)) {
        // The matrix has to be set before swr_init. Its rows are output channels, so the stride is
        // the input channel count.
        check(swr_set_matrix(context.get(), matrix->data(), frameLayout.nb_channels), "audio resampler");
    }
    check(swr_init(context.get()), "audio resampler");
    check(av_channel_layout_copy(&inLayout_, &frameLayout), "channel layout");
    inFormat_ = frame.format;
    inRate_ = frame.sample_rate;
    // Stored last: if a step above throws, context_ is still empty and the next frame builds a
    // resampler anew.
    context_ = std::move(context);
}

FramePtr SoundConverter::allocate(int capacity) const {
    FramePtr out = makeFrame();
    out->format = format_;
    out->sample_rate = rate_;
    // av_frame_get_buffer sizes the buffers by nb_samples; afterwards the field goes back to 0 and
    // counts the samples really written.
    out->nb_samples = capacity;
    check(av_channel_layout_copy(&out->ch_layout, &layout_), "channel layout");
    check(av_frame_get_buffer(out.get(), 0), "audio frame");
    out->nb_samples = 0;
    return out;
}

FramePtr SoundConverter::convert(const AVFrame* frame) {
    const bool usable = frame && frame->nb_samples > 0 && frame->sample_rate > 0 && frame->ch_layout.nb_channels > 0 &&
                        frame->format >= 0;
    // Returns before the resampler is touched, so what it holds waits for the next usable frame.
    if (frame && !usable) return nullptr;
    // What the resampler made for other frames still holds comes out first.
    FramePtr held;
    LayoutHolder frameLayout{frame ? namedLayout(frame->ch_layout) : AVChannelLayout{}};
    const bool change = frame && !madeFor(*frame, frameLayout.layout);
    // Has to run before makeFor, which discards the old resampler with its samples.
    if (context_ && (change || !frame)) {
        const int capacity = swr_get_out_samples(context_.get(), 0);
        if (capacity > 0) {
            held = allocate(capacity);
            held->nb_samples =
                check(swr_convert(context_.get(), held->extended_data, capacity, nullptr, 0), "resample audio");
        }
    }
    if (!frame) {
        // Drained: the next frame starts afresh, whatever its format.
        reset();
        return held && held->nb_samples > 0 ? std::move(held) : nullptr;
    }
    if (change) makeFor(*frame, frameLayout.layout);
    const int before = held ? held->nb_samples : 0;
    // An upper bound, not the exact count: with 30 held samples, a capacity of 1100 and 1024
    // converted, the frame has room for 1130 and reports 1054.
    const int capacity = swr_get_out_samples(context_.get(), frame->nb_samples);
    if (capacity < 0) check(capacity, "resample audio");
    FramePtr out = allocate(before + capacity);
    const int channels = layout_.nb_channels;
    if (before > 0) check(av_samples_copy(out->extended_data, held->extended_data, 0, 0, before, channels, format_), "audio frame");
    // The pointers `before` samples into the frame's buffers.
    const int bytes = av_get_bytes_per_sample(format_);
    const bool planar = av_sample_fmt_is_planar(format_) != 0;
    std::vector<uint8_t*> target(planar ? channels : 1);
    for (std::size_t i = 0; i < target.size(); ++i) {
        // With 100 samples before, packed 16-bit stereo moves its one pointer by 100 * 2 * 2 = 400
        // bytes; planar float moves each channel's pointer by 100 * 4 = 400.
        target[i] = out->extended_data[i] + static_cast<std::ptrdiff_t>(before) * bytes * (planar ? 1 : channels);
    }
    const int converted = check(swr_convert(context_.get(), target.data(), capacity,
                                            const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples),
                                "resample audio");
    out->nb_samples = before + converted;
    // The resampler has taken the input in but given nothing out yet; a later call returns it.
    if (out->nb_samples <= 0) return nullptr;
    return out;
}

}  // namespace kivo::libav
