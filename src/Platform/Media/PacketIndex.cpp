/*
 * Opens a file through libav and turns its packets into timing facts, with two independent routes.
 * The index route demuxes without decoding, keeps the times and flags of the chosen video and
 * audio stream, and derives the first shown time and the hidden lead from those lists afterwards.
 * The video start route also feeds a decoder and stops at the first picture that has a timestamp.
 */
#include "Platform/Media/PacketIndex.h"

#include "Platform/Media/LibavStreams.h"

#include <algorithm>
#include <string_view>

namespace kivo {

std::int64_t StreamPackets::shownCount() const {
    return std::count_if(packets.begin(), packets.end(), [](const PacketTimes& p) { return !p.discard; });
}

std::optional<std::int64_t> StreamPackets::firstShownPts() const {
    std::optional<std::int64_t> first;
    // Packets lie in decode order, so the first shown one need not be the earliest: with times 2,
    // 0, 1 the answer is 0, and the whole list has to be looked at.
    for (const PacketTimes& p : packets) {
        if (p.discard || p.pts == AV_NOPTS_VALUE) continue;
        if (!first || p.pts < *first) first = p.pts;
    }
    return first;
}

namespace {

PacketIndex readPackets(const QString& path, std::optional<int> packetLimit, int shownPerStream) {
    libav::InputFile file = libav::InputFile::open(path);
    AVFormatContext* format = file.get();

    PacketIndex index;
    if (format->start_time != AV_NOPTS_VALUE) index.startMicroseconds = format->start_time;
    index.timelineStartsAtZero = libav::timelineStartsAtZero(format);
    const auto prepare = [&](AVMediaType type) -> std::optional<StreamPackets> {
        const int found = libav::firstStream(format, type);
        if (found < 0) return std::nullopt;
        StreamPackets stream;
        stream.index = found;
        stream.timeBase = format->streams[found]->time_base;
        return stream;
    };
    index.video = prepare(AVMEDIA_TYPE_VIDEO);
    index.audio = prepare(AVMEDIA_TYPE_AUDIO);
    // Only the two streams are read; the demuxer skips the data of the others.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const int stream = static_cast<int>(i);
        const bool wanted = (index.video && index.video->index == stream) || (index.audio && index.audio->index == stream);
        if (!wanted) format->streams[i]->discard = AVDISCARD_ALL;
    }

    libav::PacketPtr packet = libav::makePacket();
    int read = 0;
    int videoShown = 0;
    int audioShown = 0;
    // A stream the file lacks counts as satisfied, so a file with sound alone can still end early.
    // With neither stream, a limited read ends before its first packet.
    const auto enoughShown = [&] {
        return (!index.video || videoShown >= shownPerStream) && (!index.audio || audioShown >= shownPerStream);
    };
    // The shown counts are asked for only under a limit. A full read passes 0 per stream, which
    // would otherwise count as enough at once and leave the index empty.
    while (!packetLimit || (read < *packetLimit && !enoughShown())) {
        ++read;
        const int result = av_read_frame(format, packet.get());
        if (result == AVERROR_EOF) break;
        file.check(result, "Cannot read the media file's packets");
        StreamPackets* target = nullptr;
        if (index.video && packet->stream_index == index.video->index) target = &*index.video;
        if (index.audio && packet->stream_index == index.audio->index) target = &*index.audio;
        if (target) {
            target->packets.push_back({packet->pts, packet->dts, packet->duration, (packet->flags & AV_PKT_FLAG_KEY) != 0,
                                       (packet->flags & AV_PKT_FLAG_DISCARD) != 0});
            // Hidden packets are kept in the list but not counted, so a long pre-roll cannot use
            // up the quota before any shown packet is met.
            if (!target->packets.back().discard) ++(target == &*index.video ? videoShown : audioShown);
        }
        av_packet_unref(packet.get());
    }
    return index;
}

}  // namespace

PacketIndex PacketIndex::read(const QString& path) { return readPackets(path, std::nullopt, 0); }

PacketIndex PacketIndex::readHead(const QString& path, int packetLimit, int shownPerStream) {
    return readPackets(path, std::max(packetLimit, 1), shownPerStream);
}

// Takes the distance between the earliest hidden and the earliest shown time. In a time base of
// 1/12800, hidden packets from 0 and shown ones from 1024 give 0.08 seconds. Hidden packets that
// start after the first shown one would give a negative lead, which becomes 0, as does a stream
// lacking either kind.
double PacketIndex::hiddenLeadSeconds(const StreamPackets& stream) {
    const std::optional<std::int64_t> firstShown = stream.firstShownPts();
    std::optional<std::int64_t> firstHidden;
    for (const PacketTimes& p : stream.packets) {
        if (!p.discard || p.pts == AV_NOPTS_VALUE) continue;
        if (!firstHidden || p.pts < *firstHidden) firstHidden = p.pts;
    }
    if (!firstHidden) return 0;
    if (!firstShown) return 0;
    return std::max(stream.seconds(*firstShown - *firstHidden), 0.0);
}

VideoStart readVideoStart(const QString& path, int packetLimit) {
    libav::InputFile file = libav::InputFile::open(path);
    AVFormatContext* format = file.get();
    VideoStart start;
    const int index = libav::firstStream(format, AVMEDIA_TYPE_VIDEO);
    if (index < 0) return start;
    const AVStream* stream = format->streams[index];
    const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    // The duration is the inverse of the rate: 25/1 gives 0.04 seconds. A rate without a positive
    // numerator and denominator leaves it 0, for unknown.
    if (rate.num > 0 && rate.den > 0) start.frameDuration = av_q2d(av_inv_q(rate));
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
    }
    const libav::CodecContextPtr decoder =
        libav::openStreamDecoder(stream, 1, QStringLiteral("No decoder for the video of ") + path);
    libav::PacketPtr packet = libav::makePacket();
    const libav::FramePtr frame = libav::makeFrame();
    // True ends the search. A picture without any timestamp is dropped and the search goes on, as
    // it does when the decoder has nothing to give yet.
    const auto takeFrame = [&] {
        if (avcodec_receive_frame(decoder.get(), frame.get()) < 0) return false;
        const std::int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        if (ts != AV_NOPTS_VALUE) start.firstDecoded = libav::seconds(ts, stream->time_base);
        av_frame_unref(frame.get());
        return start.firstDecoded.has_value();
    };
    for (int read = 0; read < packetLimit; ++read) {
        const int result = av_read_frame(format, packet.get());
        if (result == AVERROR_EOF) break;
        file.check(result, "Cannot read the media file's packets");
        if (packet->stream_index == index) {
            const bool shown = (packet->flags & AV_PKT_FLAG_DISCARD) == 0;
            if (shown && packet->pts != AV_NOPTS_VALUE) {
                const double t = libav::seconds(packet->pts, stream->time_base);
                // The minimum runs over the packets read until the first picture decodes, since a
                // later packet may be shown earlier.
                if (!start.firstShown || t < *start.firstShown) start.firstShown = t;
            }
            // A picture the decoder refuses is no reason to stop: it is what is looked for.
            avcodec_send_packet(decoder.get(), packet.get());
        }
        av_packet_unref(packet.get());
        if (takeFrame()) return start;
    }
    // A null packet drains the decoder: a picture it still holds back for reordering at the end of
    // the file or at the limit can come out now.
    avcodec_send_packet(decoder.get(), nullptr);
    takeFrame();
    return start;
}

}  // namespace kivo
