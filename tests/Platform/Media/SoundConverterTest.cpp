// Sound whose layout or rate changes from frame to frame (stereo, 5.1 with its tone in the
// centre only, mono, stereo at 44.1 kHz) converted into one output format: no frame is read with
// another's layout, every stretch is heard in the output's first channel, and no sample is lost
// or added at a change (what the resampler holds comes out before the next layout's samples).

#include "Platform/Media/SoundConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace kivo;
using namespace kivo::libav;

namespace {

constexpr int kFrameSamples = 1024;
constexpr int kFramesPerPart = 10;

struct Part {
    const char* name;
    AVChannelLayout layout;
    int rate;
    int toneChannel;  // -1: every channel
};

// A planar float frame of `part`'s layout holding a 440 Hz tone of amplitude 0.5 in its tone
// channel(s), the others silent.
FramePtr toneFrame(const Part& part, int index) {
    FramePtr frame = makeFrame();
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = part.rate;
    frame->nb_samples = kFrameSamples;
    EXPECT_GE(av_channel_layout_copy(&frame->ch_layout, &part.layout), 0);
    EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    for (int c = 0; c < part.layout.nb_channels; ++c) {
        auto* samples = reinterpret_cast<float*>(frame->extended_data[c]);
        for (int i = 0; i < kFrameSamples; ++i) {
            const double t = static_cast<double>(index * kFrameSamples + i) / part.rate;
            const bool sounds = part.toneChannel < 0 || part.toneChannel == c;
            samples[i] = sounds ? static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t)) : 0.0f;
        }
    }
    return frame;
}

// The first channel of a converted frame as floats.
void appendFirstChannel(const AVFrame& frame, std::vector<float>& out) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int channels = frame.ch_layout.nb_channels;
    for (int i = 0; i < frame.nb_samples; ++i) {
        switch (format) {
        case AV_SAMPLE_FMT_FLTP: out.push_back(reinterpret_cast<const float*>(frame.extended_data[0])[i]); break;
        case AV_SAMPLE_FMT_S16:
            out.push_back(reinterpret_cast<const int16_t*>(frame.extended_data[0])[i * channels] / 32768.0f);
            break;
        default: FAIL() << "unexpected format";
        }
    }
}

// The formats the converter is asked for.
struct Output {
    const char* name;
    AVChannelLayout layout;
    AVSampleFormat format;
};
const Output kOutputs[] = {
    {"planar float stereo", AV_CHANNEL_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP},
    {"packed 16-bit stereo", AV_CHANNEL_LAYOUT_STEREO, AV_SAMPLE_FMT_S16},
    {"planar float mono", AV_CHANNEL_LAYOUT_MONO, AV_SAMPLE_FMT_FLTP},
};

double rms(const std::vector<float>& samples, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

}  // namespace

TEST(SoundConverterTest, FollowsEveryChangeOfLayoutAndRateWithNothingLostOrSilenced) {
    const std::vector<Part> parts{
        {"stereo", AV_CHANNEL_LAYOUT_STEREO, 48000, -1},
        {"5.1, tone in the centre", AV_CHANNEL_LAYOUT_5POINT1, 48000, 2},
        {"mono", AV_CHANNEL_LAYOUT_MONO, 48000, -1},
        {"stereo 44.1 kHz", AV_CHANNEL_LAYOUT_STEREO, 44100, -1},
        {"5.1(side), tone in the centre", AV_CHANNEL_LAYOUT_5POINT1_BACK, 48000, 2},
    };
    for (const Output& output : kOutputs) {
        SCOPED_TRACE(output.name);
        SoundConverter converter(output.layout, output.format, 48000);
        std::vector<float> first;
        std::vector<size_t> partEnds;  // where each part's samples end in the output, as expected
        double expected = 0;
        for (const Part& part : parts) {
            for (int k = 0; k < kFramesPerPart; ++k) {
                const FramePtr frame = toneFrame(part, k);
                if (FramePtr converted = converter.convert(frame.get())) {
                    EXPECT_EQ(converted->sample_rate, 48000);
                    EXPECT_EQ(converted->ch_layout.nb_channels, output.layout.nb_channels);
                    appendFirstChannel(*converted, first);
                }
            }
            expected += static_cast<double>(kFramesPerPart * kFrameSamples) * 48000 / part.rate;
            partEnds.push_back(static_cast<size_t>(std::llround(expected)));
        }
        if (FramePtr rest = converter.convert(nullptr)) appendFirstChannel(*rest, first);
        // Every sample in, none added: the resampler's hold-back came out at each change.
        EXPECT_NEAR(static_cast<double>(first.size()), expected, 2.0);
        // Each part heard (the 5.1 parts' centre mixed in, mono in both channels), away from the
        // changes by a little more than the resampler's filter.
        size_t start = 0;
        for (size_t p = 0; p < parts.size(); ++p) {
            SCOPED_TRACE(parts[p].name);
            ASSERT_LE(partEnds[p], first.size() + 2);
            const size_t end = std::min(partEnds[p], first.size());
            EXPECT_GT(rms(first, start + 64, end - 64), 0.05);
            start = end;
        }
    }
}

