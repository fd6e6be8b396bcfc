// The pure rules of the grouped chunk route: filter chains, bit rates, the argument lists of the
// normalize runs and the final concat, and the progress windows.

#include "Engines/Join/VideoJoinerGrouped.h"

#include "Platform/Media/HardwareEncoders.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

constexpr std::uint32_t aac = fourCC("aac ");
constexpr std::uint32_t mp3 = fourCC(".mp3");

const QString kList = QStringLiteral("/tmp/kivo-join-ffmpeg-X/concat.txt");
const QString kChunk = QStringLiteral("/tmp/kivo-join-grouped-Y/chunk-000.mp4");

// The value after the first `option`, or none.
std::optional<QString> valueOf(const QStringList& args, const char* option) {
    const qsizetype at = args.indexOf(QString::fromLatin1(option));
    if (at < 0 || at + 1 >= args.size()) return std::nullopt;
    return args[at + 1];
}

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
    // Pixels that are not square are made square at the shown shape before the fit (which keeps
    // the stored proportions); a square pixel aspect changes nothing.
    EXPECT_EQ(ffmpegVideoFilter({1024, 576}, VideoItem::Rotation::left, 25, PixelShape(64, 45)),
              std::optional<QString>(QStringLiteral(
                  "scale=trunc(iw*sar/2+0.5)*2:ih,setsar=1,transpose=cclock,scale=1024:576:force_original_aspect_ratio="
                  "decrease,pad=1024:576:(ow-iw)/2:(oh-ih)/2,fps=25,setpts=PTS-STARTPTS,setsar=1")));
    EXPECT_EQ(ffmpegVideoFilter({640, 360}, VideoItem::Rotation::none, 24, PixelShape(3, 3)),
              ffmpegVideoFilter({640, 360}, VideoItem::Rotation::none, 24));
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

namespace {

// The properties every ffmpeg argument list of the route must have: the output path last and
// nowhere else, no option given twice (ffmpeg takes the last one silently), every option that
// takes a value followed by one, and the progress going to standard output.
void expectWellFormed(const QStringList& args, const QString& output) {
    SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
    ASSERT_FALSE(args.isEmpty());
    EXPECT_EQ(args.last(), output);
    EXPECT_EQ(args.count(output), 1);
    EXPECT_EQ(valueOf(args, "-progress"), QStringLiteral("pipe:1"));
    static const QStringList flags = {"-hide_banner", "-y", "-shortest", "-copyts"};
    static const QStringList repeatable = {"-i", "-map", "-f", "-t"};
    QStringList seen;
    for (qsizetype i = 0; i + 1 < args.size(); ++i) {
        const QString& arg = args[i];
        if (!arg.startsWith(QLatin1Char('-')) || arg == QStringLiteral("-")) continue;
        if (!repeatable.contains(arg)) {
            EXPECT_FALSE(seen.contains(arg)) << "given twice: " << arg.toStdString();
            seen << arg;
        }
        if (flags.contains(arg)) continue;
        const QString& value = args[i + 1];
        EXPECT_FALSE(value.startsWith(QLatin1Char('-')) && value.size() > 1 && !value.at(1).isDigit())
            << arg.toStdString() << " has no value";
        ++i;
    }
}

}  // namespace

