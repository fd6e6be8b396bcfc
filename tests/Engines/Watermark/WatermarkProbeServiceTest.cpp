// test-label: media
#include "Engines/Watermark/WatermarkFFmpegArguments.h"
#include "Engines/Watermark/WatermarkProbeService.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Tools/FFmpegRunner.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// Paths of the ffmpeg and ffprobe the fixtures use, in the bundle the output validator takes.
ToolPaths realTools() { return ToolPaths{test::ffmpegPath(), test::ffprobePath()}; }

// Runs the real ffprobe and turns its summary into source facts. A probe that fails throws, so the
// calling test ends there instead of checking empty facts.
WatermarkSourceInfo probeInfo(const QString& file) {
    return WatermarkSourceInfo::fromProbeSummary(WatermarkProbeService::probe(file, test::ffprobePath()));
}

}  // namespace

// One clip with known properties is checked fact by fact; two others differ from it in the one
// property that must flip. The duration has a tolerance because sound is stored in packets of
// fixed length and need not end exactly with the picture.
TEST(WatermarkProbeServiceTest, ProbesRealFilesIntoSourceFacts) {
    const WatermarkSourceInfo landscape = probeInfo(test::fixture(test::Fixture::landscape25));
    EXPECT_EQ(landscape.size, QSizeF(640, 360));
    EXPECT_NEAR(landscape.duration, 2.0, 0.1);
    EXPECT_EQ(landscape.fps, 25);
    EXPECT_EQ(landscape.videoCodecName, QStringLiteral("h264"));
    EXPECT_TRUE(landscape.hasAudio());
    EXPECT_TRUE(landscape.isRotationClean());
    EXPECT_TRUE(landscape.isLikelyCFR());

    // The rotation lives only in the display matrix: the source must not pass as rotation clean.
    EXPECT_FALSE(probeInfo(test::fixture(test::Fixture::rotated90)).isRotationClean());
    EXPECT_FALSE(probeInfo(test::fixture(test::Fixture::noAudio)).hasAudio());
}

// Scripts named ffprobe take the tool's place, so x.mp4 need not exist. The two failures stay
// distinct: a non-zero exit gives VideoProcessingError with exportFailed, while output that cannot
// be parsed gives ProbeDecodingError.
TEST(WatermarkProbeServiceTest, FailingOrGarbledProbes) {
    const QString failing = test::makeFakeToolFolder(QStringLiteral("ffprobe"), QStringLiteral("echo broken >&2; exit 1"));
    try {
        WatermarkProbeService::probe(QStringLiteral("x.mp4"), failing + QStringLiteral("/ffprobe"));
        // A probe that returns normally would skip the catch block, and the test would pass
        // without having checked anything.
        ADD_FAILURE() << "no error";
    } catch (const VideoProcessingError& error) {
        EXPECT_EQ(error.value(), VideoProcessingErrorCode::exportFailed);
    }
    // echo succeeds, so this script exits with 0 and only its output is wrong.
    const QString garbled = test::makeFakeToolFolder(QStringLiteral("ffprobe"), QStringLiteral("echo '{not json'"));
    EXPECT_THROW(WatermarkProbeService::probe(QStringLiteral("x.mp4"), garbled + QStringLiteral("/ffprobe")),
                 ProbeDecodingError);
}

