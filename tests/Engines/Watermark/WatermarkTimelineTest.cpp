// test-label: unit
#include "Engines/Watermark/WatermarkFFmpegArguments.h"
#include "Engines/Watermark/WatermarkTimeline.h"

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::WatermarkRenderEngine;

namespace {

WatermarkSourceInfo source(double width, double height, double fps) {
    WatermarkSourceInfo info;
    info.duration = 60;
    info.size = QSizeF(width, height);
    info.fps = fps;
    info.videoCodecName = QStringLiteral("h264");
    return info;
}

// Three 5 s bursts at 9.7089, 23.8270 and 45.5089 s. The expected times and filter expressions in
// several tests below come from these starts, so a change in the planner shows up here too.
WatermarkPlan seed42Plan() { return WatermarkHiddenSettings().buildPlan(60, false, 42); }

// An expected stretch, written with its end instead of its length so that neighbours can be seen
// to meet. The burst is empty for copies.
struct Stretch {
    double start;
    double end;
    HiddenTimelineKind kind;
    std::optional<std::int64_t> burst;
};

// Checks each stretch's start, end, kind and burst. The size check comes first and is fatal, as
// the loop indexes both lists.
void expectTimeline(const std::vector<HiddenTimelineSegment>& timeline, const std::vector<Stretch>& expected) {
    ASSERT_EQ(timeline.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(timeline[i].start, expected[i].start, 1e-4) << i;
        EXPECT_NEAR(timeline[i].start + timeline[i].duration, expected[i].end, 1e-4) << i;
        EXPECT_EQ(timeline[i].kind, expected[i].kind) << i;
        EXPECT_EQ(timeline[i].burstIndex, expected[i].burst) << i;
    }
}

}  // namespace

TEST(WatermarkTimelineTest, MergesPadsAndCutsTheVideo) {
    const auto copy = HiddenTimelineKind::copy;
    const auto mark = HiddenTimelineKind::watermark;
    const WatermarkPlan plan = seed42Plan();
    // The first two bursts merge: 9.7089 less the 0.12 s lead gives 9.5889, and 28.8270 plus the
    // 0.16 s tail gives 28.9870. The merged stretch keeps the index of its first burst, so the
    // next one is 2, not 1.
    expectTimeline(buildHiddenTimeline(60, plan, source(1920, 1080, 30), false),
                   {{0, 9.5889, copy, {}}, {9.5889, 28.9870, mark, 0}, {28.9870, 45.3889, copy, {}},
                    {45.3889, 50.6689, mark, 2}, {50.6689, 60, copy, {}}});
    // The 9.118 s gap merges in normal mode (below 10 s) but not in quick mode (8 s).
    EXPECT_EQ(mergeHiddenBursts(plan.segments, 60, false).size(), 2u);
    EXPECT_EQ(mergeHiddenBursts(plan.segments, 60, true).size(), 3u);
    // Merging works on the bursts before padding: from 9.7089 to 28.8270 is 19.1181 s, without
    // lead or tail.
    EXPECT_NEAR(mergeHiddenBursts(plan.segments, 60, false)[0].duration, 19.1181, 1e-4);

    // A burst at 0 gets no lead; one reaching past the end is cut there.
    const WatermarkPlan edges{1, 20, {WatermarkSegment(0, 2, 0), WatermarkSegment(19, 5, 1)}};
    expectTimeline(buildHiddenTimeline(20, edges, source(640, 360, 30), false),
                   {{0, 2.16, mark, 0}, {2.16, 18.88, copy, {}}, {18.88, 20, mark, 1}});

    // With no length there is no timeline, not even a copy; with a length but no bursts, one copy
    // covers it all.
    EXPECT_TRUE(buildHiddenTimeline(0, plan, source(640, 360, 30), false).empty());
    expectTimeline(buildHiddenTimeline(5, WatermarkPlan{}, source(640, 360, 30), false), {{0, 5, copy, {}}});
}

