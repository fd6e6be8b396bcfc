// test-label: media
// Sources of an odd frame size (321 x 181 here, as 853 x 481 phone and screen captures are):
// every engine and route writes the size rounded down to even, 320 x 180.

#include "Engines/Encode/VideoCutter.h"
#include "Engines/Encode/VideoEncoder.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"
#include "Engines/Watermark/WatermarkFFmpegArguments.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/VideoErrors.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>

using namespace kivo;

namespace {

// 1 s of 321 x 181 H.264 (4:4:4 allows odd sides) with sound.
QString oddClip() {
    const QString path = test::testTempDir() + QStringLiteral("/odd-321x181.mp4");
    if (QFileInfo::exists(path)) return path;
    const auto result = ChildProcess::run(
        test::ffmpegPath(),
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=321x181:rate=25:duration=1", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv444p", "-c:a", "aac",
         "-shortest", path},
        std::chrono::minutes(1));
    EXPECT_TRUE(result.status.success()) << result.standardError.toStdString();
    return path;
}

// The log lines of the route that runs (shown when it fails).
QStringList& routeLog() {
    static QStringList lines;
    return lines;
}

RunEvents logEvents() {
    RunEvents events;
    // Log lines come from the engine's threads.
    events.log = [](const QString& line) {
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        routeLog() << line;
    };
    return events;
}

QString logo() {
    const QString path = test::makeTempFolder(QStringLiteral("logo")) + QStringLiteral("/logo.png");
    QImage image(100, 50, QImage::Format_ARGB32);
    image.fill(QColor(255, 0, 255));
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
}

QString watermark(const QString& input) {
    WatermarkSettings settings;
    settings.logoSourcePath = logo();
    settings.appearance.placement = WatermarkPlacement::bottomRight;
    return WatermarkRenderEngine::render(input, settings, logEvents());
}

QString introOutro(const QString& input) {
    IntroOutroOverlaySettings settings;
    settings.logoSourcePath = logo();
    settings.position = IntroOutroLogoPosition::bottomRight;
    return IntroOutroOverlayEngine::process(input, settings, logEvents()).outputURL;
}

struct Route {
    const char* name;
    std::function<QString(const QString&)> run;
};

}  // namespace

TEST(OddFrameSizesTest, EveryRouteRoundsDownToEven) {
    const std::vector<Route> routes{
        {"Cut", [](const QString& input) { return VideoCutter::cut(input, {10}); }},
        {"Encode", [](const QString& input) { return VideoEncoder::encode(input, {VideoEncodePreset::fast}); }},
        {"Watermark native", watermark},
        {"Watermark ffmpeg",
         [](const QString& input) {
             WatermarkRenderEngine::setNativeRouteHookForTesting([] { throw std::runtime_error("native off"); });
             struct Restore {
                 ~Restore() { WatermarkRenderEngine::setNativeRouteHookForTesting({}); }
             } restore;
             return watermark(input);
         }},
        {"Intro/Outro native", introOutro},
        {"Intro/Outro ffmpeg",
         [](const QString& input) {
             IntroOutroOverlayEngine::detail::setNativeRenderForTesting(
                 [](auto&&...) { throw NativeRenderError(NativeRenderErrorCode::exportFailed); });
             struct Restore {
                 ~Restore() { IntroOutroOverlayEngine::detail::setNativeRenderForTesting({}); }
             } restore;
             return introOutro(input);
         }},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        const QString input = test::makeTempFolder(QStringLiteral("odd")) + QStringLiteral("/screen.mp4");
        ASSERT_TRUE(QFile::copy(oddClip(), input));
        QString output;
        routeLog().clear();
        try {
            output = route.run(input);
        } catch (const std::exception& error) {
            ADD_FAILURE() << describe(error).toStdString() << "\n"
                          << (dynamic_cast<const Error*>(&error) ? dynamic_cast<const Error*>(&error)->cause().toStdString() : std::string())
                          << "\n"
                          << routeLog().mid(std::max(0, static_cast<int>(routeLog().size()) - 8)).join('\n').toStdString();
            continue;
        }
        const QJsonObject video = test::firstStreamJson(output, "video");
        EXPECT_EQ(video.value("width").toInt(), 320);
        EXPECT_EQ(video.value("height").toInt(), 180);
        EXPECT_NEAR(test::streamDuration(output, "video"), 1.0, 0.1);
    }
}

TEST(OddFrameSizesTest, FfmpegGraphsEndInACropToEvenOnlyForOddFrames) {
    WatermarkSettings settings;
    WatermarkSourceInfo odd;
    odd.size = QSizeF(853, 481);
    const QString graph = WatermarkRenderEngine::buildArguments("in.mp4", "out.mp4", "logo.png", settings, odd, {}, false)
                              .filter(QStringLiteral("[vout]"))
                              .first();
    EXPECT_TRUE(graph.endsWith(",crop=852:480:0:0[vout]")) << graph.toStdString();
    WatermarkSourceInfo even = odd;
    even.size = QSizeF(854, 480);
    EXPECT_FALSE(WatermarkRenderEngine::buildArguments("in.mp4", "out.mp4", "logo.png", settings, even, {}, false)
                     .join(' ')
                     .contains("crop="));

    IntroOutroSourceInfo source;
    source.size = QSizeF(853, 481);
    source.rotation = 90;  // shown 481 × 853
    EXPECT_TRUE(IntroOutroOverlayEngine::detail::overlayFilter(source, {}, std::nullopt).endsWith(",crop=480:852:0:0[vout]"));
    source.size = QSizeF(854, 480);
    EXPECT_FALSE(IntroOutroOverlayEngine::detail::overlayFilter(source, {}, std::nullopt).contains("crop="));
}