TEST(VideoJoinerChunkArgs, NormalizeListsCarryTheGroupsShape) {
    struct Case {
        const char* name;
        bool hardware;
        QSizeF canvas;
        VideoItem::Rotation rotation;
        std::int64_t rate;
        std::optional<std::uint32_t> audio;
    } cases[] = {
        {"hardware, sideways, mp3", true, {1920, 1080}, VideoItem::Rotation::right, 30, mp3},
        {"hardware, aac copied", true, {1920, 1080}, VideoItem::Rotation::right, 30, aac},
        {"software retry, portrait, aac", false, {1080, 1920}, VideoItem::Rotation::left, 25, aac},
        {"software retry, no audio", false, {1080, 1920}, VideoItem::Rotation::left, 25, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList args =
            c.hardware ? hardwareNormalizeArgs(kList, kChunk, c.canvas, c.rotation, c.rate, 3'400'000, c.audio)
                       : fallbackNormalizeArgs(kList, kChunk, c.canvas, c.rotation, c.rate, c.audio);
        expectWellFormed(args, kChunk);
        // The group's list is read as a concat list, the clips' pictures fitted to the canvas.
        EXPECT_EQ(valueOf(args, "-f"), QStringLiteral("concat"));
        EXPECT_EQ(valueOf(args, "-safe"), QStringLiteral("0"));
        EXPECT_EQ(valueOf(args, "-i"), kList);
        EXPECT_EQ(valueOf(args, "-vf"), ffmpegVideoFilter(c.canvas, c.rotation, c.rate));
        // One frame rate, one key frame a second, constant frames: the chunks stream-copy together.
        const QString rate = QString::number(c.rate);
        for (const char* option : {"-r", "-g", "-keyint_min"}) EXPECT_EQ(valueOf(args, option), rate) << option;
        EXPECT_EQ(valueOf(args, "-fps_mode"), QStringLiteral("cfr"));
        EXPECT_EQ(valueOf(args, "-sc_threshold"), QStringLiteral("0"));
        EXPECT_EQ(valueOf(args, "-tag:v"), QStringLiteral("hvc1"));
        EXPECT_EQ(valueOf(args, "-profile:v"), QStringLiteral("main"));
        EXPECT_EQ(valueOf(args, "-pix_fmt"), QStringLiteral("yuv420p"));
        EXPECT_TRUE(args.contains(QStringLiteral("+genpts")));
        // The list's times as they are: the first clip's sound priming does not move the sound.
        EXPECT_LT(args.indexOf(QStringLiteral("-copyts")), args.indexOf(QStringLiteral("-i")));
        EXPECT_GE(args.indexOf(QStringLiteral("-copyts")), 0);
        // The requested encoder: a bit rate for the hardware run, constant quality for the retry.
        if (c.hardware) {
            EXPECT_EQ(valueOf(args, "-c:v"), QStringLiteral("hevc_videotoolbox"));
            EXPECT_EQ(valueOf(args, "-b:v"), QStringLiteral("3400000"));
            EXPECT_EQ(valueOf(args, "-maxrate"), QStringLiteral("3400000"));
            EXPECT_EQ(valueOf(args, "-bufsize"), QStringLiteral("6800000"));
        } else {
            EXPECT_EQ(valueOf(args, "-c:v"), QStringLiteral("libx265"));
            EXPECT_EQ(valueOf(args, "-crf"), QStringLiteral("22"));
            for (const char* absent : {"-b:v", "-maxrate", "-bufsize"}) {
                EXPECT_FALSE(args.contains(QString::fromLatin1(absent))) << absent;
            }
        }
        // The audio follows the first clip's format, just before the output.
        const QStringList audio = normalizeAudioArguments(c.audio);
        EXPECT_EQ(args.mid(args.size() - 1 - audio.size(), audio.size()), audio);
    }
}

TEST(VideoJoinerChunkArgs, AudioChoiceFollowsTheFirstClipsFormat) {
    EXPECT_EQ(normalizeAudioArguments(aac), QStringList({"-c:a", "copy"}));
    EXPECT_EQ(normalizeAudioArguments(mp3), QStringList({"-c:a", "aac", "-b:a", "128k"}));
    EXPECT_EQ(normalizeAudioArguments(std::nullopt), QStringList({"-c:a", "aac", "-b:a", "128k"}));
}

TEST(VideoJoinerChunkArgs, FinalConcatStreamCopyLists) {
    const QString list = QStringLiteral("/tmp/kivo-join-concat-Z/concat.txt");
    // A name with a quote and a space reaches ffmpeg as one argument, unquoted.
    const QString out = QStringLiteral("/home/u/Joined it's.mp4");

    const QStringList copy = finalConcatCopyArgs(list, out);
    expectWellFormed(copy, out);
    EXPECT_EQ(valueOf(copy, "-f"), QStringLiteral("concat"));
    EXPECT_EQ(valueOf(copy, "-i"), list);
    EXPECT_EQ(valueOf(copy, "-c"), QStringLiteral("copy"));
    EXPECT_EQ(valueOf(copy, "-avoid_negative_ts"), QStringLiteral("make_zero"));
    EXPECT_EQ(valueOf(copy, "-movflags"), QStringLiteral("+faststart"));
    EXPECT_EQ(copy.count(QStringLiteral("-map")), 2);

    // Stitching several chunks: the video is copied through the list, each chunk's sound read
    // from its own file and cut to its picture's length, then laid end to end.
    const std::vector<ConcatList::Entry> chunks{{QStringLiteral("/t/chunk-000.mp4"), 2.0},
                                                {QStringLiteral("/t/chunk-001.mp4"), 6.04}};
    const QStringList stitched = finalConcatCopyArgs(list, out, chunks);
    expectWellFormed(stitched, out);
    EXPECT_FALSE(stitched.contains(QStringLiteral("-c")));
    EXPECT_FALSE(stitched.contains(QStringLiteral("-af")));
    EXPECT_TRUE(stitched.contains(QStringLiteral("-copyts")));
    EXPECT_EQ(valueOf(stitched, "-c:v"), QStringLiteral("copy"));
    EXPECT_EQ(valueOf(stitched, "-c:a"), QStringLiteral("aac"));
    EXPECT_EQ(valueOf(stitched, "-avoid_negative_ts"), QStringLiteral("auto"));
    EXPECT_EQ(valueOf(stitched, "-filter_complex"), stitchedSoundGraph({2.0, 6.04}));
    QStringList inputs;
    for (qsizetype i = 0; i + 1 < stitched.size(); ++i) {
        if (stitched[i] == QStringLiteral("-i")) inputs << stitched[i + 1];
    }
    EXPECT_EQ(inputs, QStringList({list, "/t/chunk-000.mp4", "/t/chunk-001.mp4"}));
    EXPECT_EQ(stitchedSoundGraph({2.0, 6.04}),
              QStringLiteral("[1:a:0]") + chunkSoundFilter(2.0) + QStringLiteral("[s0_0];[2:a:0]") +
                  chunkSoundFilter(6.04) + QStringLiteral("[s1_0];[s0_0][s1_0]concat=n=2:v=0:a=1[a]"));
    EXPECT_EQ(chunkSoundFilter(6.04),
              QStringLiteral("aresample=async=1:first_pts=0,apad=whole_dur=6.040000,atrim=end=6.040000"));
    EXPECT_EQ(chunkSoundFilter(0), QStringLiteral("aresample=async=1:first_pts=0,apad=whole_dur=0.001000,atrim=end=0.001000"));
    // A chunk without its length: every stream copied through the list.
    EXPECT_EQ(finalConcatCopyArgs(list, out, {chunks[0], {QStringLiteral("/t/chunk-001.mp4"), std::nullopt}}), copy);
}

TEST(VideoJoinerChunkArgs, FinalConcatFilterGraph) {
    EXPECT_EQ(finalConcatFilterGraph(1), QStringLiteral("[0:v:0][0:a:0]concat=n=1:v=1:a=1[v][a]"));
    EXPECT_EQ(finalConcatFilterGraph(2), QStringLiteral("[0:v:0][0:a:0][1:v:0][1:a:0]concat=n=2:v=1:a=1[v][a]"));
    EXPECT_EQ(finalConcatFilterGraph(11).count(QStringLiteral(":a:0]")), 11);
    EXPECT_TRUE(finalConcatFilterGraph(11).contains(QStringLiteral("[10:v:0][10:a:0]concat=n=11")));
    // With the chunks' picture lengths, each chunk's sound is cut to its picture first.
    EXPECT_EQ(finalConcatFilterGraph(2, 1, {2.0, 3.0}),
              QStringLiteral("[0:a:0]") + chunkSoundFilter(2.0) + QStringLiteral("[s0_0];[1:a:0]") + chunkSoundFilter(3.0) +
                  QStringLiteral("[s1_0];[0:v:0][s0_0][1:v:0][s1_0]concat=n=2:v=1:a=1[v][a]"));
    EXPECT_EQ(finalConcatFilterGraph(2, 1, {2.0}), finalConcatFilterGraph(2));
}

TEST(VideoJoinerChunkArgs, FinalConcatCompatibilityEncodeLists) {
    const QString out = QStringLiteral("/out/Joined.mp4");
    for (int n : {1, 3, 5}) {
        SCOPED_TRACE(n);
        QStringList chunks;
        for (int i = 0; i < n; ++i) chunks << QStringLiteral("/t/chunk-%1.mp4").arg(i, 3, 10, QLatin1Char('0'));
        const QStringList args = finalConcatEncodeArgs(chunks, out, 25, bitrate({1920, 1080}, std::nullopt));
        expectWellFormed(args, out);
        // Every chunk an input, in order, and the graph joins exactly them.
        QStringList inputs;
        for (qsizetype i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == QStringLiteral("-i")) inputs << args[i + 1];
        }
        EXPECT_EQ(inputs, chunks);
        EXPECT_EQ(valueOf(args, "-filter_complex"), finalConcatFilterGraph(n));
        EXPECT_EQ(args.count(QStringLiteral("[v]")), 1);
        EXPECT_EQ(args.count(QStringLiteral("[a]")), 1);
        EXPECT_EQ(valueOf(args, "-c:v"), QStringLiteral("hevc_videotoolbox"));
        EXPECT_EQ(valueOf(args, "-b:v"), QStringLiteral("3400000"));
        EXPECT_EQ(valueOf(args, "-r"), QStringLiteral("25"));
        EXPECT_EQ(valueOf(args, "-c:a"), QStringLiteral("aac"));
        EXPECT_EQ(valueOf(args, "-tag:v"), QStringLiteral("hvc1"));
        // Real files are read, not a concat list: no generated timestamps.
        EXPECT_FALSE(args.contains(QStringLiteral("+genpts")));
    }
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
    EXPECT_EQ(withAudio.mid(0, 56), hardware.mid(0, 56));
    EXPECT_EQ(withAudio.mid(56), QStringList({"-af", "aresample=async=1:first_pts=0,apad", "-c:a", "aac", "-b:a",
                                              "128k", "-ar", "48000", "-ac", "2", kChunk}));

    // Without audio: a silent input a second longer than the group after the list, mapped as
    // the audio ("-shortest" ends the chunk with the video).
    const QStringList software =
        fallbackNormalizeArgs(kList, kChunk, {1920, 1080}, VideoItem::Rotation::none, 25, std::nullopt);
    const QStringList silent = withUniformAudio(software, false, 4.5);
    EXPECT_EQ(silent.mid(0, 13), software.mid(0, 13));
    EXPECT_EQ(silent.mid(13, 6), QStringList({"-f", "lavfi", "-t", "5.500", "-i", "anullsrc=r=48000:cl=stereo"}));
    EXPECT_EQ(silent.mid(19, 4), QStringList({"-map", "0:v:0", "-map", "1:a:0"}));
    EXPECT_FALSE(silent.contains(QStringLiteral("0:a?")));
    EXPECT_EQ(silent.mid(silent.size() - 9),
              QStringList({"-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2", kChunk}));
}