TEST(WatermarkTimelineTest, PadsFollowTheFrameRate) {
    struct Case {
        double fps;
        double lead;
        double tail;
    };
    // These values fit a lead of three frames and a tail of four, kept within 0.12 to 0.25 s and
    // 0.16 to 0.35 s. At 24 fps that is 3/24 = 0.125 and 4/24; at 60 fps the lower limits hold,
    // and at 0.5 fps the upper ones.
    for (const Case& c : std::vector<Case>{{24, 0.125, 1.0 / 6}, {25, 0.12, 0.16}, {30, 0.12, 0.16}, {60, 0.12, 0.16},
                                           {0.5, 0.25, 0.35}}) {
        const WatermarkPlan plan{1, 60, {WatermarkSegment(20, 2, 0)}};
        const auto timeline = buildHiddenTimeline(60, plan, source(640, 360, c.fps), false);
        ASSERT_EQ(timeline.size(), 3u) << c.fps;
        EXPECT_NEAR(timeline[1].start, 20 - c.lead, 1e-9) << c.fps;
        EXPECT_NEAR(timeline[1].start + timeline[1].duration, 22 + c.tail, 1e-9) << c.fps;
    }
}

TEST(WatermarkArgumentsTest, FilterGraphAndEnableExpression) {
    // The expression uses the bursts themselves, not the padded stretches, with times rounded to
    // milliseconds. Each between() is 1 inside its burst and 0 outside, so the sum is nonzero
    // whenever some burst is on.
    EXPECT_EQ(hiddenEnableExpression(seed42Plan()),
              QStringLiteral("between(t,9.709,14.709)+between(t,23.827,28.827)+between(t,45.509,50.509)"));
    // Without bursts there is no expression, as opposed to an empty one.
    EXPECT_EQ(hiddenEnableExpression(WatermarkPlan{}), std::nullopt);

    const WatermarkSourceInfo hd = source(1920, 1080, 30);
    const WatermarkAppearance appearance;
    EXPECT_EQ(logoWidth(hd, appearance), 389);
    EXPECT_EQ(xPadding(hd, appearance), 96);
    // Scaling to 389:-1 keeps the logo's proportions, and the mixer multiplies its alpha by the
    // opacity. The default placement is top centre, so only the vertical padding of 54, 5 percent
    // of 1080, appears in the graph.
    EXPECT_EQ(buildFilterGraph(logoWidth(hd, appearance), overlayAlpha(appearance),
                               overlayExpressions(appearance.placement, xPadding(hd, appearance), yPadding(hd, appearance)),
                               std::nullopt),
              QStringLiteral("[1:v]format=rgba,scale=389:-1,colorchannelmixer=aa=1.000[wm];"
                             "[0:v][wm]overlay=x=(main_w-overlay_w)/2:y=54[vout]"));
    // Five percent of 100 would be 5 pixels; padding does not go below 8.
    EXPECT_EQ(xPadding(source(100, 100, 30), appearance), 8);
    // A scale of 5 percent would give fewer than 64 pixels here, which is the smallest logo width.
    EXPECT_EQ(logoWidth(source(640, 360, 30), WatermarkAppearance(WatermarkPlacement::topCenter, 1.0, 5)), 64);

    WatermarkAppearance faint;
    faint.opacity = 0;
    // Opacity is clamped to 0.05 to 1, so a logo set to 0 is still faintly there.
    EXPECT_EQ(overlayAlpha(faint), 0.05);
    faint.opacity = 1.5;
    EXPECT_EQ(overlayAlpha(faint), 1.0);

    // Right and bottom count back from the far edge with the logo's own size taken off. A centred
    // direction ignores its padding, as the 7 in the next case shows.
    EXPECT_EQ(overlayExpressions(WatermarkPlacement::bottomRight, 12, 7),
              (OverlayExpressions{QStringLiteral("main_w-overlay_w-12"), QStringLiteral("main_h-overlay_h-7")}));
    EXPECT_EQ(overlayExpressions(WatermarkPlacement::centerLeft, 12, 7),
              (OverlayExpressions{QStringLiteral("12"), QStringLiteral("(main_h-overlay_h)/2")}));
}

