#pragma once

// Decoded sound into one fixed format: a channel layout, a sample format and a rate.
//
// A stream whose every frame carries its own header (AAC in ADTS or LATM, MP2, AC-3, any sound
// in MPEG-TS) can change its layout or rate mid-stream, as a recording across a programme change
// does, and damaged data can make a decoder do the same. The converter follows the frames it is
// given: a frame whose layout, format or rate differs from the one its resampler was made for
// gets a resampler made from the frame, after the samples the previous one still held have come
// out. A resampler is never fed a frame of another layout (it would read planes the frame does
// not have). Every input channel is mixed into the output's layout as a steady stream of that
// layout is (SoundLayout::mixMatrix): a 5.1 stretch's centre is heard in stereo, a mono stretch
// in both channels of stereo, each of 12 channels without positions in both.

#include "Platform/Media/Libav.h"

namespace kivo::libav {

class SoundConverter {
public:
    SoundConverter(const AVChannelLayout& layout, AVSampleFormat format, int rate);
    ~SoundConverter();
    SoundConverter(const SoundConverter&) = delete;
    SoundConverter& operator=(const SoundConverter&) = delete;

    // `frame`'s samples in the output format, after any the resampler held back from frames of
    // another format before it; null when nothing is ready yet. A null `frame` drains what the
    // resampler still holds (the end of a stream or of a stretch of one). A frame without
    // channels or rate (nothing a decoder gives) is skipped. Throws LibavError.
    FramePtr convert(const AVFrame* frame);

    // Forgets the resampler and what it held (the next frame starts a new stream).
    void reset();

    const AVChannelLayout& layout() const { return layout_; }
    AVSampleFormat format() const { return format_; }
    int rate() const { return rate_; }

private:
    bool madeFor(const AVFrame& frame, const AVChannelLayout& frameLayout) const;
    void makeFor(const AVFrame& frame, const AVChannelLayout& frameLayout);
    FramePtr allocate(int capacity) const;

    AVChannelLayout layout_{};
    AVSampleFormat format_;
    int rate_;
    SwrPtr context_;
    AVChannelLayout inLayout_{};
    int inFormat_ = AV_SAMPLE_FMT_NONE;
    int inRate_ = 0;
};

}  // namespace kivo::libav
