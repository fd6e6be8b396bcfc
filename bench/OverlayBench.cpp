// The CPU overlay pass on a 1080p frame with a 300x300 logo (premultiplied, partly
// transparent), one core: drawn in place (what the render pipeline does with its own decoded
// frame) and into a separate output frame (a full-frame copy plus the logo).

#include "Platform/Render/RenderContext.h"

#include <benchmark/benchmark.h>

using namespace kivo;

namespace {

// Fills the frame with a pattern cut to the low byte, so x = 300 stores 44. Every alpha is 255,
// which makes the background fully opaque.
Frame makeFrame(int width, int height) {
    Frame frame(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = 255;
        }
    }
    return frame;
}

// Alpha follows x + y and wraps at 256, so the logo mixes transparent, partial and opaque pixels.
Frame makeLogo() {
    Frame logo(300, 300);
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 300; ++x) {
            std::uint8_t* p = logo.pixel(x, y);
            const std::uint8_t alpha = static_cast<std::uint8_t>((x + y) % 256);
            // Premultiplied colour must not exceed its alpha: alpha 255 gives 200, alpha 128 gives
            // 100.
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(alpha * 200 / 255);  // premultiplied grey
            p[3] = alpha;
        }
    }
    return logo;
}

// Puts the logo at (1600, 760), the same place as the effect's own rectangle, ending 20 pixels
// short of the right and bottom edges. Draw size equals texture size, so nothing is scaled.
OverlayUniforms uniforms() {
    OverlayUniforms u;
    u.canvasSize[0] = 1920;
    u.canvasSize[1] = 1080;
    u.textureSize[0] = u.textureSize[1] = 300;
    u.origin[0] = 1920 - 320;
    u.origin[1] = 1080 - 320;
    u.drawSize[0] = u.drawSize[1] = 300;
    u.opacity = 0.8f;
    u.alphaScale = 1.0f;
    return u;
}

void BM_OverlayInPlace1080p(benchmark::State& state) {
    ImageOverlayEffect effect("logo", "Logo", makeLogo(), {{{1600, 760}, {300, 300}}, 0.8}, [](double) { return 1.0; });
    Frame frame = makeFrame(1920, 1080);
    const OverlayUniforms u = uniforms();
    for (auto _ : state) {
        // Input and output are one frame that is not restored between iterations, so each pass
        // blends over the previous result.
        effect.drawOverlay(frame, frame, u);
        benchmark::DoNotOptimize(frame.data());
        // Makes the compiler treat the pixel writes as observed, so it cannot drop them.
        benchmark::ClobberMemory();
    }
}

void BM_OverlayIntoNewFrame1080p(benchmark::State& state) {
    ImageOverlayEffect effect("logo", "Logo", makeLogo(), {{{1600, 760}, {300, 300}}, 0.8}, [](double) { return 1.0; });
    const Frame input = makeFrame(1920, 1080);
    // Allocated once outside the loop, which keeps the allocation out of the measured time.
    Frame output(1920, 1080);
    const OverlayUniforms u = uniforms();
    for (auto _ : state) {
        effect.drawOverlay(input, output, u);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_OverlayInPlace1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OverlayIntoNewFrame1080p)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
