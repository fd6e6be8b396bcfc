/*
 * Checks how logos are composited onto video frames, using small pictures computed in memory so
 * that expected values can be worked out by hand. A test builds a background and a logo, wraps the
 * logo in an overlay effect whose alpha is a function of time, renders it through a graph or
 * directly, and compares pixels. The later tests work on 4:2:0 planes and take the BGRA path, sent
 * through the same 4:2:0 round trip, as their reference. Trace lines are read through a log
 * capture, which also switches the trace on for as long as it lives.
 */
#include "Platform/Render/VideoFrameGraph.h"

#include "Platform/Foundation/VideoErrors.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>

using namespace kivo;

namespace {

// Serves both as background and as logo. Bytes are stored in B, G, R, A order, so the arguments
// follow that order and not RGB.
Frame solid(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a = 255) {
    Frame frame(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = a;
        }
    }
    return frame;
}

// A frame whose every pixel differs, so a stray write anywhere shows.
Frame pattern(int width, int height) {
    Frame frame(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = frame.pixel(x, y);
            // The casts wrap modulo 256: at x = 40, y = 10 the sum is 290 and the stored blue is
            // 34.
            p[0] = static_cast<std::uint8_t>(x * 7 + y);
            p[1] = static_cast<std::uint8_t>(x + y * 5);
            p[2] = static_cast<std::uint8_t>(x * y);
            p[3] = 255;
        }
    }
    return frame;
}

// Compares sizes first, since the row loop trusts both frames to have the same shape. Going row by
// row over width * 4 bytes keeps padding at the end of a row out of the result.
bool samePixels(const Frame& a, const Frame& b) {
    if (a.size() != b.size()) return false;
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.row(y), b.row(y), static_cast<size_t>(a.width()) * 4) != 0) return false;
    }
    return true;
}

// The id is passed twice to the effect's constructor. The alpha function receives the frame's time
// in seconds, so a test can switch the overlay on and off by time.
std::shared_ptr<ImageOverlayEffect> overlay(const QString& id, Frame logo, QPointF origin, QSizeF size,
                                                 double opacity, std::function<double(double)> alpha) {
    return std::make_shared<ImageOverlayEffect>(id, id, std::move(logo),
                                                     OverlayRenderParameters{{origin, size}, opacity}, std::move(alpha));
}

}  // namespace

// Offsets are checked as well as the total, because two fields of equal size could swap places
// without changing sizeof.
TEST(RenderContextTest, UniformsAreFortyBytesInOrder) {
    EXPECT_EQ(sizeof(OverlayUniforms), 40u);
    EXPECT_EQ(offsetof(OverlayUniforms, textureSize), 8u);
    EXPECT_EQ(offsetof(OverlayUniforms, origin), 16u);
    EXPECT_EQ(offsetof(OverlayUniforms, drawSize), 24u);
    EXPECT_EQ(offsetof(OverlayUniforms, opacity), 32u);
    EXPECT_EQ(offsetof(OverlayUniforms, alphaScale), 36u);
}

TEST(RenderContextTest, ZeroAlphaTakesTheCopyPathAndLeavesTheFrameBitIdentical) {
    RenderContext context;
    const Frame input = pattern(64, 48);
    // Cloned before the first render, so that a write into the input would show up as a difference
    // from this copy.
    const Frame original = input.clone();
    // Alpha is 0 before one second and 1 from then on. MediaTime(0, 600) therefore hides the logo
    // and MediaTime(600, 600), which is 600/600 = 1 s, shows it.
    auto effect = overlay("logo", solid(16, 16, 255, 255, 255), {4, 4}, {16, 16}, 1.0,
                          [](double t) { return t < 1.0 ? 0.0 : 1.0; });
    VideoFrameGraph graph{{effect}};
    test::LogCapture capture("kivo.render");
    const Frame output = graph.render(input, MediaTime(0, 600), context);
    const std::string printed = capture.take();
    // A frame with nothing to draw still comes back in a buffer of its own: another address, the
    // same bytes. A caller may then write to the output without changing the input.
    EXPECT_NE(output.data(), input.data());
    EXPECT_TRUE(samePixels(output, original));
    EXPECT_NE(printed.find("native graph copy-only frame pts=0.000 size=64x48"), std::string::npos) << printed;

    // At t = 1 the overlay is active and draws; the input still is never written.
    const Frame drawn = graph.render(input, MediaTime(600, 600), context);
    EXPECT_FALSE(samePixels(drawn, original));
    EXPECT_TRUE(samePixels(input, original));
}

