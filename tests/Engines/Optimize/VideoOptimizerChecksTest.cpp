// test-label: media
// Smart Optimize's readings of real files: source inspection on both paths, motion analysis,
// SSIM and the timeline checks.
#include "Engines/Optimize/VideoOptimizerInternal.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Tools/ToolPaths.h"
#include "support/MediaFixtures.h"
#include "support/OptimizeFixtures.h"
#include "support/TestSupport.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::VideoOptimizer;
using kivo::test::Fixture;

TEST(VideoOptimizerChecksTest, InspectsWithFFprobe) {
    const QString input = test::fixture(Fixture::landscape25);
    const SourceInfo info = inspect(input);
    // Duration is compared with a tolerance because container and audio frame lengths need not add
    // up to exactly 2 s.
    EXPECT_NEAR(info.duration, 2.0, 0.1);
    EXPECT_EQ(info.size, QSizeF(640, 360));
    EXPECT_DOUBLE_EQ(info.fps, 25);
    EXPECT_EQ(info.videoCodecName, QStringLiteral("h264"));
    EXPECT_EQ(info.audioCodecName, QStringLiteral("aac"));
    EXPECT_EQ(info.fileSizeBytes, QFileInfo(input).size());
    // The value is dereferenced on the next line, so an empty optional has to end the test here.
    // When the video stream has a rate of its own, `bitRate` takes that one.
    ASSERT_TRUE(info.videoBitRate);
    EXPECT_EQ(info.bitRate, *info.videoBitRate);
    EXPECT_EQ(info.pixelFormat, QStringLiteral("yuv420p"));
    EXPECT_TRUE(info.hasAudio);
    EXPECT_EQ(info.audioChannels, 2);
    EXPECT_EQ(info.audioSampleRate, 48'000);
    EXPECT_FALSE(info.rotation);

    // This ffprobe reports the turn only as display matrix side data, counter-clockwise; the
    // rotation is the clockwise angle a "rotate" tag would carry for the same picture.
    EXPECT_EQ(inspect(test::fixture(Fixture::rotated90)).rotation, 270);
    // The same conversion the other way: 360 - 270 counter-clockwise is 90 clockwise.
    EXPECT_EQ(inspect(test::fixture(Fixture::rotated270)).rotation, 90);
}

TEST(VideoOptimizerChecksTest, WithoutToolsReadsTheFileItself) {
    const QString input = test::fixture(Fixture::landscape25);
    // While this guard lives, tools are looked up only in an empty folder. `probe` needs ffprobe
    // and throws, whereas `inspect` goes on to read the file in process, with fewer details.
    const ToolLookup::ScopedSearchFoldersForTesting noTools({test::makeTempFolder(QStringLiteral("no-tools"))});
    EXPECT_THROW(probe(input), VideoProcessingError);
    const SourceInfo info = inspect(input);
    EXPECT_NEAR(info.duration, 2.0, 0.1);
    EXPECT_EQ(info.size, QSizeF(640, 360));
    EXPECT_DOUBLE_EQ(info.fps, 25);
    // The in-process reader spells codec names in capitals where ffprobe writes "h264". The
    // spelling therefore shows which of the two readers answered.
    EXPECT_EQ(info.videoCodecName, QStringLiteral("H264"));
    EXPECT_EQ(info.audioCodecName, QStringLiteral("AAC"));
    EXPECT_EQ(info.fileSizeBytes, QFileInfo(input).size());
    // Without a stream rate the average of the whole file is used, sound included. For example,
    // 250,000 bytes over 2.0 s are 250,000 * 8 / 2 = 1,000,000 bit/s. The video rate is then set
    // to the same value rather than left empty.
    EXPECT_EQ(info.bitRate, std::llround(static_cast<double>(info.fileSizeBytes) * 8 / info.duration));
    EXPECT_EQ(info.videoBitRate, info.bitRate);
    EXPECT_FALSE(info.pixelFormat);
    EXPECT_FALSE(info.audioBitRate);
    EXPECT_TRUE(info.hasAudio);

    // Displayed size: a turned picture stands upright.
    EXPECT_EQ(inspect(test::fixture(Fixture::rotated90)).size, QSizeF(360, 640));
    // Without a video track there is nothing to optimize; not media at all is the reader's error.
    EXPECT_THROW(inspect(test::fixture(Fixture::audioOnly)), VideoProcessingError);
    EXPECT_ANY_THROW(inspect(test::fixture(Fixture::notAVideo)));
}

TEST(VideoOptimizerChecksTest, AReportOfTheWrongShapeFallsBackToTheFile) {
    const QString input = test::fixture(Fixture::landscape25);
    // The fake ffprobe prints this report whatever it is asked. It is valid JSON, but the width is
    // a string and the height is absent, so decoding fails rather than parsing.
    const QString tools = test::makeFakeToolFolder(
        QStringLiteral("ffprobe"), QStringLiteral("echo '{\"streams\": [{\"codec_type\": \"video\", \"width\": \"640\"}]}'\n"));
    const ToolLookup::ScopedSearchFoldersForTesting fake({tools});
    EXPECT_THROW(probe(input), ProbeDecodingError);
    // `inspect` treats the decoding error like a missing tool and reads the file itself, so a
    // broken ffprobe does not make a good source unusable.
    const SourceInfo info = inspect(input);
    EXPECT_EQ(info.videoCodecName, QStringLiteral("H264")) << "the in-process reading answered";
    EXPECT_EQ(info.size, QSizeF(640, 360));
}

TEST(VideoOptimizerChecksTest, StillPicturesAndHardCutsMoveDifferently) {
    const QString still = test::optimizeClip(test::OptimizeClip::still);
    const QString cuts = test::optimizeClip(test::OptimizeClip::sceneCuts);
    // Motion analysis takes the source's reading as its second argument, so each clip is inspected
    // first.
    const MotionProfile calm = inspectMotion(still, inspect(still));
    const MotionProfile busy = inspectMotion(cuts, inspect(cuts));
    EXPECT_DOUBLE_EQ(calm.sceneCutRate, 0);
    EXPECT_GT(busy.sceneCutRate, 0.1);
    EXPECT_EQ(busy.classification, QStringLiteral("high_motion"));
    EXPECT_NE(calm.classification, busy.classification);
    EXPECT_GT(busy.complexityScore, calm.complexityScore);
    // Both limits of the confidence score are probed from one side only: the calm clip against the
    // lower one and the busy clip against the upper one.
    EXPECT_GE(calm.confidenceScore, 0.35);
    EXPECT_LE(busy.confidenceScore, 0.98);
    // At 25 fps half a second is 12.5 frames, of which 12 are whole, so the total is 60 and not
    // 62.
    EXPECT_EQ(calm.sampledFrames, 5 * 12);  // five 0.5 s segments of 12 whole frames at 25 fps
}

TEST(VideoOptimizerChecksTest, WithoutFFmpegMotionFailsAndSSIMIsUnavailable) {
    const QString input = test::fixture(Fixture::landscape25);
    // The source is read before the guard hides the tools, so `info` is complete and the failures
    // below come from the missing ffmpeg alone.
    const SourceInfo info = inspect(input);
    const ToolLookup::ScopedSearchFoldersForTesting noTools({test::makeTempFolder(QStringLiteral("no-tools"))});
    EXPECT_THROW(inspectMotion(input, info), VideoProcessingError);
    // Motion analysis throws, but an SSIM sample that cannot be taken is an empty optional.
    // Callers have to treat that as "not measured", never as a score.
    EXPECT_FALSE(evaluateSSIMSample(input, input, info.duration, 0.5));
}

TEST(VideoOptimizerChecksTest, SSIMSeesBlur) {
    const QString input = test::fixture(Fixture::landscape25);
    const auto same = evaluateSSIM(input, input);
    ASSERT_TRUE(same);
    EXPECT_GE(*same, 0.99);
    const QString blurred = test::blurredCopy(input, test::makeTempFolder(QStringLiteral("blur")) + QStringLiteral("/b.mp4"));
    const auto worse = evaluateSSIM(input, blurred);
    ASSERT_TRUE(worse);
    EXPECT_LT(*worse, 0.94);
    // Measured side by side, the segments give what each gives measured alone.
    const double duration = inspect(input).duration;
    // Takes the planned points one at a time and leaves out those without a sample, to rebuild by
    // hand what `evaluateSSIM` does in one call.
    std::vector<double> alone;
    for (const double point : ssimPlan(duration).points) {
        if (const auto sample = evaluateSSIMSample(input, blurred, duration, point)) alone.push_back(*sample);
    }
    // This compares doubles without a tolerance. The joint run must use the same points and the
    // same combination as the single samples, or the last digits would differ.
    EXPECT_EQ(combineSSIM(alone), worse);
    // Nothing to compare: no measurement rather than a made-up 1.0.
    EXPECT_FALSE(evaluateSSIMSample(input, test::fixture(Fixture::notAVideo), 2, 0.5));
}

TEST(VideoOptimizerChecksTest, SSIMComparesAtTheOutputsSize) {
    // An odd-sized source is encoded at the even size below it.
    const QString input = test::optimizeClip(test::OptimizeClip::oddSize);
    const QString output = test::makeTempFolder(QStringLiteral("odd")) + QStringLiteral("/even.mp4");
    // Makes by hand what an encoder would write for this source: the even size, at a quality high
    // enough that a low score would point to the comparison and not to the encode.
    const ChildProcess::Output made = ChildProcess::run(
        test::ffmpegPath(), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"),
                             input, QStringLiteral("-vf"), QStringLiteral("scale=852:480"), QStringLiteral("-c:v"),
                             QStringLiteral("libx264"), QStringLiteral("-crf"), QStringLiteral("18"), output});
    ASSERT_TRUE(made.status.success()) << made.standardError.toStdString();
    const auto ssim = evaluateSSIM(input, output);
    ASSERT_TRUE(ssim) << "measured, not unavailable";
    // The limit is lower than for identical files because scaling and encoding both cost a little
    // similarity.
    EXPECT_GE(*ssim, 0.95);
}

