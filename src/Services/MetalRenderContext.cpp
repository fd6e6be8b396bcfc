/*
 * Draws a still image over video frames on the CPU. render asks the alpha provider how strong the
 * overlay is at the given time; with nothing to show it copies the input, otherwise drawOverlay
 * copies the input and blends the scaled image over the rectangle it covers, row by row. The
 * scaled image is cached between frames and shared under cacheMutex_. Input and output must have
 * the same size and may be the same pixels.
 */
#include "Services/MetalRenderContext.h"

#include "Models/VideoErrors.h"
#include "Platform/Foundation/Numbers.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kivo {

namespace {

std::mutex printMutex;

// x / 255 rounded, exact for products of two bytes.
inline std::uint32_t div255(std::uint32_t x) {
    x += 128;
    return (x + (x >> 8)) >> 8;
}

// Source-over of `count` premultiplied BGRA pixels scaled by k / 256 onto `under`. Every
// channel, alpha included, is src * k + under * (255 - alpha') / 255 with alpha' the scaled
// source alpha, so the work is one flat loop over bytes in 16-bit arithmetic.
void blendRow(const std::uint8_t* __restrict src, const std::uint8_t* __restrict under, std::uint8_t* __restrict out,
              std::uint8_t* __restrict keep, int count, std::uint16_t k) {
    const int bytes = count * 4;
    for (int i = 0; i < bytes; i += 4) {
        // k runs from 0 to 256, and 256 leaves the source unchanged: (255 * 256 + 128) >> 8 is
        // 255. With alpha 128 and k 128 the scaled alpha is 64 and the inverse 191. It is stored
        // once per channel so that the second loop can treat every byte alike.
        const auto inverse = static_cast<std::uint8_t>(255 - ((src[i + 3] * k + 128) >> 8));
        keep[i] = keep[i + 1] = keep[i + 2] = keep[i + 3] = inverse;
    }
    for (int i = 0; i < bytes; ++i) {
        const std::uint16_t scaled = static_cast<std::uint16_t>((src[i] * k + 128) >> 8);
        // The largest value here is 255 * 255 + 128 = 65153, and adding its high byte gives 65407,
        // so 16 bits are enough. With k 128, a source byte of 100 over 200 with keep 191 gives 50
        // + 150 = 200.
        std::uint16_t rest = static_cast<std::uint16_t>(under[i] * keep[i] + 128);
        rest = static_cast<std::uint16_t>((rest + (rest >> 8)) >> 8);
        const std::uint16_t value = static_cast<std::uint16_t>(scaled + rest);
        // The two parts are rounded separately, and a colour byte may exceed its alpha if the
        // source is not truly premultiplied, so the sum can pass 255. It is capped because
        // wrapping would turn bright pixels dark.
        out[i] = static_cast<std::uint8_t>(value > 255 ? 255 : value);
    }
}

QString seconds3(const MediaTime& time) { return Numbers::fixed(time.seconds(), 3); }

}  // namespace

void renderDebugPrint(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard lock(printMutex);
    // The line and its newline go out in one call under the lock, so lines printed from several
    // threads do not mix.
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
}

// ---- MetalRenderContext --------------------------------------------------------------------

Texture MetalRenderContext::makeTexture(const Frame& pixelBuffer) const {
    if (pixelBuffer.isNull()) throw NativeRenderError(NativeRenderErrorCode::exportFailed);
    return pixelBuffer;
}

Texture MetalRenderContext::makeTexture(const QImage& image) const {
    if (image.isNull()) throw NativeRenderError(NativeRenderErrorCode::exportFailed);
    return Frame::fromImage(image);
}

Frame MetalRenderContext::makeBuffer(int width, int height) const {
    if (width <= 0 || height <= 0) throw NativeRenderError(NativeRenderErrorCode::exportFailed);
    return Frame(width, height);
}

