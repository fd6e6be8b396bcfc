/*
 * Renders small frames held in memory through a graph of image overlays and compares the resulting
 * pixels with values worked out by hand. The helpers build the input frames and the overlays; each
 * test then gives the graph a frame, a time and a render context, and reads the frame that comes
 * back. An overlay's strength is its fixed opacity times what its alpha function returns for that
 * time. Where a test reads the graph's printed trace, the capture has to begin before the render
 * and be collected after it.
 */
#include "Services/VideoFrameGraph.h"

#include "Models/VideoErrors.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kivo;

namespace {

// Bytes lie in the order blue, green, red, alpha, so index 2 is the red channel in the checks
// below. Alpha is opaque unless given.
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
            // The cast keeps the low eight bits: x = 40, y = 0 gives 280, stored as 24. Blue and
            // green together still tell the pixels of the small frames used here apart.
            p[0] = static_cast<std::uint8_t>(x * 7 + y);
            p[1] = static_cast<std::uint8_t>(x + y * 5);
            p[2] = static_cast<std::uint8_t>(x * y);
            p[3] = 255;
        }
    }
    return frame;
}

// Sizes are compared first, since the row loop reads both frames with the measures of the first.
// Going row by row compares only the four bytes of each pixel, not any padding after a row.
bool samePixels(const Frame& a, const Frame& b) {
    if (a.size() != b.size()) return false;
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.row(y), b.row(y), static_cast<size_t>(a.width()) * 4) != 0) return false;
    }
    return true;
}

std::shared_ptr<MetalImageOverlayEffect> overlay(const QString& id, Frame logo, QPointF origin, QSizeF size,
                                                 double opacity, std::function<double(double)> alpha) {
    return std::make_shared<MetalImageOverlayEffect>(id, id, std::move(logo),
                                                     OverlayRenderParameters{{origin, size}, opacity}, std::move(alpha));
}

}  // namespace

TEST(MetalRenderContextTest, UniformsAreFortyBytesInOrder) {
    EXPECT_EQ(sizeof(OverlayUniforms), 40u);
    EXPECT_EQ(offsetof(OverlayUniforms, textureSize), 8u);
    EXPECT_EQ(offsetof(OverlayUniforms, origin), 16u);
    EXPECT_EQ(offsetof(OverlayUniforms, drawSize), 24u);
    EXPECT_EQ(offsetof(OverlayUniforms, opacity), 32u);
    // The last field starts at 36 and ends at 40, so the total size also shows that no padding
    // follows it.
    EXPECT_EQ(offsetof(OverlayUniforms, alphaScale), 36u);
}

TEST(MetalRenderContextTest, ZeroAlphaTakesTheCopyPathAndLeavesTheFrameBitIdentical) {
    MetalRenderContext context;
    const Frame input = pattern(64, 48);
    // The reference is cloned before the first render, so that a write into the input's own pixels
    // would show as a difference from it.
    const Frame original = input.clone();
    auto effect = overlay("logo", solid(16, 16, 255, 255, 255), {4, 4}, {16, 16}, 1.0,
                          [](double t) { return t < 1.0 ? 0.0 : 1.0; });
    VideoFrameGraph graph{{effect}};
    testing::internal::CaptureStdout();
    const Frame output = graph.render(input, MediaTime(0, 600), context);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Equal pixels alone would also hold if the input itself came back; the differing address
    // shows that the result has a buffer of its own.
    EXPECT_NE(output.data(), input.data());
    EXPECT_TRUE(samePixels(output, original));
    EXPECT_NE(printed.find("native graph copy-only frame pts=0.000 size=64x48"), std::string::npos) << printed;

    // At t = 1 the overlay is active and draws; the input still is never written.
    const Frame drawn = graph.render(input, MediaTime(600, 600), context);
    EXPECT_FALSE(samePixels(drawn, original));
    EXPECT_TRUE(samePixels(input, original));
}

TEST(MetalRenderContextTest, OverlayCompositesOnlyInsideItsClippedRectangle) {
    struct Case {
        const char* name;
        QPointF origin;
        double opacity;
        double alpha;
        QRect expectedRect;  // pixels that change; empty = none
        int expectedValue;   // their colour value (each of B, G, R)
    };
    // Half strength over black is 255 x 0.5 = 127.5, expected as 128. An 8 x 8 logo at (-4, -3)
    // reaches x = 3 and y = 4, which leaves 4 x 5 pixels; at (28, 20) in a 32 x 24 frame, 4 x 4
    // remain.
    const Case cases[] = {
        {"half white over black", {10, 6}, 0.5, 1.0, QRect(10, 6, 8, 8), 128},
        {"alpha scale multiplies opacity", {10, 6}, 1.0, 0.5, QRect(10, 6, 8, 8), 128},
        {"negative origin is clipped", {-4, -3}, 1.0, 1.0, QRect(0, 0, 4, 5), 255},
        {"beyond the far edge is clipped", {28, 20}, 1.0, 1.0, QRect(28, 20, 4, 4), 255},
        {"opacity zero changes nothing", {10, 6}, 0.0, 1.0, QRect(), 0},
        {"entirely outside", {40, 40}, 1.0, 1.0, QRect(), 0},
    };
    for (const auto& c : cases) {
        MetalRenderContext context;
        const Frame black = solid(32, 24, 0, 0, 0);
        auto effect = overlay("o", solid(8, 8, 255, 255, 255), c.origin, {8, 8}, c.opacity,
                              [alpha = c.alpha](double) { return alpha; });
        const Frame output = VideoFrameGraph{{effect}}.render(black, MediaTime::zero(), context);
        for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 32; ++x) {
                const std::uint8_t* p = output.pixel(x, y);
                // An empty QRect contains no point, so the cases without a drawn area expect black
                // over the whole frame.
                const int expected = c.expectedRect.contains(x, y) ? c.expectedValue : 0;
                // One step of tolerance allows for rounding in the blend; alpha is compared
                // exactly, because an opaque frame has to stay opaque.
                ASSERT_NEAR(p[0], expected, 1) << c.name << " at " << x << "," << y;
                ASSERT_NEAR(p[1], expected, 1) << c.name;
                ASSERT_NEAR(p[2], expected, 1) << c.name;
                ASSERT_EQ(p[3], 255) << c.name;
            }
        }
    }
}

