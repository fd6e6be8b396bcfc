// test-label: media
#include "Engines/Encode/OptimizePlanner.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/ChildProcess.h"
#include "support/MediaFixtures.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace kivo;
using namespace kivo::OptimizePlanner;
using kivo::test::Fixture;
using kivo::test::fixture;

// Checks how the facts about a source become an encoding plan: the target bit rate and frame rate,
// the choice between copying and re-encoding, the estimate of the source's own rate, and the
// errors for input that cannot be planned. The first three tests work on numbers alone, filling a
// SourceFacts or calling the helpers directly; the last two hand real files to decide, which has
// to get those facts from the media. The tables pin exact results, so a changed constant or
// rounding rule in the planner shows up here as a failed row.
TEST(OptimizePlannerTest, TargetRatesForSizesAndFrameRates) {
    struct Case {
        double width, height;
        float fps;
        std::int64_t rate;
        double frameRate;
    };
    // Inside the band the rate is width x height x frame rate x k: 2560 x 1440 x 30 x 0.075 =
    // 8,294,400. Outside it the band's edge wins: 640 x 480 x 25 x 0.06 = 460,800 becomes
    // 1,800,000. The first row widens the same float it passes in, because 29.97f is not the
    // double 29.97 and the comparison allows a difference of only a few units in the last place.
    const Case cases[] = {
        {1920, 1080, 29.97f, 5'500'000, static_cast<double>(29.97f)},  // 4,660,934 raised to the floor
        {1280, 720, 60.f, 3'500'000, 30},                              // capped at 30 fps, k 0.075
        {640, 480, 25.f, 1'800'000, 25},                               // k 0.06
        {3840, 2160, 30.f, 18'000'000, 30},                            // 18,662,400 capped
        {1080, 1080, 30.f, 3'500'000, 30},                             // k 0.07
        {1920, 1080, 0.f, 5'500'000, 30},                              // unknown rate -> 30
        {1920, 1080, NAN, 5'500'000, 30},
        {2560, 1440, 30.f, 8'294'400, 30},                             // inside the band
        {1919.7, 1081, 24.f, 5'500'000, 24},
    };
    for (const Case& c : cases) {
        SourceFacts facts;
        facts.naturalSize = QSizeF(c.width, c.height);
        facts.nominalFrameRate = c.fps;
        facts.videoCodec = Codec::avc1;
        const Plan p = plan(facts);
        EXPECT_EQ(p.videoBitRate, c.rate) << c.width << "x" << c.height << "@" << c.fps;
        EXPECT_DOUBLE_EQ(p.frameRate, c.frameRate) << c.width << "x" << c.height << "@" << c.fps;
        EXPECT_EQ(p.targetCQ, 21);
    }
    // A size drops to the even number at or below it, and whatever would end under 2 becomes 2,
    // NaN included, so bad input still gives an even, positive size.
    EXPECT_EQ(evenDimension(1919.7), 1918);
    EXPECT_EQ(evenDimension(1081), 1080);
    EXPECT_EQ(evenDimension(3), 2);
    EXPECT_EQ(evenDimension(1), 2);
    EXPECT_EQ(evenDimension(-5), 2);
    EXPECT_EQ(evenDimension(NAN), 2);
}