void MetalRenderContext::copy(const Texture& source, Texture& destination) const {
    // The destination must already be allocated at the source's size; nothing is resized here.
    if (source.isNull() || destination.isNull() || source.size() != destination.size()) {
        throw NativeRenderError(NativeRenderErrorCode::exportFailed);
    }
    // In-place rendering arrives here with one buffer as both sides, and memcpy must not be given
    // overlapping memory.
    if (source.data() == destination.data()) return;
    const std::size_t rowBytes = static_cast<std::size_t>(source.width()) * 4;
    if (source.stride() == destination.stride()) {
        std::memcpy(destination.data(), source.data(), source.byteCount());
        return;
    }
    // With different strides the rows start at different distances, so they are copied singly and
    // the destination's row padding is left alone.
    for (int y = 0; y < source.height(); ++y) std::memcpy(destination.row(y), source.row(y), rowBytes);
}

// ---- MetalImageOverlayEffect ---------------------------------------------------------------

MetalImageOverlayEffect::MetalImageOverlayEffect(QString id, QString name, Texture overlayTexture,
                                                 OverlayRenderParameters parameters, AlphaProvider alphaProvider)
    : id_(std::move(id)),
      name_(std::move(name)),
      overlayTexture_(std::move(overlayTexture)),
      parameters_(parameters),
      alphaProvider_(std::move(alphaProvider)) {}

bool MetalImageOverlayEffect::isActive(const MediaTime& time) const {
    // Uses the same condition as render, so an effect reported as inactive is one that render
    // would pass through as a plain copy. Without a provider it is never active.
    return alphaProvider_ && alphaProvider_(time.seconds()) > 0;
}

void MetalImageOverlayEffect::render(const Texture& input, Texture& output, const MediaTime& time,
                                     MetalRenderContext& context) {
    const double alpha = alphaProvider_ ? alphaProvider_(time.seconds()) : 0;
    // Written as a negation so that NaN is skipped along with zero and negative values. copy makes
    // its own null and size checks, which is why this path can come before the ones below.
    if (!(alpha > 0)) {
        renderDebugPrint(QStringLiteral("metal overlay ") + id_ + QStringLiteral(" skip time=") + seconds3(time));
        context.copy(input, output);
        return;
    }
    if (input.isNull() || output.isNull() || input.size() != output.size()) {
        throw NativeRenderError(NativeRenderErrorCode::exportFailed);
    }
    renderDebugPrint(QStringLiteral("metal overlay %1 render time=%2 alpha=%3 canvas=%4x%5 overlay=%6x%7")
                         .arg(id_, seconds3(time), Numbers::fixed(alpha, 3))
                         .arg(output.width())
                         .arg(output.height())
                         .arg(overlayTexture_.width())
                         .arg(overlayTexture_.height()));
    OverlayUniforms uniforms;
    uniforms.canvasSize[0] = static_cast<float>(output.width());
    uniforms.canvasSize[1] = static_cast<float>(output.height());
    uniforms.textureSize[0] = static_cast<float>(overlayTexture_.width());
    uniforms.textureSize[1] = static_cast<float>(overlayTexture_.height());
    uniforms.origin[0] = static_cast<float>(parameters_.placement.origin.x());
    uniforms.origin[1] = static_cast<float>(parameters_.placement.origin.y());
    uniforms.drawSize[0] = static_cast<float>(parameters_.placement.drawSize.width());
    uniforms.drawSize[1] = static_cast<float>(parameters_.placement.drawSize.height());
    uniforms.opacity = static_cast<float>(parameters_.opacity);
    // Varies with time, while opacity is fixed for the effect; drawOverlay multiplies the two.
    uniforms.alphaScale = static_cast<float>(alpha);
    drawOverlay(input, output, uniforms);
    renderDebugPrint(QStringLiteral("metal overlay ") + id_ + QStringLiteral(" completed time=") + seconds3(time));
}

