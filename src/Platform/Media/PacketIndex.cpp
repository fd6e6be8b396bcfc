#include "Platform/Media/PacketIndex.h"

#include "Platform/Media/LibavStreams.h"

#include <algorithm>

namespace kivo {

std::int64_t StreamPackets::shownCount() const {
    return std::count_if(packets.begin(), packets.end(), [](const PacketTimes& p) { return !p.discard; });
}

std::optional<std::int64_t> StreamPackets::firstShownPts() const {
    std::optional<std::int64_t> first;
    for (const PacketTimes& p : packets) {
        if (p.discard || p.pts == AV_NOPTS_VALUE) continue;
        if (!first || p.pts < *first) first = p.pts;
    }
    return first;
}

PacketIndex PacketIndex::read(const QString& path) {
    libav::InputFile file = libav::InputFile::open(path);
    AVFormatContext* format = file.get();

    PacketIndex index;
    if (format->start_time != AV_NOPTS_VALUE) index.startMicroseconds = format->start_time;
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
    while (true) {
        const int result = av_read_frame(format, packet.get());
        if (result == AVERROR_EOF) break;
        file.check(result, "Cannot read the media file's packets");
        StreamPackets* target = nullptr;
        if (index.video && packet->stream_index == index.video->index) target = &*index.video;
        if (index.audio && packet->stream_index == index.audio->index) target = &*index.audio;
        if (target) {
            target->packets.push_back({packet->pts, packet->dts, packet->duration, (packet->flags & AV_PKT_FLAG_KEY) != 0,
                                       (packet->flags & AV_PKT_FLAG_DISCARD) != 0});
        }
        av_packet_unref(packet.get());
    }
    return index;
}

}  // namespace kivo
