// test-label: media
// One logo geometry for both watermark routes: for the nine placements on landscape, portrait,
// quarter-turned and anamorphic (pixels not square) sources, the in-process route draws exactly
// where ffmpeg's overlay puts the logo (measured on a frame ffmpeg rendered with the route's own
// filter graph).

#include "Engines/Watermark/WatermarkFFmpegArguments.h"
#include "Engines/Watermark/WatermarkLogoGeometry.h"
#include "Engines/Watermark/WatermarkNativeRoute.h"
#include "Engines/Watermark/WatermarkProbeService.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Foundation/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QImage>

using namespace kivo;
using namespace kivo::WatermarkRenderEngine;

namespace {

// The rectangle of bright pixels in a frame ffmpeg renders: the source blacked out, then the
// route's filter graph with an opaque white logo.
QRect ffmpegLogoRect(const QString& source, QSize displayed, const QString& logo, const QString& graph) {
    QString blackened = graph;
    blackened.replace(QStringLiteral("[0:v][wm]"), QStringLiteral("[base][wm]"));
    blackened.prepend(QStringLiteral("[0:v]drawbox=x=0:y=0:w=iw:h=ih:c=black:t=fill[base];"));
    const auto out = ChildProcess::run(test::ffmpegPath(), {"-v", "error", "-i", source, "-loop", "1", "-i", logo,
                                                            "-filter_complex", blackened, "-map", "[vout]",
                                                            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray",
                                                            "pipe:1"});
    const int width = displayed.width();
    if (!out.status.success() || out.standardOutput.size() != qsizetype(width) * displayed.height()) {
        ADD_FAILURE() << "ffmpeg: " << out.standardError.toStdString();
        return {};
    }
    QRect bright;
    for (int y = 0; y < displayed.height(); ++y) {
        for (int x = 0; x < width; ++x) {
            if (static_cast<unsigned char>(out.standardOutput[y * width + x]) > 128) bright |= QRect(x, y, 1, 1);
        }
    }
    return bright;
}

}  // namespace

TEST(WatermarkLogoGeometry, BothRoutesCoverTheSamePixelsForEveryPlacement) {
    struct Source {
        const char* name;
        QString input;
        QSize displayed;  // stored pixels, upright
    };
    test::ClipSpec dvd;  // 720 x 576 shown 16:9: the logo is stored narrower
    dvd.width = 720;
    dvd.height = 576;
    dvd.seconds = 1;
    dvd.audio = false;
    dvd.sampleAspect = QStringLiteral("64/45");
    const Source sources[] = {
        {"landscape", test::fixture(test::Fixture::landscape25), {640, 360}},
        {"portrait", test::fixture(test::Fixture::portrait30), {360, 640}},
        {"quarter-turned", test::fixture(test::Fixture::rotated90), {360, 640}},
        {"pixels not square", test::clip(dvd), {720, 576}},
    };
    const ToolPaths tools = WatermarkProbeService::toolPaths();
    const QString folder = test::makeTempFolder(QStringLiteral("geometry"));
    for (const Source& source : sources) {
        const QString& input = source.input;
        const WatermarkSourceInfo info = displayedSourceInfo(
            WatermarkSourceInfo::fromProbeSummary(WatermarkProbeService::probe(input, tools.ffprobe)));
        ASSERT_EQ(info.size, QSizeF(source.displayed)) << source.name;

        for (const WatermarkPlacement placement : allWatermarkPlacements()) {
            SCOPED_TRACE(std::string(source.name) + " " + rawValue(placement).toStdString());
            WatermarkAppearance appearance;
            appearance.placement = placement;
            appearance.scalePercent = 25;
            appearance.marginXPercent = 3;  // odd paddings: 19 px on 640, 11 on 360
            appearance.marginYPercent = 3;
            // The prepared logo: logoWidth wide, half as tall, opaque white.
            const int width = logoWidth(info, appearance);
            QImage image(width, width / 2, QImage::Format_ARGB32);
            image.fill(Qt::white);
            const QString logo = folder + QStringLiteral("/logo-%1.png").arg(width);
            ASSERT_TRUE(image.save(logo));

            const QRect rect = logoRect(appearance, info.size, image.size(), info.pixelAspect);
            const OverlayPlacement native =
                nativeOverlayPlacement(appearance, info.size, image.size(), info.pixelAspect);
            EXPECT_EQ(QRectF(native.origin, native.drawSize), QRectF(rect));

            const QString graph = buildFilterGraph(width, 1.0,
                                                   overlayExpressions(placement, xPadding(info, appearance),
                                                                      yPadding(info, appearance)),
                                                   std::nullopt);
            EXPECT_EQ(ffmpegLogoRect(input, source.displayed, logo, graph), rect);
        }
    }
}

TEST(WatermarkLogoGeometry, SizeAndPlacementArithmetic) {
    WatermarkAppearance appearance;  // 40 %, margins 5 %, smart sizing
    struct Case {
        const char* name;
        WatermarkPlacement placement;
        QSizeF frame;
        QSize logo;
        QRect expected;
    };
    const Case cases[] = {
        // 0.36 × 1080 = 388.8 → 389 wide, 194.5 → 195 tall (rounded); paddings 96 and 54.
        {"landscape top centre", WatermarkPlacement::topCenter, {1920, 1080}, {400, 200}, {764, 54, 389, 195}},
        {"landscape bottom right", WatermarkPlacement::bottomRight, {1920, 1080}, {400, 200}, {1434, 830, 389, 195}},
        // 0.424 × 1080 = 457.92 → 458; paddings 54 and 96.
        {"portrait top left", WatermarkPlacement::topLeft, {1080, 1920}, {400, 200}, {54, 96, 458, 229}},
        {"portrait centre", WatermarkPlacement::center, {1080, 1920}, {400, 200}, {310, 844, 458, 229}},
        // No frame size: the floor of 64 and paddings of 8; the far edge lies outside.
        {"empty frame", WatermarkPlacement::bottomRight, {0, 0}, {100, 100}, {-72, -72, 64, 64}},
    };
    for (const Case& c : cases) {
        appearance.placement = c.placement;
        EXPECT_EQ(logoRect(appearance, c.frame, c.logo), c.expected) << c.name;
    }
    // The grid: cases row by row, left to right.
    EXPECT_EQ(gridColumn(WatermarkPlacement::centerRight), 2);
    EXPECT_EQ(gridRow(WatermarkPlacement::centerRight), 1);
    EXPECT_EQ(gridColumn(WatermarkPlacement::bottomLeft), 0);
    EXPECT_EQ(gridRow(WatermarkPlacement::bottomLeft), 2);
}