const Frame& MetalImageOverlayEffect::scaledOverlay(int width, int height, double, double) {
    // The caller must hold cacheMutex_ for as long as it uses the returned reference, because a
    // call with another size replaces the picture behind it. Size alone is enough as a key, since
    // the overlay is set in the constructor.
    if (scaledWidth_ == width && scaledHeight_ == height) return scaled_;
    if (width == overlayTexture_.width() && height == overlayTexture_.height()) {
        scaled_ = overlayTexture_;
    } else {
        Frame resized(width, height);
        cv::Mat target = resized.mat();
        // Area averaging keeps fine detail from flickering or breaking up when both sides shrink.
        // If either side grows or stays equal, linear interpolation is used: 200 by 100 to 100 by
        // 150 is linear.
        const bool shrinking = width < overlayTexture_.width() && height < overlayTexture_.height();
        cv::resize(overlayTexture_.mat(), target, cv::Size(width, height), 0, 0,
                   shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
        scaled_ = resized;
    }
    // The key is stored after the picture, so a resize that throws leaves the former pair intact.
    scaledWidth_ = width;
    scaledHeight_ = height;
    return scaled_;
}

void MetalImageOverlayEffect::drawOverlay(const Texture& input, Texture& output, const OverlayUniforms& u) {
    // Comes before the early returns, so output holds the complete frame even when nothing is
    // drawn on it.
    MetalRenderContext().copy(input, output);
    if (overlayTexture_.isNull()) return;
    const double ox = u.origin[0], oy = u.origin[1];
    const double dw = u.drawSize[0], dh = u.drawSize[1];
    // The negated comparisons reject NaN too. Infinite values must not get as far as the integer
    // conversions below.
    if (!(dw > 0) || !(dh > 0) || !std::isfinite(ox) || !std::isfinite(oy) || !std::isfinite(dw) || !std::isfinite(dh)) {
        return;
    }
    // Pixels whose centres fall inside [origin, origin + drawSize).
    const double left = std::ceil(ox - 0.5), top = std::ceil(oy - 0.5);
    // Pixel i has its centre at i + 0.5. An origin of 10.3 with width 20 gives left 10 and right
    // 30, so columns 10 to 29; an origin of 10.6 gives 11 to 30. The width stays 20 and the image
    // moves in whole pixels.
    const double right = std::ceil(ox + dw - 0.5), bottom = std::ceil(oy + dh - 0.5);
    const double widthD = right - left, heightD = bottom - top;
    // A sliver can miss every pixel centre: origin 10.6 with width 0.3 gives left and right both
    // 11. The upper limit bounds the scaled picture, which is made at full draw size even where it
    // overhangs the canvas.
    if (widthD < 1 || heightD < 1 || widthD > 65536 || heightD > 65536) return;
    const int x0 = static_cast<int>(std::max(left, 0.0));
    const int y0 = static_cast<int>(std::max(top, 0.0));
    const int x1 = static_cast<int>(std::min(right, static_cast<double>(output.width())));
    const int y1 = static_cast<int>(std::min(bottom, static_cast<double>(output.height())));
    if (x0 >= x1 || y0 >= y1) return;

    const double factor = std::clamp(static_cast<double>(u.opacity) * static_cast<double>(u.alphaScale), 0.0, 1.0);
    // An opacity of 0.5 at alpha 0.8 gives 0.4 and k = 102. The clamp above keeps k within the
    // range that blendRow's 16-bit arithmetic can hold.
    const std::uint32_t k = static_cast<std::uint32_t>(std::lround(factor * 256.0));  // 0...256

    // Held to the end of the loop, not just for the lookup, because logo refers to the cached
    // picture itself.
    std::lock_guard lock(cacheMutex_);
    const Frame& logo = scaledOverlay(static_cast<int>(widthD), static_cast<int>(heightD), ox - left, oy - top);
    // Skips the part of the image cut off by the canvas edge: with left -5, x0 is 0 and reading
    // starts at column 5 of the image.
    const int logoX = x0 - static_cast<int>(left);
    const int logoY = y0 - static_cast<int>(top);
    const int count = x1 - x0;
    // The frame's row is read from a private copy so the blend loop can assume that nothing it
    // reads is written through `out` (in-place rendering shares input and output).
    std::vector<std::uint8_t> underRow(static_cast<size_t>(count) * 4);
    // Scratch space for blendRow, allocated once and overwritten for each row.
    std::vector<std::uint8_t> keepRow(static_cast<size_t>(count) * 4);
    for (int y = y0; y < y1; ++y) {
        std::memcpy(underRow.data(), input.pixel(x0, y), underRow.size());
        blendRow(logo.pixel(logoX, logoY + (y - y0)), underRow.data(), output.pixel(x0, y), keepRow.data(), count,
                 static_cast<std::uint16_t>(k));
    }
}

}  // namespace kivo