TEST(MetalRenderContextTest, OverlayHonoursTheLogoAlphaAndScalesToTheDrawSize) {
    MetalRenderContext context;
    // 2x1 logo: left half opaque red, right half fully transparent; drawn 2x larger.
    QImage logo(2, 1, QImage::Format_ARGB32);
    logo.setPixel(0, 0, qRgba(255, 0, 0, 255));
    logo.setPixel(1, 0, qRgba(0, 0, 0, 0));
    const Texture texture = context.makeTexture(logo);
    const Frame input = pattern(16, 8);
    auto effect = overlay("o", texture, {2, 2}, {4, 2}, 1.0, [](double) { return 1.0; });
    const Frame output = VideoFrameGraph{{effect}}.render(input, MediaTime::zero(), context);
    // The left-most column of the drawn logo is pure red, the right-most is the frame itself.
    EXPECT_EQ(output.pixel(2, 2)[2], 255);
    // The frame's own green here is 2 + 2 x 5 = 12, so a zero can only come from the logo.
    EXPECT_EQ(output.pixel(2, 2)[1], 0);
    // The drawn logo covers columns 2 to 5 and rows 2 to 3, two columns for each logo pixel. (5,
    // 3) lies inside but under the transparent half; (6, 2) and (2, 4) are the first pixels past
    // its right and lower edges.
    EXPECT_EQ(std::memcmp(output.pixel(5, 3), input.pixel(5, 3), 4), 0);
    EXPECT_EQ(std::memcmp(output.pixel(6, 2), input.pixel(6, 2), 4), 0);
    EXPECT_EQ(std::memcmp(output.pixel(2, 4), input.pixel(2, 4), 4), 0);
}

TEST(MetalRenderContextTest, ChainedEffectsApplyInOrderAndInPlaceRenderingMatches) {
    MetalRenderContext context;
    const Frame input = solid(20, 20, 0, 0, 0);
    auto first = overlay("a", solid(4, 4, 255, 255, 255), {0, 0}, {10, 10}, 1.0, [](double) { return 1.0; });
    // The squares cover 0 to 9 and 5 to 14 on both axes, so (7, 7) lies in both. With the order
    // reversed, the opaque white would come last and that pixel would read 255 instead of 128.
    auto second = overlay("b", solid(4, 4, 0, 0, 0), {5, 5}, {10, 10}, 0.5, [](double) { return 1.0; });
    const VideoFrameGraph graph{{first, second}};
    testing::internal::CaptureStdout();
    const Frame output = graph.render(input, MediaTime::zero(), context);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("native graph frame pts=0.000 activeEffects=a,b size=20x20"), std::string::npos);
    EXPECT_NE(printed.find("native graph effect=b stage=2/2 end"), std::string::npos);
    EXPECT_EQ(output.pixel(2, 2)[0], 255);                // white only
    EXPECT_NEAR(output.pixel(7, 7)[0], 128, 1);           // white, then half black
    EXPECT_EQ(output.pixel(12, 12)[0], 0);                // black under black
    EXPECT_EQ(input.pixel(2, 2)[0], 0);                   // input untouched

    // The consuming call gets a clone, so the shared input stays out of its reach, and its result
    // must match the ordinary render byte for byte.
    const Frame consumed = graph.renderConsuming(input.clone(), MediaTime::zero(), context);
    EXPECT_TRUE(samePixels(consumed, output));
}

TEST(MetalRenderContextTest, BadBuffersFailWithExportFailed) {
    MetalRenderContext context;
    EXPECT_THROW(context.makeBuffer(0, 10), NativeRenderError);
    EXPECT_THROW(context.makeTexture(QImage()), NativeRenderError);
    EXPECT_THROW(VideoFrameGraph{}.render(Frame(), MediaTime::zero(), context), NativeRenderError);
    // EXPECT_THROW checks only the type of the exception, so the error code is read in a catch
    // block; FAIL ends the test if nothing was thrown.
    try {
        context.makeTexture(Frame());
        FAIL();
    } catch (const NativeRenderError& e) {
        EXPECT_EQ(e.value(), NativeRenderErrorCode::exportFailed);
    }
}
