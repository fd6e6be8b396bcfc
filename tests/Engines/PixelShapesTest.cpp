// test-label: media
// Pictures stored with pixels that are not square (a PAL DVD's 720 x 576, shown 16:9 with 64:45
// pixels or 4:3 with 16:15 ones): every mode writes a picture shown at its source's shape, a
// square logo drawn on it is shown square, and a sheet's cells are the shown shape. (The join's
// routes have a table of their own with the join's tests.)

#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"
#include "Engines/Watermark/WatermarkFFmpegArguments.h"
#include "Engines/Watermark/WatermarkLogoCache.h"
#include "Engines/Watermark/WatermarkLogoGeometry.h"
#include "Engines/Watermark/WatermarkProbeService.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "support/DecodedMedia.h"
#include "support/EngineCases.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

using namespace kivo;

namespace {

struct Shape {
    const char* name;
    const char* sampleAspect;  // the stream's own ("": it states none)
    double shown;              // width / height as a player shows the picture
    // The shape the container states over the stream's ("": it repeats the stream's), and
    // whether the file is a Matroska file made by mkvmerge (else an MP4).
    const char* containerAspect = "";
    bool matroska = false;
};
const Shape kShapes[] = {{"16:9", "64/45", 16.0 / 9}, {"4:3", "16/15", 4.0 / 3}};
// Shapes only the container states, as muxers and rippers write them (an MP4's `pasp`, a
// Matroska's DisplayWidth/DisplayHeight), and a container overruling its stream: a player shows
// the container's.
const Shape kContainerShapes[] = {
    {"16:9 stated by pasp only", "", 16.0 / 9, "64/45"},
    {"16:9 stated by Matroska display size only", "", 16.0 / 9, "64/45", true},
    {"4:3 stated by pasp over the stream's 16:9", "64/45", 4.0 / 3, "16/15"},
    {"4:3 stated by Matroska display size over the stream's 16:9", "64/45", 4.0 / 3, "16/15", true},
};
std::vector<Shape> containerShapes() { return {std::begin(kContainerShapes), std::end(kContainerShapes)}; }

using SpecTweak = std::function<void(test::ClipSpec&)>;

QString storedClip(const Shape& shape, const SpecTweak& tweak = {}) {
    test::ClipSpec spec;
    spec.width = 720;
    spec.height = 576;
    spec.seconds = 1;
    spec.sampleAspect = QString::fromLatin1(shape.sampleAspect);
    spec.containerSampleAspect = QString::fromLatin1(shape.containerAspect);
    spec.shapeByMkvmerge = shape.matroska;
    if (tweak) tweak(spec);
    return test::clip(spec);
}

bool hasMkvmerge() { return !QStandardPaths::findExecutable(QStringLiteral("mkvmerge")).isEmpty(); }

const QColor kLogoColour(255, 0, 255);

// Magenta over the grey picture, also while it fades in or out (the red corner and the blue
// band are neither).
bool isLogo(QColor c) {
    return c.red() - c.green() > 50 && c.blue() - c.green() > 50 && std::abs(c.red() - c.blue()) < 60;
}

// The box the magenta logo covers on the stored picture of `frame`, bottom band left out (the
// fixtures' time band has every hue).
QRect logoBox(const QImage& frame) {
    QRect box;
    for (int y = 0; y < frame.height() * 7 / 8; ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            if (isLogo(frame.pixelColor(x, y))) box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

// The engine rows named, a square magenta logo in the middle of the picture.
std::vector<test::EngineCase> rows(const QStringList& names) {
    test::EngineSetup setup;
    setup.logo = test::solidLogo({120, 120}, kLogoColour);
    setup.watermarkPlacement = WatermarkPlacement::center;
    setup.introOutroPosition = IntroOutroLogoPosition::center;
    return test::engineCases(setup, names);
}

// Runs `engines` on the clips of `shapes` (made with `tweak`) and checks what they wrote; each
// run must have reported `routeLine` when one is given.
void expectShownShapes(const std::vector<test::EngineCase>& engines,
                       std::vector<Shape> shapes = {std::begin(kShapes), std::end(kShapes)}, const SpecTweak& tweak = {},
                       const QString& routeLine = {}) {
    const QStringList withLogo{"Full watermark", "Full watermark ffmpeg", "Intro/Outro", "Intro/Outro ffmpeg"};
    for (const Shape& shape : shapes) {
        if (shape.matroska && !hasMkvmerge()) {
            ADD_FAILURE() << "mkvmerge is not installed (scripts/setup installs it): " << shape.name;
            continue;
        }
        const QString source = storedClip(shape, tweak);
        for (const test::EngineCase& row : engines) {
            SCOPED_TRACE(row.name.toStdString() + " of a 720x576 clip shown " + shape.name);
            const QString input = test::makeTempFolder(QStringLiteral("shape")) + QStringLiteral("/dvd.") +
                                  QFileInfo(source).suffix();
            ASSERT_TRUE(QFile::copy(source, input));
            QString output;
            test::EngineLog log;
            try {
                output = row.run(input, log.events());
            } catch (const std::exception& error) {
                ADD_FAILURE() << describeWithCause(error).toStdString() << "\n" << log.tail(8).toStdString();
                continue;
            }
            if (!routeLine.isEmpty()) {
                const QStringList lines = log.lines();
                EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.endsWith(routeLine); }))
                    << "no \"" << routeLine.toStdString() << "\"\n" << log.tail(20).toStdString();
            }

            if (row.output == test::EngineOutput::sheet) {
                // Each cell is the sheet's width over its columns by its height over its rows.
                const QSize sheet = QImageReader(output).size();
                ASSERT_TRUE(sheet.isValid());
                const auto grid = VideoContactSheetExporterBase::gridLayout(row.sheetMode, QSizeF(576 * shape.shown, 576));
                const double cell = (double(sheet.width()) / grid.columns) / (double(sheet.height()) / grid.rows);
                EXPECT_NEAR(cell / shape.shown, 1.0, 0.02) << sheet.width() << "x" << sheet.height();
                continue;
            }

            const double shown = test::shownAspect(output);
            EXPECT_NEAR(shown / shape.shown, 1.0, 0.02) << "shown " << shown;
            // Routes that keep the stored pixels keep their size; the one that scales anyway
            // writes square pixels at the shown shape (1024 or 768 wide).
            const bool scales = row.name == QLatin1String("Encode high");
            EXPECT_EQ(test::firstStreamJson(output, "video").value("width").toInt(),
                      scales ? static_cast<int>(std::lround(576 * shape.shown)) : 720);
            if (!withLogo.contains(row.name)) continue;
            // The logo on a frame where it is fully on (the intro's lasts the clip's first second).
            const test::DecodedVideo video = test::decodeVideo(output, 11);
            ASSERT_EQ(video.frames.size(), 11u);
            const QImage& frame = video.frames.back();
            const QRect box = logoBox(frame);
            ASSERT_FALSE(box.isEmpty());
            const double pixelAspect = shown * frame.height() / frame.width();
            EXPECT_NEAR(box.width() * pixelAspect / box.height(), 1.0, 0.04)
                << "logo " << box.width() << "x" << box.height() << " stored pixels";
        }
    }
}

}  // namespace