TEST(RenderContextTest, TheFrameTraceIsOffByDefaultAndNeverReachesStandardOutput) {
    RenderContext context;
    auto effect = overlay("logo", solid(8, 8, 255, 255, 255), {2, 2}, {8, 8}, 1.0, [](double) { return 1.0; });
    const VideoFrameGraph graph{{effect}};
    const Frame input = pattern(32, 24);
    EXPECT_FALSE(renderDebugEnabled());

    // Standard output is captured across both renders, with the trace off and with it on, so the
    // empty string expected at the end covers both.
    testing::internal::CaptureStdout();
    graph.render(input, MediaTime::zero(), context);
    {
        // The inner block matters: the capture enables the trace while it exists, and it must be
        // destroyed before the last check expects the trace to be off again.
        test::LogCapture capture("kivo.render");
        EXPECT_TRUE(renderDebugEnabled());
        graph.render(input, MediaTime::zero(), context);
        const std::string traced = capture.take();
        EXPECT_NE(traced.find("metal overlay logo render time=0.000 alpha=1.000 canvas=32x24 overlay=8x8"),
                  std::string::npos)
            << traced;
        EXPECT_NE(traced.find("native graph effect=logo stage=1/1 end"), std::string::npos) << traced;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(renderDebugEnabled());
}

TEST(RenderContextTest, OverlayCompositesOnlyInsideItsClippedRectangle) {
    struct Case {
        const char* name;
        QPointF origin;
        double opacity;
        double alpha;
        QRect expectedRect;  // pixels that change; empty = none
        int expectedValue;   // their colour value (each of B, G, R)
    };
    // Half white over black is 0.5 * 255 = 127.5, hence 128 with a tolerance of 1. The clipped
    // sizes follow from the 32x24 canvas: an 8x8 logo at (-4, -3) keeps 8 - 4 = 4 columns and 8 -
    // 3 = 5 rows, and one at (28, 20) keeps 32 - 28 = 4 columns and 24 - 20 = 4 rows.
    const Case cases[] = {
        {"half white over black", {10, 6}, 0.5, 1.0, QRect(10, 6, 8, 8), 128},
        {"alpha scale multiplies opacity", {10, 6}, 1.0, 0.5, QRect(10, 6, 8, 8), 128},
        {"negative origin is clipped", {-4, -3}, 1.0, 1.0, QRect(0, 0, 4, 5), 255},
        {"beyond the far edge is clipped", {28, 20}, 1.0, 1.0, QRect(28, 20, 4, 4), 255},
        {"opacity zero changes nothing", {10, 6}, 0.0, 1.0, QRect(), 0},
        {"entirely outside", {40, 40}, 1.0, 1.0, QRect(), 0},
    };
    for (const auto& c : cases) {
        RenderContext context;
        const Frame black = solid(32, 24, 0, 0, 0);
        auto effect = overlay("o", solid(8, 8, 255, 255, 255), c.origin, {8, 8}, c.opacity,
                              [alpha = c.alpha](double) { return alpha; });
        const Frame output = VideoFrameGraph{{effect}}.render(black, MediaTime::zero(), context);
        for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 32; ++x) {
                const std::uint8_t* p = output.pixel(x, y);
                // An empty QRect contains no point, so the cases that draw nothing expect black
                // over the whole canvas.
                const int expected = c.expectedRect.contains(x, y) ? c.expectedValue : 0;
                // ASSERT ends the test at the first wrong pixel instead of printing a failure for
                // hundreds of them.
                ASSERT_NEAR(p[0], expected, 1) << c.name << " at " << x << "," << y;
                ASSERT_NEAR(p[1], expected, 1) << c.name;
                ASSERT_NEAR(p[2], expected, 1) << c.name;
                ASSERT_EQ(p[3], 255) << c.name;
            }
        }
    }
}