TEST(VideoOptimizerChecksTest, TimelineChecks) {
    const QString input = test::fixture(Fixture::landscape25);
    QStringList lines;
    const LogUpdate log = [&](const QString& line) { lines << line; };
    // The last two arguments are the start offsets in seconds above which the check warns and
    // fails. A file that starts on time stays silent.
    EXPECT_NO_THROW(validateOutputTimeline(input, log, 0.2, 0.5));
    EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();

    const QString late = test::lateStartCopy(input, test::makeTempFolder(QStringLiteral("late")));
    // The copy starts about 0.6 s late. That is over the limit of 0.5, so the check throws and
    // logs one line. With the limit at 0.7 below, the same offset lies between 0.2 and 0.7 and
    // gives only a warning.
    EXPECT_THROW(validateOutputTimeline(late, log, 0.2, 0.5), VideoProcessingError);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("timeline validate failed: start offset 0.6"))) << lines[0].toStdString();
    lines.clear();
    EXPECT_NO_THROW(validateOutputTimeline(late, log, 0.2, 0.7));
    // The prefix is 37 characters long. `value(0)` yields an empty string when nothing was logged,
    // so the check fails instead of reading past the list.
    EXPECT_EQ(lines.value(0).left(37), QStringLiteral("timeline warning: minor start offset "));

    // A file that lost half of what the source holds is no result.
    const SourceInfo source = inspect(test::fixture(Fixture::truncated));
    lines.clear();
    // The first argument is the output and the second the reading of its source. Here a 2 s file
    // is offered as the result of a source that claims 10 s.
    EXPECT_THROW(validateOutputDuration(input, source, log), VideoProcessingError);
    EXPECT_TRUE(lines.value(0).startsWith(QStringLiteral("timeline validate failed: duration "))) << lines.value(0).toStdString();
    EXPECT_NO_THROW(validateOutputDuration(input, inspect(input), log));

    // Nor is one that lost a sound track.
    test::ClipSpec spec;
    spec.twoSoundTracks = true;
    const QString twoTracks = test::clip(spec);
    lines.clear();
    // The output comes first and the source second: one track is left of the two in the source.
    // Equal counts pass, whether two or one.
    EXPECT_THROW(validateOutputSoundTracks(input, twoTracks, log), VideoProcessingError);
    EXPECT_EQ(lines.value(0), QStringLiteral("timeline validate failed: 1 sound track of 2"));
    EXPECT_NO_THROW(validateOutputSoundTracks(twoTracks, twoTracks, log));
    EXPECT_NO_THROW(validateOutputSoundTracks(input, input, log));
}