TEST(WatermarkArgumentsTest, EncoderRatesAndFrameRate) {
    struct Case {
        double width;
        double height;
        QString rate;
        QString buffer;
    };
    // The buffer is twice the rate in each case. For 1080p the rate is 1920 * 1080 * 30 * 0.05 =
    // 3110400.
    for (const Case& c : std::vector<Case>{{1920, 1080, "3110400", "6220800"},
                                           {1280, 720, "1200000", "2400000"},
                                           {3840, 2160, "14432256", "28864512"}}) {
        EXPECT_EQ(bitrateString(source(c.width, c.height, 30)), c.rate);
        EXPECT_EQ(bufferBitrateString(source(c.width, c.height, 30)), c.buffer);
    }
    // At a constant 30 fps a key frame comes at the latest every 60 frames, so every 2 s, and none
    // is added at scene cuts. When the rate is left alone, no such option appears at all.
    EXPECT_EQ(fpsArgs(source(1920, 1080, 59.94), true),
              QStringList({"-fps_mode", "cfr", "-r", "30", "-g", "60", "-keyint_min", "30", "-sc_threshold", "0"}));
    EXPECT_TRUE(fpsArgs(source(1920, 1080, 30), false).isEmpty());

    WatermarkSourceInfo info = source(1920, 1080, 30);
    // Names are matched without regard to case, and the tag "hvc1" counts as HEVC just like the
    // codec name.
    for (const char* name : {"HEVC", "hvc1"}) {
        info.videoCodecName = QString::fromLatin1(name);
        EXPECT_EQ(videoCodecConfig(info), (VideoCodecConfig{"hevc_videotoolbox", "libx265", "hvc1"}));
    }
    // Codecs other than HEVC, such as prores here, fall back to h264 output.
    info.videoCodecName = QStringLiteral("prores");
    EXPECT_EQ(videoCodecConfig(info), (VideoCodecConfig{"h264_videotoolbox", "libx264", "avc1"}));
}

TEST(WatermarkArgumentsTest, SinglePassListsByAudioAndEncoder) {
    WatermarkSourceInfo info = source(1920, 1080, 59.94);
    info.hasAudioTrack = true;
    info.audioCodecName = QStringLiteral("AAC");
    WatermarkSettings settings;
    settings.mode = WatermarkMode::hidden;
    const QStringList hardware =
        buildArguments("/in/a.mp4", "/out/a copy.mp4", "/cache/logo.png", settings, info, seed42Plan(), true);
    // The whole list is compared because ffmpeg applies options to the next file on the line, so
    // their order matters. "-loop 1" turns the logo into an endless stream, and "shortest" ends
    // the output with the video. The bit rate follows the source's rate, 1920 * 1080 * 59.94 *
    // 0.05 = 6214579, although the output runs at 30 fps. "AAC" sound is copied despite its
    // capitals.
    const QStringList expected = {
        "-hide_banner", "-stats_period", "0.5", "-y", "-i", "/in/a.mp4", "-loop", "1", "-i", "/cache/logo.png",
        "-filter_complex",
        "[1:v]format=rgba,scale=389:-1,colorchannelmixer=aa=1.000[wm];[0:v][wm]overlay=x=(main_w-overlay_w)/2:y=54"
        ":shortest=1:enable='between(t,9.709,14.709)+between(t,23.827,28.827)+between(t,45.509,50.509)'[vout]",
        "-map", "[vout]", "-map", "0:a?", "-pix_fmt", "yuv420p", "-c:v", "h264_videotoolbox", "-profile:v", "main",
        "-allow_sw", "0", "-realtime", "1", "-prio_speed", "1", "-tag:v", "avc1", "-b:v", "6214579", "-maxrate",
        "6214579", "-bufsize", "12429158", "-fps_mode", "cfr", "-r", "30", "-g", "60", "-keyint_min", "30",
        "-sc_threshold", "0", "-c:a", "copy", "-shortest", "-movflags", "+faststart", "-progress", "pipe:1",
        "/out/a copy.mp4"};
    EXPECT_EQ(hardware, expected);

    struct AudioCase {
        bool hasAudio;
        std::optional<QString> codec;
        std::optional<std::int64_t> channels;
        QStringList audio;
    };
    // Sound that is not known to be AAC is encoded again: 96k for one channel, 160k for six, and
    // 128k when the channel count is unknown. Without a track, "-an" is given.
    for (const AudioCase& c : std::vector<AudioCase>{{false, {}, {}, {"-an"}},
                                                     {true, "opus", 6, {"-c:a", "aac", "-b:a", "160k"}},
                                                     {true, {}, {}, {"-c:a", "aac", "-b:a", "128k"}},
                                                     {true, "mp3", 1, {"-c:a", "aac", "-b:a", "96k"}}}) {
        WatermarkSourceInfo audioInfo = source(1280, 720, 25);
        audioInfo.hasAudioTrack = c.hasAudio;
        audioInfo.audioCodecName = c.codec;
        audioInfo.audioChannels = c.channels;
        settings.mode = WatermarkMode::full;
        const QStringList software = buildArguments("in", "out", "logo", settings, audioInfo, seed42Plan(), false);
        // Skips "-tag:v" and its value. With the software encoder in full mode, the sound options
        // come right after them.
        const auto tail = software.mid(software.indexOf("-tag:v") + 2);
        EXPECT_EQ(tail.mid(0, c.audio.size()), c.audio);
        EXPECT_FALSE(software.join(' ').contains("enable=")) << "full mode has the logo throughout";
        EXPECT_EQ(software.mid(software.indexOf("-c:v"), 4), QStringList({"-c:v", "libx264", "-preset", "veryfast"}));
    }
}

