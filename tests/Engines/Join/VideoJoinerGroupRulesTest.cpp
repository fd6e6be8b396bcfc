// The pure rules of the grouped chunk route: filter chains, bit rates, the argument lists of the
// normalize runs and the final concat, and the progress windows.

#include "Engines/Join/VideoJoinerGrouped.h"

#include "Platform/Media/HardwareEncoders.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

constexpr std::uint32_t aac = fourCharCode("aac ");
constexpr std::uint32_t mp3 = fourCharCode(".mp3");

const QString kList = QStringLiteral("/tmp/kivo-join-ffmpeg-X/concat.txt");
const QString kChunk = QStringLiteral("/tmp/kivo-join-grouped-Y/chunk-000.mp4");

}  // namespace

TEST(VideoJoinerChunkArgs, FilterChainByRotationSizeAndRate) {
    struct Case {
        QSizeF size;
        VideoItem::Rotation rotation;
        std::int64_t rate;
        QString expected;
    } cases[] = {
        {{1920, 1080}, VideoItem::Rotation::right, 30,
         "transpose=clock,scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,"
         "fps=30,setpts=PTS-STARTPTS,setsar=1"},
        {{1080, 1920}, VideoItem::Rotation::left, 25,
         "transpose=cclock,scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/2,"
         "fps=25,setpts=PTS-STARTPTS,setsar=1"},
        {{640, 360}, VideoItem::Rotation::none, 24,
         "scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2,fps=24,"
         "setpts=PTS-STARTPTS,setsar=1"},
        // Halves go away from zero; a rate below 2 becomes 1.
        {{1079.5, 1920}, VideoItem::Rotation::none, 1,
         "scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/2,fps=1,"
         "setpts=PTS-STARTPTS,setsar=1"},
        {{1279.4, 720.6}, VideoItem::Rotation::none, 0,
         "scale=1279:721:force_original_aspect_ratio=decrease,pad=1279:721:(ow-iw)/2:(oh-ih)/2,fps=1,"
         "setpts=PTS-STARTPTS,setsar=1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ffmpegVideoFilter(c.size, c.rotation, c.rate), std::optional<QString>(c.expected)) << c.expected.toStdString();
    }
}

TEST(VideoJoinerChunkArgs, TargetBitRateByCanvasClass) {
    struct Case {
        QSizeF canvas;
        std::optional<std::int64_t> estimate;
        std::int64_t expected;
    } cases[] = {
        {{640, 360}, 10'000'000, 3'000'000},
        {{960, 540}, 2'000'000, 1'800'000},
        {{1920, 1080}, 2'000'000, 2'200'000},
        {{1080, 1920}, 6'000'000, 2'700'000},
        {{1920, 1080}, 12'000'000, 3'400'000},
        {{3840, 2160}, 20'000'000, 4'200'000},
        {{1920, 1080}, std::nullopt, 3'400'000},
        {{640, 360}, std::nullopt, 2'000'000},
        {{1280, 720}, std::nullopt, 3'400'000},  // the long side puts 1280 x 720 in the class above 1080
        {{1000, 1000}, std::nullopt, 3'400'000},
        {{3840, 2160}, std::nullopt, 4'200'000},
        // No clips: an estimate of 0 gives the lower bound of the class.
        {{640, 360}, 0, 1'200'000},
        {{960, 540}, 0, 1'800'000},
        {{1920, 1080}, 0, 2'200'000},
        // 0.45 x S is cut toward zero.
        {{1920, 1080}, 5'555'557, 2'500'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bitrate(c.canvas, c.estimate), c.expected)
            << c.canvas.width() << "x" << c.canvas.height() << " estimate " << c.estimate.value_or(-1);
    }
}

TEST(VideoJoinerChunkArgs, HardwareNormalizeListNamesTheRequestedEncoder) {
    const QString filter = *ffmpegVideoFilter({1920, 1080}, VideoItem::Rotation::right, 30);
    const QStringList expected = {
        "-hide_banner", "-stats_period", "0.5", "-y", "-fflags", "+genpts", "-f", "concat", "-safe", "0",
        "-i", kList, "-map", "0:v:0", "-map", "0:a?", "-vf", filter,
        "-c:v", "hevc_videotoolbox", "-allow_sw", "1", "-prio_speed", "1", "-realtime", "1",
        "-profile:v", "main", "-tag:v", "hvc1", "-b:v", "3400000", "-maxrate", "3400000", "-bufsize", "6800000",
        "-fps_mode", "cfr", "-r", "30", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0",
        "-pix_fmt", "yuv420p", "-avoid_negative_ts", "auto", "-movflags", "+faststart", "-shortest",
        "-progress", "pipe:1", "-c:a", "aac", "-b:a", "128k", kChunk};
    const QStringList args =
        hardwareNormalizeArgs(kList, kChunk, {1920, 1080}, VideoItem::Rotation::right, 30, 3'400'000, mp3);
    EXPECT_EQ(args, expected);
    EXPECT_EQ(args.size(), 60);

    // AAC in the first clip is copied: two audio arguments, 58 in all.
    const QStringList copied =
        hardwareNormalizeArgs(kList, kChunk, {1920, 1080}, VideoItem::Rotation::right, 30, 3'400'000, aac);
    ASSERT_EQ(copied.size(), 58);
    EXPECT_EQ(copied.mid(55, 2), QStringList({"-c:a", "copy"}));
    EXPECT_EQ(copied.last(), kChunk);
    EXPECT_EQ(copied.mid(0, 55), expected.mid(0, 55));
}

TEST(VideoJoinerChunkArgs, SoftwareRetryListHasConstantQualityAndNoBitRate) {
    const QString filter = *ffmpegVideoFilter({1080, 1920}, VideoItem::Rotation::left, 25);
    const QStringList expected = {
        "-hide_banner", "-stats_period", "0.5", "-y", "-fflags", "+genpts", "-f", "concat", "-safe", "0",
        "-i", kList, "-map", "0:v:0", "-map", "0:a?", "-vf", filter,
        "-c:v", "libx265", "-preset", "veryfast", "-crf", "22", "-profile:v", "main", "-tag:v", "hvc1",
        "-fps_mode", "cfr", "-r", "25", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
        "-pix_fmt", "yuv420p", "-avoid_negative_ts", "auto", "-movflags", "+faststart", "-shortest",
        "-progress", "pipe:1", "-c:a", "copy", kChunk};
    EXPECT_EQ(fallbackNormalizeArgs(kList, kChunk, {1080, 1920}, VideoItem::Rotation::left, 25, aac), expected);

    const QStringList noAudio =
        fallbackNormalizeArgs(kList, kChunk, {1080, 1920}, VideoItem::Rotation::left, 25, std::nullopt);
    EXPECT_EQ(noAudio.mid(noAudio.size() - 5), QStringList({"-c:a", "aac", "-b:a", "128k", kChunk}));
}

TEST(VideoJoinerChunkArgs, AudioChoiceFollowsTheFirstClipsFormat) {
    EXPECT_EQ(normalizeAudioArguments(aac), QStringList({"-c:a", "copy"}));
    EXPECT_EQ(normalizeAudioArguments(mp3), QStringList({"-c:a", "aac", "-b:a", "128k"}));
    EXPECT_EQ(normalizeAudioArguments(std::nullopt), QStringList({"-c:a", "aac", "-b:a", "128k"}));
}

TEST(VideoJoinerChunkArgs, FinalConcatStreamCopyList) {
    const QString list = QStringLiteral("/tmp/kivo-join-concat-Z/concat.txt");
    const QString out = QStringLiteral("/home/u/Joined it's.mp4");
    const QStringList expected = {"-hide_banner", "-stats_period", "0.5", "-y", "-fflags", "+genpts", "-f",
                                  "concat", "-safe", "0", "-i", list, "-map", "0:v:0", "-map", "0:a?", "-c",
                                  "copy", "-avoid_negative_ts", "make_zero", "-movflags", "+faststart",
                                  "-progress", "pipe:1", out};
    EXPECT_EQ(finalConcatCopyArgs(list, out), expected);
    EXPECT_EQ(expected.size(), 25);

    // Stitching several chunks: the video is copied, the audio made one continuous track as long
    // as the joined video.
    QStringList stitched = expected;
    stitched.replace(16, QStringLiteral("-c:v"));
    stitched.insert(18, QStringLiteral("-af"));
    stitched.insert(19, QStringLiteral("aresample=async=1:min_hard_comp=0.01:first_pts=0,apad,atrim=end=8.040000"));
    stitched.insert(20, QStringLiteral("-c:a"));
    stitched.insert(21, QStringLiteral("aac"));
    stitched.insert(22, QStringLiteral("-b:a"));
    stitched.insert(23, QStringLiteral("128k"));
    EXPECT_EQ(finalConcatCopyArgs(list, out, 8.04), stitched);
    EXPECT_EQ(stitchedAudioFilter(0), QStringLiteral("aresample=async=1:min_hard_comp=0.01:first_pts=0,apad,atrim=end=0.001000"));
}

TEST(VideoJoinerChunkArgs, FinalConcatFilterGraph) {
    EXPECT_EQ(finalConcatFilterGraph(1), QStringLiteral("[0:v:0][0:a:0]concat=n=1:v=1:a=1[v][a]"));
    EXPECT_EQ(finalConcatFilterGraph(2), QStringLiteral("[0:v:0][0:a:0][1:v:0][1:a:0]concat=n=2:v=1:a=1[v][a]"));
    EXPECT_EQ(finalConcatFilterGraph(11).count(QStringLiteral(":a:0]")), 11);
    EXPECT_TRUE(finalConcatFilterGraph(11).contains(QStringLiteral("[10:v:0][10:a:0]concat=n=11")));
}

TEST(VideoJoinerChunkArgs, FinalConcatCompatibilityEncodeList) {
    const QStringList chunks = {"/t/chunk-000.mp4", "/t/chunk-001.mp4", "/t/chunk-002.mp4"};
    const QString out = QStringLiteral("/out/Joined.mp4");
    const QStringList args = finalConcatEncodeArgs(chunks, out, 25, bitrate({1920, 1080}, std::nullopt));
    const QStringList expected = {
        "-hide_banner", "-stats_period", "0.5", "-y",
        "-i", chunks[0], "-i", chunks[1], "-i", chunks[2],
        "-filter_complex", finalConcatFilterGraph(3), "-map", "[v]", "-map", "[a]",
        "-c:v", "hevc_videotoolbox", "-allow_sw", "1", "-prio_speed", "1", "-realtime", "1",
        "-profile:v", "main", "-tag:v", "hvc1", "-b:v", "3400000", "-maxrate", "3400000", "-bufsize", "6800000",
        "-fps_mode", "cfr", "-r", "25", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
        "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", "-shortest", "-progress", "pipe:1", out};
    EXPECT_EQ(args, expected);
    for (int n : {1, 2, 5}) {
        QStringList many;
        for (int i = 0; i < n; ++i) many << chunks[0];
        EXPECT_EQ(finalConcatEncodeArgs(many, out, 30, 2'000'000).size(), 4 + 2 * n + 48);
    }
    EXPECT_FALSE(args.contains(QStringLiteral("+genpts")));
}

TEST(VideoJoinerChunkArgs, ProgressWindowsShareTheBarByDuration) {
    // 40 s and 60 s: 0.02 + 0.4 p, then 0.42 + 0.6 p, which meets the 0.96 ceiling at p = 0.9.
    const auto windows = chunkProgressWindows({40, 60}, 100);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_DOUBLE_EQ(windows[0].map(0), 0.02);
    EXPECT_DOUBLE_EQ(windows[0].map(0.5), 0.22);
    EXPECT_DOUBLE_EQ(windows[0].map(1), 0.42);
    EXPECT_DOUBLE_EQ(windows[1].map(0), 0.42);
    EXPECT_NEAR(windows[1].map(0.5), 0.72, 1e-12);
    EXPECT_NEAR(windows[1].map(0.9), 0.96, 1e-12);
    EXPECT_DOUBLE_EQ(windows[1].map(1), 0.96);
    // Reports out of range are clamped first; NaN counts as 0.
    EXPECT_DOUBLE_EQ(windows[0].map(-3), 0.02);
    EXPECT_DOUBLE_EQ(windows[0].map(7), 0.42);
    EXPECT_DOUBLE_EQ(windows[0].map(std::nan("")), 0.02);
}

TEST(VideoJoinerChunkArgs, ProgressNeverGoesBackAcrossGroupsNorAboveTheCeiling) {
    // Unknown durations (each group at least 1 ms) against a zero total: each span is 1, so the
    // bases saturate at the ceiling at once.
    for (const auto& [durations, total] : std::vector<std::pair<std::vector<double>, double>>{
             {{0.001, 0.001, 0.001}, 0}, {{2, 2, 2, 2}, 8}, {{10, 0.001, 5}, 15.001}, {{1}, 1}}) {
        const auto windows = chunkProgressWindows(durations, total);
        double last = 0;
        for (const auto& window : windows) {
            for (double p : {0.0, 0.02, 0.25, 0.5, 0.98, 1.0}) {
                const double value = window.map(p);
                EXPECT_GE(value, last);
                EXPECT_LE(value, chunkProgressCeiling);
                last = value;
            }
        }
    }
}

// Groups of 40 s and 60 s encoded at once: each report counts with its group's share, a
// software retry (its run's first report, 0.02) starts the group over on the bar, any other
// lower report holds the bar, and everything stays within 0.96.
TEST(VideoJoinerChunkArgs, ProgressOfChunksMadeAtOnceAddsUpAndRestartsOnlyOnARetry) {
    std::vector<double> seen;
    ChunkProgress progress(chunkProgressWindows({40, 60}, 100), [&](double value) { seen.push_back(value); });
    const struct {
        std::size_t group;
        double fraction;
        std::optional<double> passedOn;
    } steps[] = {
        {1, 0.02, 0.032},   // 0.02 + 0.6 x 0.02
        {0, 0.5, 0.232},    // + 0.4 x 0.5
        {1, 0.5, 0.52},
        {1, 0.4, {}},       // out of order: the bar holds
        {1, 0.02, 0.232},   // the second group's retry starts over: 0.02 + 0.2 + 0.6 x 0.02
        {1, std::nan(""), {}},
        {1, 0.6, 0.58},
        {7, 1.0, {}},       // no such group
        {0, 1.0, 0.78},     // finish
        {1, 1.0, 0.96},     // 1.02, capped
        {1, 2.0, {}},
    };
    for (const auto& step : steps) {
        const std::size_t before = seen.size();
        progress.report(step.group, step.fraction);
        if (step.passedOn) {
            ASSERT_EQ(seen.size(), before + 1) << step.group << " " << step.fraction;
            EXPECT_NEAR(seen.back(), *step.passedOn, 1e-12);
        } else {
            EXPECT_EQ(seen.size(), before) << step.group << " " << step.fraction;
        }
    }
}

TEST(VideoJoinerChunkArgs, FinalConcatReportsLieBetween096And099) {
    EXPECT_DOUBLE_EQ(finalConcatProgress(0), 0.96);
    EXPECT_DOUBLE_EQ(finalConcatProgress(-1), 0.96);
    EXPECT_DOUBLE_EQ(finalConcatProgress(std::nan("")), 0.96);
    EXPECT_NEAR(finalConcatProgress(0.02), 0.9606, 1e-12);
    EXPECT_NEAR(finalConcatProgress(0.98), 0.9894, 1e-12);
    EXPECT_DOUBLE_EQ(finalConcatProgress(1), 0.99);
    EXPECT_DOUBLE_EQ(finalConcatProgress(5), 0.99);
}

TEST(VideoJoinerChunkArgs, UniformAudioFormOfTheNormalizeLists) {
    const QStringList hardware =
        hardwareNormalizeArgs(kList, kChunk, {1920, 1080}, VideoItem::Rotation::none, 25, 3'400'000, aac);
    // With audio: the audio arguments become AAC 48 kHz stereo, padded to the video with
    // silence; nothing else changes.
    const QStringList withAudio = withUniformAudio(hardware, true, 4);
    EXPECT_EQ(withAudio.mid(0, 55), hardware.mid(0, 55));
    EXPECT_EQ(withAudio.mid(55), QStringList({"-af", "aresample=async=1:first_pts=0,apad", "-c:a", "aac", "-b:a",
                                              "128k", "-ar", "48000", "-ac", "2", kChunk}));

    // Without audio: a silent input a second longer than the group after the list, mapped as
    // the audio ("-shortest" ends the chunk with the video).
    const QStringList software =
        fallbackNormalizeArgs(kList, kChunk, {1920, 1080}, VideoItem::Rotation::none, 25, std::nullopt);
    const QStringList silent = withUniformAudio(software, false, 4.5);
    EXPECT_EQ(silent.mid(0, 12), software.mid(0, 12));
    EXPECT_EQ(silent.mid(12, 6), QStringList({"-f", "lavfi", "-t", "5.500", "-i", "anullsrc=r=48000:cl=stereo"}));
    EXPECT_EQ(silent.mid(18, 4), QStringList({"-map", "0:v:0", "-map", "1:a:0"}));
    EXPECT_FALSE(silent.contains(QStringLiteral("0:a?")));
    EXPECT_EQ(silent.mid(silent.size() - 9),
              QStringList({"-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2", kChunk}));
}

// What actually runs here without a working hardware encoder: libx265 at the nearest preset,
// the requested encoder's own options dropped, bit rate, GOP, profile, tag and pixel format kept.
TEST(VideoJoinerChunkArgs, MappedListsRunLibx265WhenNoHardwareEncoderWorks) {
    HardwareEncoders::setHardwareProbeForTesting([](HardwareEncoders::VideoCodec) { return false; });
    const QStringList requested =
        hardwareNormalizeArgs(kList, kChunk, {1920, 1080}, VideoItem::Rotation::right, 30, 3'400'000, aac);
    const QStringList mapped = HardwareEncoders::mapArguments(requested);
    const QStringList expected = {
        "-hide_banner", "-stats_period", "0.5", "-y", "-fflags", "+genpts", "-f", "concat", "-safe", "0",
        "-i", kList, "-map", "0:v:0", "-map", "0:a?", "-vf", *ffmpegVideoFilter({1920, 1080}, VideoItem::Rotation::right, 30),
        "-c:v", "libx265", "-preset", "ultrafast", "-profile:v", "main", "-tag:v", "hvc1",
        "-b:v", "3400000", "-maxrate", "3400000", "-bufsize", "6800000",
        "-fps_mode", "cfr", "-r", "30", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0",
        "-pix_fmt", "yuv420p", "-avoid_negative_ts", "auto", "-movflags", "+faststart", "-shortest",
        "-progress", "pipe:1", "-c:a", "copy", kChunk};
    EXPECT_EQ(mapped, expected) << mapped.join(' ').toStdString();

    const QStringList chunks = {"/t/chunk-000.mp4", "/t/chunk-001.mp4"};
    const QStringList encode = HardwareEncoders::mapArguments(finalConcatEncodeArgs(chunks, kChunk, 25, 3'400'000));
    const qsizetype encoder = encode.indexOf(QStringLiteral("-c:v"));
    ASSERT_GE(encoder, 0);
    EXPECT_EQ(encode.mid(encoder, 4), QStringList({"-c:v", "libx265", "-preset", "ultrafast"}));
    for (const char* dropped : {"-allow_sw", "-prio_speed", "-realtime"}) {
        EXPECT_FALSE(mapped.contains(QString::fromLatin1(dropped))) << dropped;
        EXPECT_FALSE(encode.contains(QString::fromLatin1(dropped))) << dropped;
    }
    EXPECT_EQ(encode.size(), 4 + 2 * 2 + 48 - 6 + 2);  // three option pairs dropped, a preset added
    HardwareEncoders::setHardwareProbeForTesting({});
}
