// test-label: media
// Sources of an odd frame size (321 x 181 here, as 853 x 481 phone and screen captures are):
// every engine and route writes the size rounded down to even, 320 x 180.

#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"
#include "Engines/Watermark/WatermarkFFmpegArguments.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Foundation/ChildProcess.h"
#include "support/DecodedMedia.h"
#include "support/EngineCases.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

// 1 s of 321 x 181 H.264 (4:4:4 allows odd sides) with sound.
QString oddClip() {
    // The name is fixed, so the clip is made once and later calls in the same temp directory
    // return the existing file without running ffmpeg.
    const QString path = test::testTempDir() + QStringLiteral("/odd-321x181.mp4");
    if (QFileInfo::exists(path)) return path;
    const auto result = ChildProcess::run(
        test::ffmpegPath(),
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=321x181:rate=25:duration=1", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv444p", "-c:a", "aac",
         "-shortest", path},
        std::chrono::minutes(1));
    // A fatal ASSERT works only in functions returning void, so a failed ffmpeg run is recorded
    // here and the path is returned all the same.
    EXPECT_TRUE(result.status.success()) << result.standardError.toStdString();
    return path;
}

QString logo() { return test::solidLogo({100, 50}, QColor(255, 0, 255)); }

}  // namespace

TEST(OddFrameSizesTest, EveryRouteRoundsDownToEven) {
    test::EngineSetup setup;
    setup.logo = logo();
    setup.watermarkPlacement = WatermarkPlacement::bottomRight;
    setup.introOutroPosition = IntroOutroLogoPosition::bottomRight;
    const std::vector<test::EngineCase> routes = test::engineCases(
        setup, {"Cut", "Encode", "Full watermark", "Full watermark ffmpeg", "Intro/Outro", "Intro/Outro ffmpeg"});
    for (const test::EngineCase& route : routes) {
        SCOPED_TRACE(route.name.toStdString());
        // Every route works on its own copy in a fresh folder, so no output meets another route's
        // and the shared clip stays unchanged.
        const QString input = test::makeTempFolder(QStringLiteral("odd")) + QStringLiteral("/screen.mp4");
        ASSERT_TRUE(QFile::copy(oddClip(), input));
        QString output;
        test::EngineLog log;
        // An exception fails only its own route. The `continue` skips the size checks, which would
        // otherwise probe an empty output path.
        try {
            output = route.run(input, log.events());
        } catch (const std::exception& error) {
            ADD_FAILURE() << describeWithCause(error).toStdString() << "\n" << log.tail(8).toStdString();
            continue;
        }
        const QJsonObject video = test::firstStreamJson(output, "video");
        EXPECT_EQ(video.value("width").toInt(), 320);
        EXPECT_EQ(video.value("height").toInt(), 180);
        EXPECT_NEAR(test::streamDuration(output, "video"), 1.0, 0.1);
    }
}

// Only the argument builders run here. No ffmpeg starts, so in.mp4 and logo.png need not exist.
TEST(OddFrameSizesTest, FfmpegGraphsEndInACropToEvenOnlyForOddFrames) {
    WatermarkSettings settings;
    WatermarkSourceInfo odd;
    odd.size = QSizeF(853, 481);
    // More than one argument may name [vout], for example a -map of it. `first()` therefore relies
    // on the filter graph standing before the others.
    const QString graph = WatermarkRenderEngine::buildArguments("in.mp4", "out.mp4", "logo.png", settings, odd, {}, false)
                              .filter(QStringLiteral("[vout]"))
                              .first();
    // 853 becomes 852 and 481 becomes 480. The crop starts at 0:0, so the last column and the
    // bottom row are dropped and nothing is scaled.
    EXPECT_TRUE(graph.endsWith(",crop=852:480:0:0[vout]")) << graph.toStdString();
    WatermarkSourceInfo even = odd;
    even.size = QSizeF(854, 480);
    EXPECT_FALSE(WatermarkRenderEngine::buildArguments("in.mp4", "out.mp4", "logo.png", settings, even, {}, false)
                     .join(' ')
                     .contains("crop="));

    IntroOutroSourceInfo source;
    source.size = QSizeF(853, 481);
    source.rotation = 90;  // shown 481 × 853
    // The turn swaps the sides before they are rounded: 853 x 481 is shown as 481 x 853, which
    // gives 480:852. Rounding the stored size would give 852:480.
    EXPECT_TRUE(IntroOutroOverlayEngine::detail::overlayFilter(source, {}, std::nullopt).endsWith(",crop=480:852:0:0[vout]"));
    // The rotation is still 90, so the shown size is 480 x 854. Both sides are even and no crop
    // may appear.
    source.size = QSizeF(854, 480);
    EXPECT_FALSE(IntroOutroOverlayEngine::detail::overlayFilter(source, {}, std::nullopt).contains("crop="));
}