TEST(WatermarkArgumentsTest, HiddenRoutePieces) {
    WatermarkSourceInfo info = source(1920, 1080, 60);
    info.hasAudioTrack = true;
    info.audioCodecName = QStringLiteral("aac");
    info.audioChannels = 2;
    // Video stream 0 with ticks of 1/15360 s, starting at 0. One frame at 60 fps is 256 ticks.
    const SegmentSource at60{0, 1, 15360, 0, pieceTimescale(15360)};
    // The piece holds packets 120 up to but not including 225, so 105 frames or 1.75 s, from tick
    // 30720 (2 s) to 57600 (3.75 s). The values must agree with each other, as the arguments draw
    // on several of them.
    SegmentPiece burst;
    burst.kind = HiddenTimelineKind::watermark;
    burst.firstPacket = 120;
    burst.endPacket = 225;
    burst.startPts = 30720;  // 2 s
    burst.endPts = 57600;
    burst.frameCount = 105;
    burst.logoWindows = {{0.18, 1.56}};
    // Two frames of 256 ticks. Without B-frames the encoder decodes each frame at its showing
    // time, so "setts" moves the decode times back by this amount to match the lead that the
    // source's own packets have.
    burst.decodeTimeShift = 512;
    const QStringList piece = burstPieceArguments("in.mp4", "segment-001.mp4", "logo.png", burst, WatermarkSettings{}, info, at60);
    // Stored frames as the copies keep them; one logo picture (no loop).
    EXPECT_EQ(piece.mid(4, 7), QStringList({"-ss", "2.000000", "-noautorotate", "-i", "in.mp4", "-i", "logo.png"}));
    EXPECT_EQ(piece.mid(piece.indexOf("-c:v"), 4), QStringList({"-c:v", "h264_videotoolbox", "-profile:v", "high"}));
    // The window counts from the start of the piece, not of the video, because seeking before the
    // input makes its times start at 0. Its end is exclusive, so a frame at exactly 1.56 s has no
    // logo.
    EXPECT_TRUE(piece[piece.indexOf("-filter_complex") + 1].contains(
        "[0:0][wm]overlay=x=(main_w-overlay_w)/2:y=54:enable='gte(t,0.180000)*lt(t,1.560000)'[vout]"));
    // The source's frames, times and time base as they are; no sound in a piece.
    EXPECT_EQ(piece.mid(piece.indexOf("-bf"), 12),
              QStringList({"-bf", "0", "-fps_mode", "passthrough", "-enc_time_base:v", "1/15360", "-frames:v", "105",
                           "-bsf:v", "setts=dts=DTS-512", "-an", "-video_track_timescale"}));
    // A forced frame rate would add or drop frames, and the piece would no longer fit between its
    // neighbours.
    EXPECT_FALSE(piece.contains("-r"));
    EXPECT_FALSE(piece.contains("0:a?"));
    EXPECT_EQ(piece.last(), "segment-001.mp4");

    // The first piece: packet and time both start at 0, so the arguments below contain no "-ss",
    // and the frame count alone tells ffmpeg where to stop.
    SegmentPiece copy;
    copy.endPacket = 120;
    copy.endPts = 30720;
    copy.frameCount = 120;
    EXPECT_EQ(copyPieceArguments("in.mp4", "segment-000.mp4", copy, info, at60),
              QStringList({"-hide_banner", "-stats_period", "0.5", "-y", "-i", "in.mp4", "-map", "0:0", "-c:v", "copy",
                           "-frames:v", "120", "-an", "-video_track_timescale", "15360", "-progress", "pipe:1",
                           "segment-000.mp4"}));
    // A file that starts late: "-ss" counts from its start.
    const SegmentSource late{1, 1, 15360, 1'400'000, 15360};
    // The piece starts at 2 s on the stream's clock and the file at 1.4 s, so the seek is 0.6 s.
    // The stream index 1 shows up in the map as "0:1".
    const QStringList later = copyPieceArguments("in.mp4", "p", burst, info, late);
    EXPECT_EQ(later.mid(4, 6), QStringList({"-ss", "0.600000", "-i", "in.mp4", "-map", "0:1"}));

    // Shown upside down: the logo turned, on the opposite cell.
    WatermarkSourceInfo turned = info;
    turned.rotation = -180;
    const QStringList upsideDown = burstPieceArguments("in", "p", "l", burst, WatermarkSettings{}, turned, at60);
    // Flipping both ways is a half turn. The stored picture stays upside down until it is shown,
    // so the viewer's top edge is the stored bottom edge, and y=54 becomes main_h-overlay_h-54.
    EXPECT_TRUE(upsideDown[upsideDown.indexOf("-filter_complex") + 1].contains(
        ",hflip,vflip[wm];[0:0][wm]overlay=x=(main_w-overlay_w)/2:y=main_h-overlay_h-54:"));

    info.videoCodecName = QStringLiteral("hevc");
    const QStringList hevc = burstPieceArguments("in", "p", "l", burst, WatermarkSettings{}, info, at60);
    EXPECT_EQ(hevc.mid(hevc.indexOf("-c:v"), 4), QStringList({"-c:v", "hevc_videotoolbox", "-profile:v", "main"}));
    // The conversion to Annex B comes before the shift of decode times. Copied HEVC pieces get the
    // same conversion, so both kinds reach the join in one form.
    EXPECT_EQ(hevc[hevc.indexOf("-bsf:v") + 1], "hevc_mp4toannexb,setts=dts=DTS-512");
    const QStringList hevcCopy = copyPieceArguments("in", "p", copy, info, at60);
    EXPECT_EQ(hevcCopy[hevcCopy.indexOf("-bsf:v") + 1], "hevc_mp4toannexb");

    EXPECT_EQ(pieceTimescale(15360), 15360);
    EXPECT_EQ(pieceTimescale(30000), 30000);
    // Small time scales are doubled until they reach at least 10000: 600 * 32 = 19200 and 25 * 512
    // = 12800. A whole multiple keeps each source tick exact, and larger scales stay as they are.
    EXPECT_EQ(pieceTimescale(600), 19200);
    EXPECT_EQ(pieceTimescale(25), 12800);
}

