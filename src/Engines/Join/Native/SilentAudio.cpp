/*
 * Encodes a few frames of silence with libav's AAC encoder and hands back one of the resulting
 * packets as a shared pointer. The encoder, frame and packet are local to the call, so the
 * returned packet is all that outlives it.
 */
#include "Engines/Join/Native/SilentAudio.h"

#include "Platform/Media/Libav.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <vector>

namespace kivo::SilentAudio {

std::shared_ptr<const AVPacket> aacFrame(int sampleRate, int channels) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) throw LibavError(AVERROR_ENCODER_NOT_FOUND, QStringLiteral("avcodec_find_encoder(aac)"));
    const libav::CodecContextPtr encoder = libav::openCodecContext(
        codec,
        [&](AVCodecContext* context) {
            context->sample_rate = sampleRate;
            context->sample_fmt = AV_SAMPLE_FMT_FLTP;
            context->bit_rate = 128000;
            context->profile = FF_PROFILE_AAC_LOW;
            context->time_base = AVRational{1, sampleRate};
            av_channel_layout_default(&context->ch_layout, channels);
        },
        nullptr, "avcodec_open2(aac)");

    const libav::FramePtr frame = libav::makeFrame();
    const libav::PacketPtr packet = libav::makePacket();
    // Past the encoder's start-up frames every frame of silence codes the same.
    std::shared_ptr<const AVPacket> steady;
    // Packets from rounds 0 to 2 are dropped. The first one from round 3 on is kept and ends the
    // loop, with rounds 4 and 5 in reserve for an encoder that delivers late.
    for (int i = 0; i < 6 && !steady; ++i) {
        // Clears the fields as well as the buffer, so format and layout must be set again before
        // av_frame_get_buffer sizes a new one.
        av_frame_unref(frame.get());
        frame->nb_samples = encoder->frame_size > 0 ? encoder->frame_size : 1024;
        frame->format = encoder->sample_fmt;
        frame->sample_rate = sampleRate;
        av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
        // Counted in samples, matching the time base: 0, 1024, 2048 for 1024-sample frames.
        frame->pts = std::int64_t(i) * frame->nb_samples;
        if (const int result = av_frame_get_buffer(frame.get(), 0); result < 0) {
            throw LibavError(result, QStringLiteral("av_frame_get_buffer"));
        }
        // The new buffer's contents are undefined until this fills them.
        av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, channels, encoder->sample_fmt);
        if (const int result = avcodec_send_frame(encoder.get(), frame.get()); result < 0) {
            throw LibavError(result, QStringLiteral("avcodec_send_frame(aac)"));
        }
        while (avcodec_receive_packet(encoder.get(), packet.get()) == 0) {
            if (i >= 3 && !steady) steady = libav::sharePacket(packet.get());
            av_packet_unref(packet.get());
        }
    }
    if (!steady) throw LibavError(AVERROR_BUG, QStringLiteral("silent AAC frame"));
    return steady;
}

}  // namespace kivo::SilentAudio
