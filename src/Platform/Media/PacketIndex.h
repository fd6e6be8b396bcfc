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
    std::optional<StreamPackets> video;  // the first video stream that is no cover picture
    std::optional<StreamPackets> audio;  // the first audio stream

    // Reads the whole file (demuxing only). The current task's cancellation breaks the read off
    // (CancellationError); a file libavformat cannot open or read throws its kivo::Error.
    static PacketIndex read(const QString& path);
};

}  // namespace kivo