TEST(RenderContextTest, OverlayHonoursTheLogoAlphaAndScalesToTheDrawSize) {
    RenderContext context;
    // 2x1 logo: left half opaque red, right half fully transparent; drawn 2x larger.
    QImage logo(2, 1, QImage::Format_ARGB32);
    // Format_ARGB32 holds straight, not premultiplied, alpha, so this also takes a QImage through
    // makeTexture's conversion to a texture.
    logo.setPixel(0, 0, qRgba(255, 0, 0, 255));
    logo.setPixel(1, 0, qRgba(0, 0, 0, 0));
    const Texture texture = context.makeTexture(logo);
    const Frame input = pattern(16, 8);
    // Drawn at (2, 2) with size 4x2, the logo covers columns 2 to 5 and rows 2 to 3. Columns 3 and
    // 4 lie next to the seam between red and transparent, where scaling may mix the two, so only
    // the outer columns are checked.
    auto effect = overlay("o", texture, {2, 2}, {4, 2}, 1.0, [](double) { return 1.0; });
    const Frame output = VideoFrameGraph{{effect}}.render(input, MediaTime::zero(), context);
    // The left-most column of the drawn logo is pure red, the right-most is the frame itself.
    EXPECT_EQ(output.pixel(2, 2)[2], 255);
    EXPECT_EQ(output.pixel(2, 2)[1], 0);
    // (5, 3) is inside the logo but transparent, (6, 2) is just past its right edge and (2, 4)
    // just below it. All three must keep the background's bytes.
    EXPECT_EQ(std::memcmp(output.pixel(5, 3), input.pixel(5, 3), 4), 0);
    EXPECT_EQ(std::memcmp(output.pixel(6, 2), input.pixel(6, 2), 4), 0);
    EXPECT_EQ(std::memcmp(output.pixel(2, 4), input.pixel(2, 4), 4), 0);
}

TEST(RenderContextTest, ChainedEffectsApplyInOrderAndInPlaceRenderingMatches) {
    RenderContext context;
    const Frame input = solid(20, 20, 0, 0, 0);
    // White covers 0 to 9 on both axes and half-strength black covers 5 to 14, so they overlap
    // from 5 to 9. The order shows at (7, 7): white then black gives about 128, while black then
    // white would give 255.
    auto first = overlay("a", solid(4, 4, 255, 255, 255), {0, 0}, {10, 10}, 1.0, [](double) { return 1.0; });
    auto second = overlay("b", solid(4, 4, 0, 0, 0), {5, 5}, {10, 10}, 0.5, [](double) { return 1.0; });
    const VideoFrameGraph graph{{first, second}};
    test::LogCapture capture("kivo.render");
    const Frame output = graph.render(input, MediaTime::zero(), context);
    const std::string printed = capture.take();
    EXPECT_NE(printed.find("native graph frame pts=0.000 activeEffects=a,b size=20x20"), std::string::npos);
    EXPECT_NE(printed.find("native graph effect=b stage=2/2 end"), std::string::npos);
    EXPECT_EQ(output.pixel(2, 2)[0], 255);                // white only
    EXPECT_NEAR(output.pixel(7, 7)[0], 128, 1);           // white, then half black
    EXPECT_EQ(output.pixel(12, 12)[0], 0);                // black under black
    EXPECT_EQ(input.pixel(2, 2)[0], 0);                   // input untouched

    // The consuming variant may draw into the frame it is given, so it gets a clone and the input
    // stays usable. Its result must equal that of the copying render.
    const Frame consumed = graph.renderConsuming(input.clone(), MediaTime::zero(), context);
    EXPECT_TRUE(samePixels(consumed, output));
}

TEST(RenderContextTest, BadBuffersFailWithExportFailed) {
    RenderContext context;
    EXPECT_THROW(context.makeBuffer(0, 10), NativeRenderError);
    EXPECT_THROW(context.makeTexture(QImage()), NativeRenderError);
    // The graph has no effects here, so an empty frame must be refused even when there is nothing
    // to draw.
    EXPECT_THROW(VideoFrameGraph{}.render(Frame(), MediaTime::zero(), context), NativeRenderError);
    // EXPECT_THROW checks only the exception's type; catching it by hand lets the test read the
    // error code too.
    try {
        context.makeTexture(Frame());
        FAIL();
    } catch (const NativeRenderError& e) {
        EXPECT_EQ(e.value(), NativeRenderErrorCode::exportFailed);
    }
}

