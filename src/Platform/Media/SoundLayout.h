#pragma once

// The channel layout sound is written in, one rule for every writer.
//
// A source's sound track may hold any number of channels: a field recorder or an ambisonic
// microphone writes 4, 8 or 16 in one track, often without speaker positions. An AAC track keeps
// the source's own layout wherever the AAC encoder carries it (mono to 7.1 and their variants, and
// 16 channels, as the hexadecagonal layout). A count given without positions (microphones, not
// speakers) counts as the usual layout of that many channels without a low-frequency channel,
// which AAC would keep only in its lowest band: 3 as 3.0, 6 as 6.0, 7 as 7.0, 8 as octagonal.
// Positions a codec states are kept, its low-frequency channel as one: 5.1 with side surrounds
// (DTS, AC-3) is written as AAC's own 5.1, whose surrounds they become.
// A layout it cannot carry (22.2, a count with no usual layout
// such as 12, positions it has no configuration for) is downmixed to stereo, every channel
// heard in the mix, and the writer says so in its log.
//
// The mix: the resampler's own matrix where it hears every channel (a 5.1 track's centre in both
// sides of stereo, its low-frequency channel left out as usual); where it would leave channels out
// (the height and wide channels of 16 channels, the upper ones of 22.2) or cannot mix at all
// (channels without positions), those channels are mixed evenly into every output channel, the
// whole scaled so that nothing clips.

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace kivo::SoundLayout {

// How sound of one layout is written.
struct Written {
    std::uint64_t mask = 0;  // the layout written, as channel bits (AV_CH_*)
    bool downmixed = false;  // the source's layout was mixed into `mask`
    QString source;          // the source's layout as libav names it: "5.1(side)", "12 channels"
    QString written;         // the written layout: "stereo", "hexadecagonal"

    int channels() const;
    // The written layout (native order; nothing to release).
    AVChannelLayout layout() const;
    // "12 channels downmixed to stereo (AAC carries no such layout)"; empty when not downmixed.
    QString downmixLine() const;
};

// The AAC layout for sound of `source`'s layout (a layout with no channels counts as stereo).
Written forAac(const AVChannelLayout& source);
// The same for a count of channels without positions.
Written forAac(int channels);

// Whether the AAC encoder opens with `layout`.
bool aacCarries(const AVChannelLayout& layout);

// `layout` with its channels named: a count without positions becomes the usual layout of that
// many channels without a low-frequency channel where there is one (else it stays a count);
// anything else is copied. Release with av_channel_layout_uninit.
AVChannelLayout named(const AVChannelLayout& layout);
// The same for a count of channels without positions.
AVChannelLayout unpositioned(int channels);

// The AAC bit rate of a track of `channels` channels, for a writer that writes stereo at
// `stereoRate`: that rate for one and two channels (a writer's own mono rate stays its own),
// half of it for every channel above, so that no channel of a many-channel track is starved.
std::int64_t aacBitRate(int channels, std::int64_t stereoRate);
// The same for ffmpeg's "-b:a": "384k".
QString aacBitRateText(int channels, std::int64_t stereoRate);

// The matrix (out.nb_channels rows of in.nb_channels coefficients, row by row) that mixes `in`
// into `out` with every channel heard (see above); none when the resampler's own matrix already
// hears every channel, or when `in` and `out` are the same layout.
std::optional<std::vector<double>> mixMatrix(const AVChannelLayout& in, const AVChannelLayout& out);

// The mix of `in` into `out` in which every channel is heard, written into `matrix`
// (out.nb_channels rows of in.nb_channels coefficients, row by row; nothing past them is touched),
// whatever it is; true where it differs from the resampler's own matrix.
bool writeMix(const AVChannelLayout& in, const AVChannelLayout& out, double* matrix);

// The same mix for ffmpeg's command line, where its own would leave channels out or cannot mix
// at all: "pan=stereo|c0=0.0833*c0+...|c1=..." (input channels by their place); none when `in`
// and `out` are the same layout.
std::optional<QString> panFilter(const AVChannelLayout& in, const AVChannelLayout& out);

}  // namespace kivo::SoundLayout
