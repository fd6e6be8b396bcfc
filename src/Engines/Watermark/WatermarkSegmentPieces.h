#pragma once

// The hidden route's pieces, cut where a stream copy can start: the timeline's logo stretches
// widened to the source's key frames, so a re-encoded piece runs from the key frame where the
// copied stretch before it ends to the key frame where the next one starts, and every frame of
// the source lands in exactly one piece.

#include "Engines/Watermark/WatermarkSharedTypes.h"
#include "Platform/Media/PacketIndex.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kivo::WatermarkRenderEngine {

struct SegmentPiece {
    HiddenTimelineKind kind = HiddenTimelineKind::copy;
    std::optional<std::int64_t> burstIndex;  // the first logo stretch a re-encoded piece carries
    // The source's video packets of the piece, in decode order: [firstPacket, endPacket).
    std::size_t firstPacket = 0;
    std::size_t endPacket = 0;
    // Presentation times in source ticks: the piece's first frame, and where the next piece
    // starts (the end of the last frame for the last piece).
    std::int64_t startPts = 0;
    std::int64_t endPts = 0;
    std::int64_t frameCount = 0;  // frames shown
    // Re-encoded pieces: where the logo is on, seconds from the piece's start, [from, to).
    std::vector<std::pair<double, double>> logoWindows;
    // Re-encoded pieces are written without frame reordering (decode time = presentation time);
    // their decode times are moved this many ticks earlier so they fall between the copied
    // neighbours' decode times.
    std::int64_t decodeTimeShift = 0;

    std::int64_t packetCount() const { return static_cast<std::int64_t>(endPacket - firstPacket); }
};

// `timeline`'s times count from the first frame shown. Throws VideoProcessingError(exportFailed)
// with the reason as its cause when the video has no frames or frames without timestamps, or when
// a re-encoded piece cannot be fitted between its neighbours' decode times.
std::vector<SegmentPiece> keyFrameAlignedPieces(const std::vector<HiddenTimelineSegment>& timeline,
                                                const StreamPackets& video);

}  // namespace kivo::WatermarkRenderEngine