namespace {

// The frame as a 4:2:0 picture, converted with the matrix the reader and the encoder use.
PlanarFrame toPlanar(const Frame& frame) {
    cv::Mat planes;
    // OpenCV returns one single-channel image with the full-size Y plane first, then U and V at
    // half width and half height. For 192x112 that is 21504 bytes of Y and 5376 each of U and V.
    // Width and height must be even.
    cv::cvtColor(frame.mat(), planes, cv::COLOR_BGRA2YUV_I420);
    PlanarFrame picture(frame.width(), frame.height());
    const std::uint8_t* in = planes.data;
    for (int index = 0; index < 3; ++index) {
        const int w = index == 0 ? frame.width() : frame.width() / 2;
        const int h = index == 0 ? frame.height() : frame.height() / 2;
        // Source rows are packed, so the read pointer moves on by w and runs straight from one
        // plane into the next. Destination rows may be padded and are placed by lineSize.
        for (int y = 0; y < h; ++y, in += w) std::memcpy(picture.plane(index) + y * picture.lineSize(index), in, w);
    }
    return picture;
}

// A logo with soft edges and colour: every alpha level and premultiplied colour.
Frame softLogo(int width, int height) {
    Frame logo(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Alpha rises along the diagonal and is capped at 255. For 64x48 the divisor is 56, so
            // x + y = 28 gives 127 and x + y of 56 or more is opaque. The max keeps the divisor
            // above zero for tiny sizes.
            const int a = std::min(255, (x + y) * 255 / std::max(1, (width + height) / 2));
            std::uint8_t* p = logo.pixel(x, y);
            // The colours are scaled by alpha because the frame holds premultiplied values; no
            // channel exceeds its alpha.
            p[0] = static_cast<std::uint8_t>(a * 40 / 255);
            p[1] = static_cast<std::uint8_t>(a * 200 / 255);
            p[2] = static_cast<std::uint8_t>(a);
            p[3] = static_cast<std::uint8_t>(a);
        }
    }
    return logo;
}

// Differences in 8-bit code values; the mean is taken over single channel values, not over pixels.
struct Difference {
    double mean = 0;
    int max = 0;
};

// Compares B, G and R in the half-open rectangle from (x0, y0) to (x1, y1) and leaves alpha out.
// The rectangle must lie inside both frames, as it is not checked here. An empty one yields 0 for
// both figures.
Difference compare(const Frame& a, const Frame& b, int x0, int y0, int x1, int y1) {
    Difference d;
    long long sum = 0, count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int delta = std::abs(int(a.pixel(x, y)[c]) - int(b.pixel(x, y)[c]));
                sum += delta;
                ++count;
                d.max = std::max(d.max, delta);
            }
        }
    }
    d.mean = count ? static_cast<double>(sum) / static_cast<double>(count) : 0;
    return d;
}

}  // namespace

// Drawing onto the 4:2:0 planes gives what drawing in BGRA and converting gives: the same place,
// colour and coverage, up to rounding and the half-resolution colour at the logo's edges.
TEST(RenderContextTest, PlanarOverlayMatchesTheBgraOverlay) {
    struct Case {
        const char* name;
        QPointF origin;
        QSizeF size;
        double opacity;
        double alpha;
    };
    const Case cases[] = {
        {"even origin, full strength", {40, 20}, {64, 48}, 1.0, 1.0},
        {"odd origin, scaled", {33, 17}, {51, 37}, 1.0, 1.0},
        {"half opacity and alpha", {10, 10}, {80, 60}, 0.5, 0.7},
        {"clipped at the bottom right", {150, 90}, {64, 48}, 1.0, 1.0},
        {"clipped at the top left", {-21, -13}, {64, 48}, 0.8, 1.0},
        {"sub-pixel origin", {20.4, 30.6}, {40.5, 30.2}, 1.0, 1.0},
    };
    const int width = 192, height = 112;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Frame background = pattern(width, height);
        RenderContext context;
        auto effect = overlay("logo", softLogo(64, 48), c.origin, c.size, c.opacity, [&](double) { return c.alpha; });

        Frame drawn = context.makeBuffer(width, height);
        // Calls the effect directly, without a graph, so the two drawing methods are compared on
        // their own.
        effect->render(background, drawn, MediaTime(1, 1), context);
        // Without this round trip, the colour detail that 4:2:0 drops from the background would
        // count as an error of the planar drawing.
        const Frame expected = toPlanar(drawn).toBGRA();  // the encoder's view of the BGRA result

        PlanarFrame picture = toPlanar(background);
        ASSERT_TRUE(effect->drawsOnPlanarFrames());
        effect->renderPlanar(picture, MediaTime(1, 1), context);
        const Frame actual = picture.toBGRA();

        const Difference whole = compare(actual, expected, 0, 0, width, height);
        EXPECT_LT(whole.mean, 1.0);
        // Away from the logo nothing changes at all.
        const Frame untouched = toPlanar(background).toBGRA();
        // The margin of 2 allows for a colour sample that spans two columns or rows across the
        // logo's edge. With origin 33 and width 51 the logo ends at 84, so columns from 86 on must
        // be unchanged.
        const int right = static_cast<int>(std::ceil(c.origin.x() + c.size.width())) + 2;
        const int bottom = static_cast<int>(std::ceil(c.origin.y() + c.size.height())) + 2;
        if (right < width) {
            EXPECT_EQ(compare(actual, untouched, right, 0, width, height).max, 0);
        }
        if (bottom < height) {
            EXPECT_EQ(compare(actual, untouched, 0, bottom, width, height).max, 0);
        }
        // Inside the logo, away from its colour edges, each pixel matches closely.
        const int x0 = std::max(0, static_cast<int>(c.origin.x()) + 2);
        const int y0 = std::max(0, static_cast<int>(c.origin.y()) + 2);
        // right and bottom already include the margin of 2, so taking off 4 ends the area 2 pixels
        // inside the logo: 86 - 4 = 82 for a logo ending at 84. The min and max clamp this for
        // logos cut off by the frame.
        const int x1 = std::min(width, right - 4), y1 = std::min(height, bottom - 4);
        EXPECT_LE(compare(actual, expected, x0, y0, x1, y1).mean, 2.0);
    }
}