TEST(PixelShapesTest, CutAndEncode) {
    std::vector<test::EngineCase> engines = rows({"Cut", "Encode"});
    // The preset that fits the picture into 1920 x 1080 scales it as shown, to square pixels.
    engines.push_back({"Encode high", test::EngineOutput::movie, AppMode::encode,
                       [](const QString& input, const RunEvents& events) {
                           return VideoEncoder::encode(input, {VideoEncodePreset::high}, events);
                       }});
    expectShownShapes(engines);
}

TEST(PixelShapesTest, SmartOptimize) { expectShownShapes(rows({"Optimize"})); }

// The shape a player shows is the container's where it states one: an MP4 whose `pasp` alone
// states 64:45, a Matroska file whose display size alone does (as mkvmerge writes DVD rips), and
// files whose container states 16:15 over a stream's 64:45 come out at the container's shape.
TEST(PixelShapesTest, SmartOptimizePassThroughWritesTheContainersShape) {
    // A picture of few bits fits its plan: copied as it is.
    expectShownShapes(rows({"Optimize"}), containerShapes(), {}, QStringLiteral("Passthrough export"));
}

TEST(PixelShapesTest, SmartOptimizeEncodesWriteTheContainersShape) {
    // Every frame a key frame: too many bits for the plan, so it is encoded, in-process and by ffmpeg.
    const SpecTweak everyFrameAKey = [](test::ClipSpec& spec) { spec.gop = 1; };
    expectShownShapes(rows({"Optimize"}), containerShapes(), everyFrameAKey, QStringLiteral("Native transcode"));
    std::vector<test::EngineCase> ffmpeg = rows({"Optimize"});
    ffmpeg.front().run = test::ffmpegRouteOnly(ffmpeg.front().run);
    expectShownShapes(ffmpeg, containerShapes(), everyFrameAKey, QStringLiteral("Encoding with ffmpeg"));
}

TEST(PixelShapesTest, WatermarksWriteTheContainersShape) {
    expectShownShapes(rows({"Full watermark", "Full watermark ffmpeg", "Hidden watermark"}), containerShapes());
}

TEST(PixelShapesTest, CutEncodeIntroOutroAndSheetsTakeTheContainersShape) {
    expectShownShapes(rows({"Cut", "Encode", "Intro/Outro", "Thumb"}), containerShapes());
}