// Size and frame rate are the same in all rows, so the target is too, and only the codecs and the
// source's rate decide. The threshold lies 5 percent above the target: 5,500,000 x 1.05 =
// 5,775,000 is still copied, one bit more is not.
TEST(OptimizePlannerTest, PassThroughNeedsACopyableCodecAFittingRateAndAacOrNoAudio) {
    struct Case {
        const char* name;
        FourCC video;
        std::optional<FourCC> audio;
        std::int64_t sourceRate;
        bool skip;
        std::optional<QString> videoName;
        // Null for a source without sound and also for a codec without a name, such as mp3.
        // audioCopy tells the two apart: true for the first, false for the second.
        std::optional<QString> audioName;
        bool audioCopy;
    };
    // 1920x1080 at 30: target 5,500,000, threshold 5,775,000.
    const Case cases[] = {
        {"h264 no audio at the threshold", Codec::avc1, std::nullopt, 5'775'000, true, QStringLiteral("h264"), std::nullopt, true},
        {"one bit more", Codec::avc1, std::nullopt, 5'775'001, false, QStringLiteral("h264"), std::nullopt, true},
        {"hvc1 with aac", Codec::hvc1, Codec::aac, 1'000'000, true, QStringLiteral("hevc"), QStringLiteral("aac"), true},
        {"hevc with opus", Codec::hvc1, Codec::opus, 1'000, false, QStringLiteral("hevc"), QStringLiteral("opus"), false},
        {"hev1 always re-encodes", Codec::hev1, Codec::aac, 1'000, false, std::nullopt, QStringLiteral("aac"), true},
        {"mp4v always re-encodes", Codec::mp4v, std::nullopt, 1'000, false, QStringLiteral("mpeg4"), std::nullopt, true},
        {"mpeg2", Codec::mp2v, Codec::lpcm, 1'000, false, QStringLiteral("mpeg2"), QStringLiteral("pcm"), false},
        {"alac audio", Codec::avc1, Codec::alac, 1'000, false, QStringLiteral("h264"), QStringLiteral("alac"), false},
        {"mp3 audio has no name", Codec::avc1, Codec::mp3, 1'000, false, QStringLiteral("h264"), std::nullopt, false},
    };
    for (const Case& c : cases) {
        SourceFacts facts;
        facts.naturalSize = QSizeF(1920, 1080);
        // A quarter turn that maps (x, y) to (1080 - y, x), so the picture shows as 1080x1920. The
        // plan has to carry this matrix on unchanged and leave the size alone; swapping the sides
        // as well would turn the picture twice.
        facts.preferredTransform = QTransform(0, 1, -1, 0, 1080, 0);
        facts.nominalFrameRate = 30;
        facts.videoCodec = c.video;
        facts.audioCodec = c.audio;
        // Given directly instead of being estimated from a file, so that a row can sit exactly on
        // the threshold.
        facts.estimatedSourceBitRate = c.sourceRate;
        const Plan p = plan(facts);
        EXPECT_EQ(p.shouldSkip, c.skip) << c.name;
        EXPECT_EQ(p.routeTitle, c.skip ? QStringLiteral("Passthrough") : QStringLiteral("Re-encode")) << c.name;
        // Both branches need the optional type, since a plain string and nullopt have no common
        // type for the conditional operator.
        EXPECT_EQ(p.skipReason, c.skip ? std::optional<QString>(QStringLiteral("source already fits target")) : std::nullopt)
            << c.name;
        EXPECT_EQ(p.sourceVideoCodecName, c.videoName) << c.name;
        EXPECT_EQ(p.sourceAudioCodecName, c.audioName) << c.name;
        EXPECT_EQ(p.supportsNativeAudioCopy, c.audioCopy) << c.name;
        EXPECT_EQ(p.sourceTransform, facts.preferredTransform) << c.name;
        EXPECT_EQ(p.targetSize, QSizeF(1920, 1080)) << c.name;  // stored size, not turned
    }
}

// The rate is bytes x 8 / seconds, rounded: 1,000,000 x 8 / 2.0 = 4,000,000. A duration that is
// not finite gives the largest value, which is above the pass-through threshold, so a source of
// unknown length is not taken for one that already fits.
TEST(OptimizePlannerTest, SourceRateEstimate) {
    EXPECT_EQ(estimatedSourceBitRate(1'000'000, 2.0), 4'000'000);
    EXPECT_EQ(estimatedSourceBitRate(0, 10.0), 1);        // a size of 0 counts as 1 byte: 0.8 -> 1
    EXPECT_EQ(estimatedSourceBitRate(3, 16.0), 2);        // 1.5 rounds away from zero
    EXPECT_EQ(estimatedSourceBitRate(100, 0.0), 800'000); // duration raised to 0.001 s
    EXPECT_EQ(estimatedSourceBitRate(100, NAN), INT64_MAX);
    EXPECT_EQ(estimatedSourceBitRate(100, INFINITY), INT64_MAX);
}

TEST(OptimizePlannerTest, DecideOverGeneratedSources) {
    struct Case {
        const char* name;
        QString path;
        QSizeF size;
        std::int64_t rate;
        double frameRate;
        std::optional<QString> audioName;
        bool audioCopy;
    };
    test::ClipSpec hd;
    hd.width = 1920;
    hd.height = 1080;
    hd.frameRate = QStringLiteral("30000/1001");
    hd.seconds = 1.0;
    test::ClipSpec vga;
    vga.width = 640;
    vga.height = 480;
    vga.seconds = 1.0;

    // An Opus-audio source: the landscape clip with its audio re-encoded.
    QTemporaryDir dir;
    // Only the sound is encoded again; the picture stays H.264, so the sound alone is what rules
    // out a pass-through. The folder is removed with dir, which therefore has to outlive the loop
    // over the cases.
    const QString opus = dir.filePath(QStringLiteral("opus.mp4"));
    const auto made = ChildProcess::run(test::ffmpegPath(),
                                        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), fixture(Fixture::landscape25),
                                         QStringLiteral("-c:v"), QStringLiteral("copy"), QStringLiteral("-c:a"), QStringLiteral("libopus"),
                                         QStringLiteral("-b:a"), QStringLiteral("64k"), opus});
    ASSERT_TRUE(made.status.success()) << made.standardError.toStdString();

    // The first row's frame rate goes through float, as nominalFrameRate does, before it is
    // compared.
    const Case cases[] = {
        {"1080p 29.97", test::clip(hd), QSizeF(1920, 1080), 5'500'000, static_cast<double>(static_cast<float>(30000.0 / 1001)),
         QStringLiteral("aac"), true},
        {"640x480 25", test::clip(vga), QSizeF(640, 480), 1'800'000, 25, QStringLiteral("aac"), true},
        {"opus audio", opus, QSizeF(640, 360), 1'800'000, 25, QStringLiteral("opus"), false},
        {"no audio", fixture(Fixture::noAudio), QSizeF(640, 360), 1'800'000, 25, std::nullopt, true},
        {"rotated keeps stored size", fixture(Fixture::rotated90), QSizeF(640, 360), 1'800'000, 25, QStringLiteral("aac"), true},
    };
    for (const Case& c : cases) {
        const Plan p = decide(MediaAsset(c.path), c.path);
        EXPECT_EQ(p.targetSize, c.size) << c.name;
        EXPECT_EQ(p.videoBitRate, c.rate) << c.name;
        EXPECT_NEAR(p.frameRate, c.frameRate, 1e-6) << c.name;
        EXPECT_EQ(p.sourceVideoCodecName, QStringLiteral("h264")) << c.name;
        EXPECT_EQ(p.sourceAudioCodecName, c.audioName) << c.name;
        EXPECT_EQ(p.supportsNativeAudioCopy, c.audioCopy) << c.name;
        // Sound that cannot be copied rules out a pass-through whatever the rate. For the other
        // rows the answer also hangs on the size of the generated file, so it is not checked here.
        if (!c.audioCopy) {
            EXPECT_FALSE(p.shouldSkip) << c.name;
        }
    }
    // This matrix has no translation and maps (x, y) to (y, -x); it has to reach the plan as it
    // was read.
    const Plan rotated = decide(MediaAsset(fixture(Fixture::rotated90)), fixture(Fixture::rotated90));
    EXPECT_EQ(rotated.sourceTransform, QTransform(0, -1, 1, 0, 0, 0));
    // A 2 s, 640x360 H.264 + AAC clip at a few hundred kbit/s fits its 1.8 Mbit/s target.
    EXPECT_TRUE(decide(MediaAsset(fixture(Fixture::landscape25)), fixture(Fixture::landscape25)).shouldSkip);
    // Both files hold HEVC, but only the hvc1 one gets a codec name; the hev1 one has none and is
    // re-encoded.
    const Plan hev1 = decide(MediaAsset(fixture(Fixture::hevcHev1)), fixture(Fixture::hevcHev1));
    EXPECT_FALSE(hev1.shouldSkip);
    EXPECT_FALSE(hev1.sourceVideoCodecName);
    EXPECT_EQ(decide(MediaAsset(fixture(Fixture::hevcHvc1)), fixture(Fixture::hevcHvc1)).sourceVideoCodecName, QStringLiteral("hevc"));
}

TEST(OptimizePlannerTest, DecideErrors) {
    try {
        decide(MediaAsset(fixture(Fixture::audioOnly)), fixture(Fixture::audioOnly));
        ADD_FAILURE() << "no error for an audio-only source";
    } catch (const VideoProcessingError& error) {
        EXPECT_EQ(error.value(), VideoProcessingErrorCode::missingInput);
    }
    // An unreadable source: the asset's own error, unchanged.
    EXPECT_THROW(decide(MediaAsset(fixture(Fixture::notAVideo)), fixture(Fixture::notAVideo)), LibavError);
    // The asset was read, but the file is gone when its size is asked for.
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("gone.mp4"));
    ASSERT_TRUE(QFile::copy(fixture(Fixture::landscape25), copy));
    const MediaAsset asset(copy);
    // Loading has to come before the removal. Otherwise the asset itself could not be read, and
    // the test would repeat the unreadable case above instead of reaching the file size.
    asset.load();
    QFile::remove(copy);
    EXPECT_THROW(decide(asset, copy), Error);
}