TEST(SoundConverterTest, AFrameWithoutChannelsIsSkippedAndAResetStartsAfresh) {
    SoundConverter converter(AV_CHANNEL_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP, 48000);
    const Part stereo{"stereo", AV_CHANNEL_LAYOUT_STEREO, 44100, -1};
    FramePtr frame = toneFrame(stereo, 0);
    ASSERT_TRUE(converter.convert(frame.get()));
    FramePtr empty = makeFrame();
    empty->format = AV_SAMPLE_FMT_FLTP;
    empty->sample_rate = 48000;
    empty->nb_samples = kFrameSamples;
    EXPECT_FALSE(converter.convert(empty.get()));
    // After a reset what the resampler held is gone: the next stream starts at its first sample.
    converter.reset();
    EXPECT_FALSE(converter.convert(nullptr));
    const FramePtr again = converter.convert(frame.get());
    ASSERT_TRUE(again);
    EXPECT_LE(again->nb_samples, kFrameSamples * 48000 / 44100 + 1);
}

// Sound of many channels mixed down: a tone in one channel only, past the eighth where there are
// more (a frame keeps those planes in extended_data only), or in a channel the resampler's own
// mix leaves out (the height and wide channels), or among channels without positions, is heard in
// every output layout, and the mix never clips.
TEST(SoundConverterTest, EveryChannelOfManyIsHeardInTheMixAndNothingClips) {
    const auto unspecified = [](int channels) {
        AVChannelLayout layout{};
        layout.order = AV_CHANNEL_ORDER_UNSPEC;
        layout.nb_channels = channels;
        return layout;
    };
    const std::vector<Part> parts{
        {"12 channels without positions, tone in the last", unspecified(12), 48000, 11},
        {"16 channels without positions, tone in the last", unspecified(16), 48000, 15},
        {"hexadecagonal, tone in the right wide channel", AV_CHANNEL_LAYOUT_HEXADECAGONAL, 48000, 15},
        {"hexadecagonal, tone in the top front centre", AV_CHANNEL_LAYOUT_HEXADECAGONAL, 48000, 9},
        {"22.2, tone in the bottom front right", AV_CHANNEL_LAYOUT_22POINT2, 48000, 23},
        {"front and top front pairs, tone in the top front right",
         AV_CHANNEL_LAYOUT_MASK(4, AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_TOP_FRONT_LEFT | AV_CH_TOP_FRONT_RIGHT),
         48000, 3},
        {"12 channels without positions, a tone in every one", unspecified(12), 48000, -1},
    };
    for (const Output& output : kOutputs) {
        SCOPED_TRACE(output.name);
        for (const Part& part : parts) {
            SCOPED_TRACE(part.name);
            SoundConverter converter(output.layout, output.format, 48000);
            std::vector<float> first;
            for (int k = 0; k < kFramesPerPart; ++k) {
                const FramePtr frame = toneFrame(part, k);
                if (FramePtr converted = converter.convert(frame.get())) appendFirstChannel(*converted, first);
            }
            if (FramePtr rest = converter.convert(nullptr)) appendFirstChannel(*rest, first);
            ASSERT_GT(first.size(), 1024u);
            EXPECT_GT(rms(first, 512, first.size() - 512), 0.01);
            float peak = 0;
            for (float sample : first) peak = std::max(peak, std::abs(sample));
            EXPECT_LE(peak, 0.5f + 1e-3f);
        }
    }
}