TEST(PixelShapesTest, WatermarksShowASquareLogoSquare) {
    expectShownShapes(rows({"Full watermark", "Full watermark ffmpeg", "Hidden watermark"}));
}

TEST(PixelShapesTest, HiddenWatermarkSegmentRouteShowsASquareLogoSquare) {
    // Copied stretches and re-encoded bursts joined: the bursts' pixels have the copies' shape,
    // the one the source's `pasp` states where it states one (the route takes MP4 sources).
    std::vector<Shape> shapes{kShapes[0]};
    std::copy_if(std::begin(kContainerShapes), std::end(kContainerShapes), std::back_inserter(shapes),
                 [](const Shape& shape) { return !shape.matroska; });
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const QString source = storedClip(shape, [](test::ClipSpec& spec) {
            spec.seconds = 2;
            spec.gop = 6;
        });
        ASSERT_FALSE(source.isEmpty());
        const WatermarkSourceInfo info = WatermarkRenderEngine::inspect(source);
        WatermarkSettings settings;
        settings.mode = WatermarkMode::hidden;
        settings.appearance.placement = WatermarkPlacement::center;
        settings.appearance.opacity = 1.0;
        WatermarkPlan plan;
        plan.duration = info.duration;
        plan.segments.emplace_back(0.5, 1.0, 0);
        const QString output = test::makeTempFolder() + QStringLiteral("/hidden.mp4");
        const QString logo =
            WatermarkLogoCache::cachedWatermarkLogoURL(test::solidLogo({120, 120}, kLogoColour), info, settings);
        QStringList logs;
        try {
            WatermarkRenderEngine::renderHiddenSegmentPipeline(source, output, logo, settings, info, plan,
                                                               WatermarkProbeService::toolPaths(), {},
                                                               [&](const QString& line) { logs << line; }, {});
        } catch (const std::exception& error) {
            FAIL() << describeWithCause(error).toStdString() << "\n" << logs.join('\n').toStdString();
        }

        const double shown = test::shownAspect(output);
        EXPECT_NEAR(shown / shape.shown, 1.0, 0.02) << "shown " << shown;
        const test::DecodedVideo video = test::decodeVideo(output, 26);  // 1.0 s: inside the burst
        ASSERT_EQ(video.frames.size(), 26u);
        const QRect box = logoBox(video.frames.back());
        ASSERT_FALSE(box.isEmpty());
        const double pixelAspect = shape.shown * 576 / 720;
        EXPECT_NEAR(box.width() * pixelAspect / box.height(), 1.0, 0.04) << box.width() << "x" << box.height();
    }
}

TEST(PixelShapesTest, IntroOutroShowsASquareLogoSquare) {
    expectShownShapes(rows({"Intro/Outro", "Intro/Outro ffmpeg"}));
}

TEST(PixelShapesTest, SheetCellsOfA16By9DvdPictureAre16By9) {
    expectShownShapes(rows({"Thumb", "Face Find"}), {kShapes[0]});
}

TEST(PixelShapesTest, SquarePixelsKeepTheirFilterGraphs) {
    // A square-pixel source's graphs are exactly those of a source with no pixel shape at all;
    // 64:45 pixels get a logo and side margins narrowed by 45/64.
    WatermarkSettings settings;
    settings.appearance.placement = WatermarkPlacement::bottomRight;
    WatermarkSourceInfo square;
    square.size = QSizeF(720, 576);
    WatermarkSourceInfo declared = square;
    declared.pixelAspect = PixelShape(1, 1);
    const auto graphOf = [&](const WatermarkSourceInfo& info) {
        return WatermarkRenderEngine::buildArguments("in.mp4", "out.mp4", "logo.png", settings, info, {}, false)
            .filter(QStringLiteral("[vout]"))
            .first();
    };
    EXPECT_EQ(graphOf(declared), graphOf(square));
    EXPECT_TRUE(graphOf(square).contains(QStringLiteral("scale=207:-1"))) << graphOf(square).toStdString();
    WatermarkSourceInfo wide = square;
    wide.pixelAspect = PixelShape(64, 45);  // shown 1024 x 576: a 207-pixel logo, 51-pixel margin
    EXPECT_TRUE(graphOf(wide).contains(QStringLiteral("scale=146:-1"))) << graphOf(wide).toStdString();
    EXPECT_TRUE(graphOf(wide).contains(QStringLiteral("main_w-overlay_w-36"))) << graphOf(wide).toStdString();

    IntroOutroSourceInfo source;
    source.size = QSizeF(720, 576);
    const QString squareGraph = IntroOutroOverlayEngine::detail::overlayFilter(source, {}, std::nullopt);
    source.pixelAspect = PixelShape(1, 1);
    EXPECT_EQ(IntroOutroOverlayEngine::detail::overlayFilter(source, {}, std::nullopt), squareGraph);
}
