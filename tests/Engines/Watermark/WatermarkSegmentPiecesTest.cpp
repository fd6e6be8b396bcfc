// test-label: unit
#include "Engines/Watermark/WatermarkSegmentPieces.h"

#include "Platform/Foundation/VideoErrors.h"

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::WatermarkRenderEngine;

namespace {

// A 25 fps stream in 1/25 s ticks (one tick a frame), a key frame every `gop` frames. With
// reordering, each GOP is decoded I, P2, B1, P4, B3, ... and decode times run one frame behind.
StreamPackets stream(int frames, int gop, bool reordered) {
    StreamPackets video;
    video.timeBase = {1, 25};
    for (int g = 0; g < frames; g += gop) {
        const int end = std::min(g + gop, frames);
        std::vector<int> order{g};
        for (int k = g + 1; k < end; k += 2) {
            if (reordered && k + 1 < end) {
                order.push_back(k + 1);
                order.push_back(k);
            } else {
                order.push_back(k);
                if (k + 1 < end) order.push_back(k + 1);
            }
        }
        for (const int pts : order) video.packets.push_back({pts, 0, 1, pts == g, false});
    }
    for (std::size_t i = 0; i < video.packets.size(); ++i) {
        video.packets[i].dts = static_cast<std::int64_t>(i) - (reordered ? 1 : 0);
    }
    return video;
}

HiddenTimelineSegment mark(double start, double end, std::int64_t burst = 0) {
    return {start, end - start, HiddenTimelineKind::watermark, burst};
}

struct Expected {
    HiddenTimelineKind kind;
    std::int64_t startPts;
    std::int64_t endPts;
    std::int64_t frames;
};

void expectPieces(const std::vector<SegmentPiece>& pieces, const std::vector<Expected>& expected) {
    ASSERT_EQ(pieces.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(pieces[i].kind, expected[i].kind) << i;
        EXPECT_EQ(pieces[i].startPts, expected[i].startPts) << i;
        EXPECT_EQ(pieces[i].endPts, expected[i].endPts) << i;
        EXPECT_EQ(pieces[i].frameCount, expected[i].frames) << i;
        if (i > 0) {
            EXPECT_EQ(pieces[i].firstPacket, pieces[i - 1].endPacket) << "pieces share no packet " << i;
        }
    }
}

}  // namespace

TEST(WatermarkSegmentPiecesTest, LogoStretchesWidenToTheKeyFramesAround) {
    const auto copy = HiddenTimelineKind::copy;
    const auto burst = HiddenTimelineKind::watermark;
    for (const bool reordered : {false, true}) {
        SCOPED_TRACE(reordered ? "reordered" : "in order");
        const StreamPackets video = stream(60, 10, reordered);
        // 1.3 s - 1.9 s is frames 32.5 - 47.5: key frames 30 and 50 enclose it.
        const auto pieces = keyFrameAlignedPieces({{0, 1.3, copy, {}}, mark(1.3, 1.9, 2), {1.9, 0.5, copy, {}}}, video);
        expectPieces(pieces, {{copy, 0, 30, 30}, {burst, 30, 50, 20}, {copy, 50, 60, 10}});
        EXPECT_EQ(pieces[1].burstIndex, 2);
        ASSERT_EQ(pieces[1].logoWindows.size(), 1u);
        EXPECT_NEAR(pieces[1].logoWindows[0].first, 0.1, 1e-9);
        EXPECT_NEAR(pieces[1].logoWindows[0].second, 0.7, 1e-9);
        EXPECT_EQ(pieces[0].packetCount(), 30);
        // Re-encoded frames decode as far ahead of their showing as the source's do.
        EXPECT_EQ(pieces[1].decodeTimeShift, reordered ? 1 : 0);
    }

    // Two stretches that share key frames make one piece carrying both windows; a stretch on a
    // key frame ends the piece there.
    const auto merged = keyFrameAlignedPieces({mark(0.5, 0.9), mark(1.0, 1.2, 1)}, stream(60, 10, true));
    expectPieces(merged, {{copy, 0, 10, 10}, {burst, 10, 30, 20}, {copy, 30, 60, 30}});
    EXPECT_EQ(merged[1].logoWindows.size(), 2u);
    EXPECT_EQ(merged[1].burstIndex, 0);

    // Stretches at both ends: the first piece starts with the file, the last ends with its last frame.
    expectPieces(keyFrameAlignedPieces({mark(0, 0.2), mark(2.1, 2.4, 1)}, stream(60, 10, true)),
                 {{burst, 0, 10, 10}, {copy, 10, 50, 40}, {burst, 50, 60, 10}});
}

TEST(WatermarkSegmentPiecesTest, OnlyKeyFramesACopyCanStartAtCount) {
    // Key frame 30 with a frame shown before it decoded after it (an open GOP): cutting there
    // would lose that frame, so the stretch widens to key frame 20.
    StreamPackets video = stream(60, 10, false);
    std::swap(video.packets[30].pts, video.packets[31].pts);
    video.packets[31].key = false;
    video.packets[30].key = true;
    const auto pieces = keyFrameAlignedPieces({mark(1.25, 1.5)}, video);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1].startPts, 20);

    // Shown before everything else: frames an edit list drops at the start still belong to the
    // first piece but are not counted.
    StreamPackets edited = stream(30, 10, false);
    edited.packets[0].discard = true;
    const auto first = keyFrameAlignedPieces({mark(0.5, 0.6)}, edited);
    EXPECT_EQ(first.front().startPts, 1);
    EXPECT_EQ(first.front().frameCount, 9);
    EXPECT_EQ(first.front().packetCount(), 10);
}

TEST(WatermarkSegmentPiecesTest, RefusesWhatCannotBeCut) {
    EXPECT_THROW(keyFrameAlignedPieces({mark(0, 1)}, StreamPackets{}), VideoProcessingError);
    StreamPackets untimed = stream(30, 10, false);
    untimed.packets[5].pts = AV_NOPTS_VALUE;
    EXPECT_THROW(keyFrameAlignedPieces({mark(0, 1)}, untimed), VideoProcessingError);
    // Decode times that leave no room for a re-encoded piece between its neighbours.
    StreamPackets crowded = stream(30, 10, false);
    crowded.packets[20].dts = 9;
    EXPECT_THROW(keyFrameAlignedPieces({mark(0.5, 0.6)}, crowded), VideoProcessingError);
}
