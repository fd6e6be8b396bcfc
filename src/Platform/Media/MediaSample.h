#pragma once

// One sample of a track as the reader hands it out and the writer takes it: either a decoded
// picture (imageBuffer in BGRA, or planarBuffer in 4:2:0 YUV) or a compressed packet with the format it is coded in. Times are the
// sample's own (a reader may move them onto another timeline; the writer uses these times,
// never the packet's fields).

#include "Platform/Media/Frame.h"
#include "Platform/Media/Libav.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/PlanarFrame.h"

#include <memory>

namespace kivo {

// How a compressed track is coded: the codec parameters (with extradata) and the time base of
// the packets' own timestamps. Shared read-only between reader, samples and writer.
struct SampleFormat {
    std::shared_ptr<const AVCodecParameters> parameters;
    AVRational timeBase{1, 1};

    AVMediaType mediaType() const { return parameters ? parameters->codec_type : AVMEDIA_TYPE_UNKNOWN; }

    // A format holding a copy of `parameters`.
    static std::shared_ptr<const SampleFormat> make(const AVCodecParameters* parameters, AVRational timeBase) {
        auto format = std::make_shared<SampleFormat>();
        format->parameters = libav::shareParameters(parameters);
        format->timeBase = timeBase;
        return format;
    }
};

struct MediaSample {
    // Decoded video: the picture, in one of the two forms. Both null for compressed samples.
    Frame imageBuffer;
    PlanarFrame planarBuffer;
    // Compressed samples: the packet and its format. Null for decoded pictures.
    std::shared_ptr<const AVPacket> packet;
    std::shared_ptr<const SampleFormat> format;

    MediaTime presentationTime = MediaTime::invalid();
    MediaTime decodeTime = MediaTime::invalid();  // invalid when the sample has none
    MediaTime duration = MediaTime::invalid();    // invalid when unknown
    bool isKeyFrame = false;

    bool hasImageBuffer() const { return !imageBuffer.isNull(); }
    bool hasPlanarBuffer() const { return !planarBuffer.isNull(); }

    // A sample holding its own reference to `packet`'s data.
    static std::shared_ptr<const AVPacket> sharePacket(const AVPacket* packet) { return libav::sharePacket(packet); }
};

// A stream time as a MediaTime (the stream's own timescale when it is 1/N).
inline MediaTime mediaTimeFromStream(std::int64_t value, AVRational base) {
    if (value == AV_NOPTS_VALUE) return MediaTime::invalid();
    if (base.num == 1 && base.den > 0) return MediaTime(value, base.den);
    return MediaTime(av_rescale_q(value, base, AVRational{1, 1000000}), 1000000);
}

// A MediaTime in ticks of `base` (nearest); AV_NOPTS_VALUE for a time that is not numeric.
inline std::int64_t streamTimeFromMedia(const MediaTime& time, AVRational base) {
    if (!time.isNumeric()) return AV_NOPTS_VALUE;
    return av_rescale_q_rnd(time.value, AVRational{1, time.timescale}, base,
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

}  // namespace kivo