TEST(WatermarkArgumentsTest, JoinTakesTheSourcesSound) {
    WatermarkSourceInfo info = source(1920, 1080, 30);
    const SegmentSource at30{0, 1, 15360, 0, 15360};
    // With no sound track the source is not even opened as a second input; the listed pieces are
    // joined by copying.
    EXPECT_EQ(concatArguments("list.txt", "in.mp4", "out.mp4", info, at30, 0),
              QStringList({"-hide_banner", "-stats_period", "0.5", "-y", "-f", "concat", "-safe", "0", "-i", "list.txt",
                           "-map", "0:v:0", "-c:v", "copy", "-tag:v", "avc1", "-an", "-video_track_timescale", "15360",
                           "-movflags", "+faststart", "-progress", "pipe:1", "out.mp4"}));
    info.hasAudioTrack = true;
    info.audioCodecName = QStringLiteral("AAC");
    const QStringList copied = concatArguments("list.txt", "in.mp4", "out.mp4", info, at30, 0.5);
    // An input option applies to the next "-i" only, so the 0.5 s offset moves the joined pieces
    // and not the sound, which comes from the source as the second input.
    EXPECT_EQ(copied.mid(4, 12), QStringList({"-itsoffset", "0.500000", "-f", "concat", "-safe", "0", "-i", "list.txt",
                                              "-i", "in.mp4", "-map", "0:v:0"}));
    // The search starts after "0:v:0" to find the second "-map". The question mark lets ffmpeg go
    // on if the source turns out to have no sound stream.
    EXPECT_EQ(copied.mid(copied.indexOf("-map", copied.indexOf("0:v:0")), 8),
              QStringList({"-map", "1:a?", "-c:v", "copy", "-tag:v", "avc1", "-c:a", "copy"}));
    info.audioCodecName = QStringLiteral("opus");
    info.audioChannels = 6;
    const QStringList encoded = concatArguments("list.txt", "in.mp4", "out.mp4", info, at30, 0);
    // Sound that cannot be copied gets the same AAC rates as in the single pass.
    EXPECT_EQ(encoded.mid(encoded.indexOf("-c:a"), 4), QStringList({"-c:a", "aac", "-b:a", "160k"}));
}