// Each row builds a clip, validates it as if it were a render's output, and checks two things
// apart: whether validation throws and what it logs. They are separate because a clip can pass and
// still leave a warning.
TEST(WatermarkOutputValidatorTest, StartOffsetAndDuration) {
    struct Case {
        const char* name;
        test::ClipSpec spec;
        // The length the output is held against. It is 2.0 in each row, so the 4 s clip is 2 s too
        // long.
        double sourceDuration;
        bool passes;
        QString logPrefix;  // empty: no log line
        // Left unset, the number of sound tracks is not compared; the last two rows set it to 2,
        // once with a clip that has both tracks and once with a clip that has one.
        std::optional<int> soundTracks = std::nullopt;  // the source's, when the check is asked for
    };
    // The two delays lie on either side of the validator's limit: 0.6 s is refused, 0.2 s only
    // logs a warning.
    test::ClipSpec late;
    late.audioDelay = 0.6;
    test::ClipSpec slightlyLate;
    slightlyLate.audioDelay = 0.2;
    test::ClipSpec longer;
    longer.seconds = 4;
    test::ClipSpec twoTracks;
    twoTracks.twoSoundTracks = true;
    const std::vector<Case> cases = {
        {"on time", test::ClipSpec{}, 2.0, true, {}},
        // AAC priming puts the audio another 22 ms earlier than asked.
        {"audio 0.2 s late", slightlyLate, 2.0, true, QStringLiteral("timeline warning: minor start offset 0.1")},
        {"audio 0.6 s late", late, 2.0, false, QStringLiteral("timeline validate failed: start offset 0.5")},
        {"2 s longer than its source", longer, 2.0, false, QStringLiteral("timeline validate failed: duration 4.0")},
        {"both sound tracks kept", twoTracks, 2.0, true, {}, 2},
        {"one sound track of two kept", test::ClipSpec{}, 2.0, false,
         QStringLiteral("timeline validate failed: 1 sound track of 2"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList logs;
        // Called once per row, by whichever branch below applies. A second call would add its
        // lines to the same list and break the count of one.
        const auto run = [&] {
            WatermarkOutputValidator::validate(test::clip(c.spec), realTools(),
                                               [&](const QString& line) { logs << line; }, {},
                                               {.duration = c.sourceDuration, .soundTracks = c.soundTracks});
        };
        if (c.passes) {
            EXPECT_NO_THROW(run());
        } else {
            EXPECT_THROW(run(), VideoProcessingError);
        }
        if (c.logPrefix.isEmpty()) {
            EXPECT_TRUE(logs.isEmpty()) << logs.join('|').toStdString();
        } else {
            // Stops here when the count is wrong, so first() is not called on an empty list. The
            // expected text is a prefix that ends after one decimal: a delay of 0.2 s less 0.022 s
            // is 0.178, which starts with 0.1.
            ASSERT_EQ(logs.size(), 1);
            EXPECT_TRUE(logs.first().startsWith(c.logPrefix)) << logs.first().toStdString();
        }
    }
}

// The single-pass command line, mapped to this machine's encoders, runs with the real ffmpeg and
// puts the logo where the placement says.
TEST(WatermarkSinglePassTest, MappedArgumentsRunAndPlaceTheLogo) {
    // The clip's own facts feed the argument builder, and the default watermark plan is passed
    // along with a centred logo.
    const QString input = test::fixture(test::Fixture::landscape25);
    const QString logo = test::fixture(test::Fixture::logoPng);
    const QString output = test::makeTempFolder() + QStringLiteral("/clip copy.mp4");
    const WatermarkSourceInfo info = probeInfo(input);
    WatermarkSettings settings;
    settings.appearance.placement = WatermarkPlacement::center;

    for (const bool hardware : {true, false}) {
        SCOPED_TRACE(hardware ? "hardware list" : "software list");
        // Both turns write to the same path; without this the second could be judged on the first
        // one's file.
        QFile::remove(output);
        // The builder writes the command for a hardware or a software encoder list, and the
        // mapping then adapts it to the encoders of this machine.
        const QStringList arguments = HardwareEncoders::mapArguments(
            WatermarkRenderEngine::buildArguments(input, output, logo, settings, info, WatermarkPlan{}, hardware));
        EXPECT_EQ(FFmpegRunner::run(test::ffmpegPath(), arguments, info.duration, {},
                                    FFmpegRunner::watermark(QStringLiteral("Encoding")))
                      .outputURL,
                  output);
        EXPECT_NEAR(test::streamDuration(output, QStringLiteral("video")), 2.0, 0.1);
        EXPECT_FALSE(test::firstStreamJson(output, QStringLiteral("audio")).isEmpty());

        // Logo 130 × 65 centred: its white rectangle covers the frame centre; the source there is gray.
        const test::DecodedVideo video = test::decodeVideo(output, 30);
        ASSERT_GE(video.frames.size(), 25u);
        const QImage& mid = video.frames[25];
        // The middle of a 640 × 360 picture. The limit of 235 instead of 255 leaves room for the
        // loss of encoding.
        const QColor centre = mid.pixelColor(320, 180);
        EXPECT_GT(centre.red(), 235);
        EXPECT_GT(centre.green(), 235);
        EXPECT_GT(centre.blue(), 235);
        // Same column, 80 px higher. A logo 65 tall around y 180 covers about 147 to 212, so y 100
        // lies outside it.
        const QColor outside = mid.pixelColor(320, 100);
        EXPECT_LT(outside.green(), 235) << "only the logo's rectangle turns white";
    }
}
