/*
 * Turns a timeline in seconds into runs of packets that can be copied or re-encoded separately and
 * joined again. It finds the packets where a copy can start, widens each logo stretch to the cuts
 * around it, merges stretches that then touch, and fills the gaps with copy pieces. The pieces
 * follow each other in decode order, from the first packet to the last, without gap or overlap.
 * Logo times stay exact inside the widened pieces, and each re-encoded piece gets a shift that
 * keeps its decode times between its neighbours'.
 */
#include "Engines/Watermark/WatermarkSegmentPieces.h"

#include "Platform/Foundation/VideoErrors.h"

#include <QString>

#include <algorithm>
#include <limits>

namespace kivo::WatermarkRenderEngine {

namespace {

[[noreturn]] void refuse(const QString& reason) {
    throw withCause(VideoProcessingError(VideoProcessingErrorCode::exportFailed), reason);
}

// A packet a stream copy can start at: a key frame that every packet before it (decode order)
// is shown before, and no packet after it is shown before. The first packet always counts.
struct Cut {
    // Index in decode order, the order of the packet list.
    std::size_t packet;
    std::int64_t pts;
};

// Needs at least one packet. A backward pass records the earliest time shown from each packet on,
// and a forward pass tracks the latest time shown so far. With times 0, 3, 1, 2 and then a key
// frame at 6 followed by 4 and 5, the key frame is no cut, because 4 is shown before it; a key
// frame at 4 followed by 6 and 5 is one.
std::vector<Cut> cleanCuts(const std::vector<PacketTimes>& packets, std::int64_t firstShown) {
    const std::size_t n = packets.size();
    std::vector<std::int64_t> laterMinimum(n + 1, std::numeric_limits<std::int64_t>::max());
    for (std::size_t i = n; i-- > 0;) laterMinimum[i] = std::min(laterMinimum[i + 1], packets[i].pts);
    std::vector<Cut> cuts{{0, firstShown}};
    std::int64_t earlierMaximum = packets.front().pts;
    for (std::size_t i = 1; i < n; ++i) {
        const PacketTimes& p = packets[i];
        // The last test keeps the cuts strictly ascending, which the binary searches rely on; the
        // first cut's time is passed in, not read from packet 0.
        if (p.key && !p.discard && earlierMaximum < p.pts && laterMinimum[i] >= p.pts && p.pts > cuts.back().pts) {
            cuts.push_back({i, p.pts});
        }
        earlierMaximum = std::max(earlierMaximum, p.pts);
    }
    return cuts;
}

// Where the last frame ends: its own duration, else the shortest distance between frames.
std::int64_t streamEnd(const std::vector<PacketTimes>& packets) {
    std::vector<std::int64_t> shown;
    std::int64_t end = std::numeric_limits<std::int64_t>::min();
    for (const PacketTimes& p : packets) {
        if (p.discard) continue;
        shown.push_back(p.pts);
        if (p.duration > 0) end = std::max(end, p.pts + p.duration);
    }
    std::sort(shown.begin(), shown.end());
    std::int64_t step = 0;
    for (std::size_t i = 1; i < shown.size(); ++i) {
        const std::int64_t gap = shown[i] - shown[i - 1];
        if (gap > 0 && (step == 0 || gap < step)) step = gap;
    }
    // The later of the two ends wins. Frames at 0, 40 and 80 without durations end at 120; a lone
    // frame without one ends a single tick after it starts.
    return std::max(end, shown.back() + std::max<std::int64_t>(step, 1));
}

// A logo stretch in source ticks, with the cuts that enclose it.
struct Burst {
    std::size_t fromCut;
    std::size_t toCut;  // == cuts.size(): the end of the stream
    std::optional<std::int64_t> burstIndex;
    // The exact logo times, which may cover less than the cuts enclose.
    std::vector<std::pair<double, double>> windows;  // ticks, [from, to)
};

}  // namespace

std::vector<SegmentPiece> keyFrameAlignedPieces(const std::vector<HiddenTimelineSegment>& timeline,
                                                const StreamPackets& video) {
    const std::vector<PacketTimes>& packets = video.packets;
    const std::optional<std::int64_t> firstShown = video.firstShownPts();
    if (packets.empty() || !firstShown) refuse(QStringLiteral("the source has no video frames"));
    for (const PacketTimes& p : packets) {
        // The missing-time marker is a huge negative number, so it would otherwise pass as a very
        // early time and spoil both the cuts and the decode shift.
        if (p.pts == AV_NOPTS_VALUE || p.dts == AV_NOPTS_VALUE) {
            refuse(QStringLiteral("the source's video frames lack timestamps"));
        }
    }
    const std::vector<Cut> cuts = cleanCuts(packets, *firstShown);
    const std::int64_t end = streamEnd(packets);
    const double ticksPerSecond = 1 / av_q2d(video.timeBase);
    // Timeline second 0 is the first shown frame, not tick 0: with 1000 ticks per second and a
    // first frame at 80, 2.5 s becomes 2580.
    const auto ticks = [&](double seconds) { return static_cast<double>(*firstShown) + seconds * ticksPerSecond; };

    std::vector<Burst> bursts;
    for (const HiddenTimelineSegment& stretch : timeline) {
        if (stretch.kind != HiddenTimelineKind::watermark) continue;
        const double from = ticks(stretch.start);
        const double to = ticks(stretch.start + stretch.duration);
        if (!(to > from)) continue;
        // The last cut at or before the stretch, the first cut at or after its end.
        const auto after = std::upper_bound(cuts.begin(), cuts.end(), from,
                                            [](double t, const Cut& cut) { return t < static_cast<double>(cut.pts); });
        const std::size_t fromCut = after == cuts.begin() ? 0 : static_cast<std::size_t>(after - cuts.begin()) - 1;
        const auto reached = std::lower_bound(cuts.begin(), cuts.end(), to,
                                              [](const Cut& cut, double t) { return static_cast<double>(cut.pts) < t; });
        // With cuts at 0, 2, 4 and 6 s, a stretch from 2.5 to 3.5 s takes the cuts at 2 and 4. The
        // maximum keeps a stretch that ends at or before the first cut from becoming an empty
        // piece.
        const std::size_t toCut = std::max(static_cast<std::size_t>(reached - cuts.begin()), fromCut + 1);
        // Only the last burst is compared, so stretches must come in time order. Meeting at a cut
        // is enough to merge: adding 4.5 to 5 s to that example gives one piece from 2 to 6 s with
        // two windows, under the first stretch's index.
        if (!bursts.empty() && fromCut <= bursts.back().toCut) {
            bursts.back().toCut = std::max(bursts.back().toCut, toCut);
            bursts.back().windows.push_back({from, to});
        } else {
            bursts.push_back({fromCut, toCut, stretch.burstIndex, {{from, to}}});
        }
    }

    const auto makePiece = [&](HiddenTimelineKind kind, std::size_t fromCut, std::size_t toCut) {
        SegmentPiece piece;
        piece.kind = kind;
        piece.firstPacket = cuts[fromCut].packet;
        piece.endPacket = toCut < cuts.size() ? cuts[toCut].packet : packets.size();
        piece.startPts = cuts[fromCut].pts;
        piece.endPts = toCut < cuts.size() ? cuts[toCut].pts : end;
        // Discarded packets stay in the piece's range but are not counted as frames.
        for (std::size_t i = piece.firstPacket; i < piece.endPacket; ++i) {
            if (!packets[i].discard) ++piece.frameCount;
        }
        return piece;
    };

    std::vector<SegmentPiece> pieces;
    std::size_t cursor = 0;
    for (const Burst& burst : bursts) {
        if (cursor < burst.fromCut) pieces.push_back(makePiece(HiddenTimelineKind::copy, cursor, burst.fromCut));
        SegmentPiece piece = makePiece(HiddenTimelineKind::watermark, burst.fromCut, burst.toCut);
        piece.burstIndex = burst.burstIndex;
        for (const auto& [from, to] : burst.windows) {
            // Windows are clipped to the piece and counted in seconds from its start, so 2.5 to
            // 3.5 s in a piece starting at 2 s becomes 0.5 to 1.5.
            const double start = std::max(from, static_cast<double>(piece.startPts));
            const double stop = std::min(to, static_cast<double>(piece.endPts));
            piece.logoWindows.push_back({(start - static_cast<double>(piece.startPts)) / ticksPerSecond,
                                         (stop - static_cast<double>(piece.startPts)) / ticksPerSecond});
        }

        // Decode times of the re-encoded frames: pts − shift, after the packet before the piece and
        // before the packet after it; the source key frame's own lead where that fits.
        std::int64_t lastShown = piece.startPts;
        for (std::size_t i = piece.firstPacket; i < piece.endPacket; ++i) {
            if (!packets[i].discard) lastShown = std::max(lastShown, packets[i].pts);
        }
        const PacketTimes& first = packets[piece.firstPacket];
        const std::int64_t own = first.discard ? 0 : std::max<std::int64_t>(piece.startPts - first.dts, 0);
        std::int64_t lowest = 0;
        // The last frame's time minus the shift must fall below the next packet's decode time. For
        // frames at 80, 120 and 160 between decode times -40 and 120, the shift may run from 41 to
        // 119; a source lead of 80 fits and gives 0, 40 and 80.
        if (piece.endPacket < packets.size()) lowest = std::max(lowest, lastShown - packets[piece.endPacket].dts + 1);
        std::int64_t highest = std::numeric_limits<std::int64_t>::max();
        if (piece.firstPacket > 0) highest = piece.startPts - packets[piece.firstPacket - 1].dts - 1;
        // The clamp below is only defined when the range is not empty.
        if (lowest > highest) refuse(QStringLiteral("a re-encoded piece does not fit between the copied pieces' decode times"));
        piece.decodeTimeShift = std::clamp(own, lowest, highest);
        pieces.push_back(std::move(piece));
        cursor = burst.toCut;
    }
    // Without any logo stretch this makes the whole stream one copy piece; a burst that reaches
    // the end leaves nothing to add.
    if (cursor < cuts.size()) pieces.push_back(makePiece(HiddenTimelineKind::copy, cursor, cuts.size()));
    return pieces;
}

}  // namespace kivo::WatermarkRenderEngine