// What actually runs here without a working hardware encoder: libx265 at the nearest preset,
// the requested encoder's own options dropped, bit rate, GOP, profile, tag and pixel format kept.
TEST(VideoJoinerChunkArgs, MappedListsRunLibx265WhenNoHardwareEncoderWorks) {
    HardwareEncoders::setHardwareProbeForTesting([](HardwareEncoders::VideoCodec) { return false; });
    const QStringList chunks = {"/t/chunk-000.mp4", "/t/chunk-001.mp4"};
    const QStringList requestedLists[] = {
        hardwareNormalizeArgs(kList, kChunk, {1920, 1080}, VideoItem::Rotation::right, 30, 3'400'000, aac),
        finalConcatEncodeArgs(chunks, kChunk, 25, 3'400'000),
    };
    for (const QStringList& requested : requestedLists) {
        const QStringList mapped = HardwareEncoders::mapArguments(requested);
        SCOPED_TRACE(mapped.join(' ').toStdString());
        expectWellFormed(mapped, kChunk);
        const qsizetype encoder = mapped.indexOf(QStringLiteral("-c:v"));
        ASSERT_GE(encoder, 0);
        EXPECT_EQ(mapped.mid(encoder, 4), QStringList({"-c:v", "libx265", "-preset", "ultrafast"}));
        for (const char* dropped : {"-allow_sw", "-prio_speed", "-realtime"}) {
            EXPECT_FALSE(mapped.contains(QString::fromLatin1(dropped))) << dropped;
        }
        for (const char* kept : {"-b:v", "-maxrate", "-bufsize", "-g", "-profile:v", "-tag:v", "-pix_fmt", "-r"}) {
            EXPECT_EQ(valueOf(mapped, kept), valueOf(requested, kept)) << kept;
        }
        // Nothing but the encoder's own options changes.
        QStringList rest = mapped;
        rest.remove(encoder, 4);
        QStringList requestedRest = requested;
        const qsizetype requestedEncoder = requestedRest.indexOf(QStringLiteral("-c:v"));
        requestedRest.remove(requestedEncoder, 8);
        EXPECT_EQ(rest, requestedRest);
    }
    HardwareEncoders::setHardwareProbeForTesting({});
}