TEST(RenderContextTest, PlanarOverlayCopiesPixelsItSharesBeforeDrawing) {
    const Frame background = solid(64, 32, 10, 20, 30);
    PlanarFrame original = toPlanar(background);
    // A second reference to the same pixels, as a decoder keeps for its reference pictures.
    libav::FramePtr held(av_frame_clone(original.avFrame()));
    ASSERT_TRUE(held);
    // picture and original now refer to the same pixel buffers, so drawing has to give picture its
    // own copy first.
    PlanarFrame picture = PlanarFrame::takeFrom(held.get());
    RenderContext context;
    auto effect = overlay("logo", solid(16, 16, 255, 255, 255), {8, 8}, {16, 16}, 1.0, [](double) { return 1.0; });
    effect->renderPlanar(picture, MediaTime(0, 1), context);
    // (12, 12) lies inside the logo, which covers 8 to 23. The bound is 240 rather than 255 to
    // leave room for rounding in the YUV conversion.
    EXPECT_GT(picture.toBGRA().pixel(12, 12)[0], 240);
    EXPECT_TRUE(samePixels(original.toBGRA(), toPlanar(background).toBGRA()));  // the held pixels are untouched

    // Zero alpha leaves the picture as it was, without copying.
    auto hidden = overlay("hidden", solid(16, 16, 255, 255, 255), {8, 8}, {16, 16}, 1.0, [](double) { return 0.0; });
    PlanarFrame shared = original;
    hidden->renderPlanar(shared, MediaTime(0, 1), context);
    // Equal plane addresses prove that no copy was made; equal pixels alone would not show that.
    EXPECT_EQ(shared.avFrame()->data[0], original.avFrame()->data[0]);
    EXPECT_TRUE(samePixels(shared.toBGRA(), toPlanar(background).toBGRA()));
}

TEST(RenderContextTest, PlanarPicturesTurnLikeBgraFrames) {
    const Frame frame = pattern(48, 32);
    const PlanarFrame picture = toPlanar(frame);
    // Degrees count clockwise, so 270 pairs with OpenCV's counterclockwise quarter turn.
    const struct {
        int degrees;
        int code;
    } turns[] = {{90, cv::ROTATE_90_CLOCKWISE}, {180, cv::ROTATE_180}, {270, cv::ROTATE_90_COUNTERCLOCKWISE}};
    for (const auto& turn : turns) {
        SCOPED_TRACE(turn.degrees);
        // Turning the planes and then converting must give the same bytes as converting and then
        // turning. No tolerance is allowed, since a turn only moves samples.
        const Frame turned = picture.rotated(turn.degrees).toBGRA();
        const Frame converted = picture.toBGRA();
        cv::Mat expected;
        cv::rotate(converted.mat(), expected, turn.code);
        // The sizes must match before the row comparison, which would otherwise read past the
        // expected image.
        ASSERT_EQ(turned.width(), expected.cols);
        ASSERT_EQ(turned.height(), expected.rows);
        for (int y = 0; y < turned.height(); ++y) {
            ASSERT_EQ(std::memcmp(turned.row(y), expected.ptr(y), static_cast<size_t>(turned.width()) * 4), 0) << "row " << y;
        }
    }
    // A turn of 0 hands back the same underlying frame instead of a copy.
    EXPECT_EQ(picture.rotated(0).avFrame(), picture.avFrame());
}
