#pragma once

// The timestamps of every packet of a file's first video and first audio stream, as the demuxer
// hands them out (decode order), without decoding anything. Routes that cut a file by stream
// copy read their cut points (key frames) and the frame count from it, and output checks read
// whether a written file's timestamps run forward.

#include "Platform/Media/Libav.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo {

struct PacketTimes {
    std::int64_t pts = AV_NOPTS_VALUE;  // in the stream's time base
    std::int64_t dts = AV_NOPTS_VALUE;
    std::int64_t duration = 0;          // 0 when unknown
    bool key = false;
    bool discard = false;  // decoded but not shown (before the start of an edit list)
};

struct StreamPackets {
    int index = -1;  // the stream's index in the file
    AVRational timeBase{1, 1};
    std::vector<PacketTimes> packets;  // decode order

    // Packets shown (not discarded).
    std::int64_t shownCount() const;
    // The earliest presentation time of a shown packet; none without one.
    std::optional<std::int64_t> firstShownPts() const;
    // Seconds of a timestamp of this stream.
    double seconds(std::int64_t ts) const { return static_cast<double>(ts) * av_q2d(timeBase); }
};

struct PacketIndex {
    // The file's start (libavformat's start_time, microseconds; 0 when it has none): the origin
    // ffmpeg's input "-ss" counts from.
    std::int64_t startMicroseconds = 0;
    // The container's timeline starts at zero whatever its first timestamp (MP4, MOV): time before
    // a stream's first shown packet is an empty edit, a lead-in the movie shows. Other containers
    // (MPEG-TS) start where their first timestamp is.
    bool timelineStartsAtZero = false;
    std::optional<StreamPackets> video;  // the first video stream that is no cover picture
    std::optional<StreamPackets> audio;  // the first audio stream

    // Reads the whole file (demuxing only). The current task's cancellation breaks the read off
    // (CancellationError); a file libavformat cannot open or read throws its kivo::Error.
    static PacketIndex read(const QString& path);
    // Reads only the file's opening: up to `packetLimit` packets, stopping earlier once each of
    // the two streams has shown `shownPerStream` packets. Enough to see an edit list's hidden
    // pre-roll and where each stream's presentation starts, without reading the whole file.
    static PacketIndex readHead(const QString& path, int packetLimit = 4000, int shownPerStream = 16);

    // The seconds of hidden packets before the stream's first shown one (an edit list's pre-roll:
    // the footage from the key frame before a stream-copied trim, or an audio encoder's priming).
    static double hiddenLeadSeconds(const StreamPackets& stream);
};

// Where a file's video can first be seen: the first shown packet's time and the first picture
// its decoder gives, reading from the file's start (seconds of the stream's clock). A file that
// lost the key frame its first shown pictures need decodes its first picture only at the next
// key frame. Both absent without a video stream or a picture within `packetLimit` packets.
struct VideoStart {
    std::optional<double> firstShown;
    std::optional<double> firstDecoded;
    double frameDuration = 0;  // seconds of one frame, from the stream's rate; 0 when unknown
};
VideoStart readVideoStart(const QString& path, int packetLimit = 2000);

}  // namespace kivo
