/*
 * Composites a logo over video frames on the CPU, either onto BGRA frames or straight onto the
 * planes of a 4:2:0 picture, and supplies the buffers and copies this needs. For both kinds of
 * frame the effect asks its alpha provider for the time's alpha, packs it with the fixed placement
 * into uniforms, clips the rectangle to the frame and blends only the pixels inside. The resampled
 * logo and its planar form are cached between frames under one mutex. The planar form is built
 * from the resampled one, so the two must be refreshed in that order.
 */
#include "Platform/Render/RenderContext.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/VideoErrors.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kivo {

namespace {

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
    // Colours are premultiplied, so the source is scaled by k but not by its own alpha again. With
    // k = 128, a white opaque source byte of 255 over 200 gives 128 + 200 * 127 / 255, which is
    // 128 + 100 = 228.
    const int bytes = count * 4;
    for (int i = 0; i < bytes; i += 4) {
        const auto inverse = static_cast<std::uint8_t>(255 - ((src[i + 3] * k + 128) >> 8));
        // The inverse alpha is repeated for all four bytes of the pixel, so the loop below needs
        // no notion of channels.
        keep[i] = keep[i + 1] = keep[i + 2] = keep[i + 3] = inverse;
    }
    for (int i = 0; i < bytes; ++i) {
        const std::uint16_t scaled = static_cast<std::uint16_t>((src[i] * k + 128) >> 8);
        // Rounded division by 255 without dividing. The largest sum is 255 * 255 + 128 = 65153,
        // and adding its high byte gives 65407, so both steps fit in 16 bits.
        std::uint16_t rest = static_cast<std::uint16_t>(under[i] * keep[i] + 128);
        rest = static_cast<std::uint16_t>((rest + (rest >> 8)) >> 8);
        const std::uint16_t value = static_cast<std::uint16_t>(scaled + rest);
        // The two terms can pass 255 when a colour byte is larger than its pixel's alpha; without
        // the limit the byte would wrap round to a dark value.
        out[i] = static_cast<std::uint8_t>(value > 255 ? 255 : value);
    }
}

QString seconds3(const MediaTime& time) { return Numbers::fixed(time.seconds(), 3); }

}  // namespace

void renderDebugPrint(const QString& line) { qCDebug(lcRender).noquote() << line; }

bool renderDebugEnabled() { return lcRender().isDebugEnabled(); }

// ---- RenderContext --------------------------------------------------------------------

Texture RenderContext::makeTexture(const Frame& frame) const {
    if (frame.isNull()) {
        throw NativeRenderError(NativeRenderErrorCode::exportFailed, QStringLiteral("texture from an empty frame"));
    }
    return frame;
}

Texture RenderContext::makeTexture(const QImage& image) const {
    if (image.isNull()) {
        throw NativeRenderError(NativeRenderErrorCode::exportFailed, QStringLiteral("texture from an empty image"));
    }
    return Frame::fromImage(image);
}

Frame RenderContext::makeBuffer(int width, int height) const {
    if (width <= 0 || height <= 0) {
        throw NativeRenderError(NativeRenderErrorCode::exportFailed,
                                QStringLiteral("render buffer of %1x%2 pixels").arg(width).arg(height));
    }
    return Frame(width, height);
}

void RenderContext::copy(const Texture& source, Texture& destination) const {
    if (source.isNull() || destination.isNull() || source.size() != destination.size()) {
        throw NativeRenderError(NativeRenderErrorCode::exportFailed,
                                QStringLiteral("texture copy between unequal or empty frames"));
    }
    // Rendering in place arrives here with both frames on the same bytes, and memcpy must not be
    // given overlapping ranges.
    if (source.data() == destination.data()) return;
    const std::size_t rowBytes = static_cast<std::size_t>(source.width()) * 4;
    // With equal strides the rows lie at the same offsets in both buffers, so one block copy does.
    // Otherwise only the width * 4 pixel bytes of a row are copied, leaving out any padding.
    if (source.stride() == destination.stride()) {
        std::memcpy(destination.data(), source.data(), source.byteCount());
        return;
    }
    for (int y = 0; y < source.height(); ++y) std::memcpy(destination.row(y), source.row(y), rowBytes);
}

// ---- ImageOverlayEffect ---------------------------------------------------------------

ImageOverlayEffect::ImageOverlayEffect(QString id, QString name, Texture overlayTexture,
                                                 OverlayRenderParameters parameters, AlphaProvider alphaProvider)
    : id_(std::move(id)),
      name_(std::move(name)),
      overlayTexture_(std::move(overlayTexture)),
      parameters_(parameters),
      alphaProvider_(std::move(alphaProvider)) {}

// An effect without a provider counts as inactive; calling an empty std::function would throw. A
// NaN alpha also fails the comparison and counts as inactive.
bool ImageOverlayEffect::isActive(const MediaTime& time) const {
    return alphaProvider_ && alphaProvider_(time.seconds()) > 0;
}

void ImageOverlayEffect::render(const Texture& input, Texture& output, const MediaTime& time,
                                     RenderContext& context) {
    const std::optional<double> alpha = alphaAt(time);
    // An inactive overlay still has to fill the output, since the caller may have passed a fresh
    // buffer.
    if (!alpha) {
        context.copy(input, output);
        return;
    }
    if (input.isNull() || output.isNull() || input.size() != output.size()) {
        throw NativeRenderError(NativeRenderErrorCode::exportFailed,
                                QStringLiteral("overlay ") + id_ + QStringLiteral(" on unequal or empty frames"));
    }
    traceRenderBegin(time, *alpha, output.size());
    drawOverlay(input, output, uniformsFor(output.width(), output.height(), *alpha));
    traceRenderEnd(time);
}

// Shared by render and renderPlanar, so both skip at exactly the same times. The value is not
// limited to 1 here; coveredArea clamps it after multiplying by the opacity.
std::optional<double> ImageOverlayEffect::alphaAt(const MediaTime& time) const {
    const double alpha = alphaProvider_ ? alphaProvider_(time.seconds()) : 0;
    if (alpha > 0) return alpha;
    if (renderDebugEnabled()) {
        renderDebugPrint(QStringLiteral("metal overlay ") + id_ + QStringLiteral(" skip time=") + seconds3(time));
    }
    return std::nullopt;
}

void ImageOverlayEffect::traceRenderBegin(const MediaTime& time, double alpha, QSize canvas) const {
    if (!renderDebugEnabled()) return;
    renderDebugPrint(QStringLiteral("metal overlay %1 render time=%2 alpha=%3 canvas=%4x%5 overlay=%6x%7")
                         .arg(id_, seconds3(time), Numbers::fixed(alpha, 3))
                         .arg(canvas.width())
                         .arg(canvas.height())
                         .arg(overlayTexture_.width())
                         .arg(overlayTexture_.height()));
}

void ImageOverlayEffect::traceRenderEnd(const MediaTime& time) const {
    if (!renderDebugEnabled()) return;
    renderDebugPrint(QStringLiteral("metal overlay ") + id_ + QStringLiteral(" completed time=") + seconds3(time));
}

// An effect that returns true from drawsOnPlanarFrames must override this, and callers have to ask
// that first, or the render ends with this error.
void RenderEffect::renderPlanar(PlanarFrame&, const MediaTime&, RenderContext&) {
    throw NativeRenderError(NativeRenderErrorCode::exportFailed,
                            QStringLiteral("the effect draws on BGRA frames only"));
}

void ImageOverlayEffect::renderPlanar(PlanarFrame& frame, const MediaTime& time, RenderContext&) {
    const std::optional<double> alpha = alphaAt(time);
    // The picture is drawn on in place, so unlike render there is nothing to copy when the overlay
    // is skipped.
    if (!alpha) return;
    if (frame.isNull()) {
        throw NativeRenderError(NativeRenderErrorCode::exportFailed,
                                QStringLiteral("overlay ") + id_ + QStringLiteral(" on an empty frame"));
    }
    traceRenderBegin(time, *alpha, frame.size());
    drawOverlay(frame, uniformsFor(frame.width(), frame.height(), *alpha));
    traceRenderEnd(time);
}

// Placement and opacity stay fixed for the life of the effect, so between frames only the alpha
// changes. The rounded rectangle therefore keeps its size, which is what lets the cached logo be
// reused.
OverlayUniforms ImageOverlayEffect::uniformsFor(int frameWidth, int frameHeight, double alpha) const {
    OverlayUniforms uniforms;
    uniforms.canvasSize[0] = static_cast<float>(frameWidth);
    uniforms.canvasSize[1] = static_cast<float>(frameHeight);
    uniforms.textureSize[0] = static_cast<float>(overlayTexture_.width());
    uniforms.textureSize[1] = static_cast<float>(overlayTexture_.height());
    uniforms.origin[0] = static_cast<float>(parameters_.placement.origin.x());
    uniforms.origin[1] = static_cast<float>(parameters_.placement.origin.y());
    uniforms.drawSize[0] = static_cast<float>(parameters_.placement.drawSize.width());
    uniforms.drawSize[1] = static_cast<float>(parameters_.placement.drawSize.height());
    uniforms.opacity = static_cast<float>(parameters_.opacity);
    uniforms.alphaScale = static_cast<float>(alpha);
    return uniforms;
}

// Call with cacheMutex_ held, and keep it held while using the result: the reference is to
// scaled_, which a call with another size replaces.
const Frame& ImageOverlayEffect::scaledOverlay(int width, int height, double, double) {
    // Width and height are a sufficient key because overlayTexture_ does not change after
    // construction. The initial -1 matches no real size, so the first call fills the cache.
    if (scaledWidth_ == width && scaledHeight_ == height) return scaled_;
    if (width == overlayTexture_.width() && height == overlayTexture_.height()) {
        scaled_ = overlayTexture_;
    } else {
        Frame resized(width, height);
        // The target already has the requested size and type, so cv::resize writes into the pixels
        // of the new frame. With a different size it would allocate its own buffer and leave the
        // frame unfilled.
        cv::Mat target = resized.mat();
        // Area averaging takes in all source pixels when both sides shrink, which avoids aliasing
        // in fine logo detail. If either side grows or stays equal, linear interpolation is used.
        const bool shrinking = width < overlayTexture_.width() && height < overlayTexture_.height();
        cv::resize(overlayTexture_.mat(), target, cv::Size(width, height), 0, 0,
                   shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
        scaled_ = resized;
    }
    // The size is recorded after the resize has succeeded, so an exception leaves the old picture
    // and its old size together.
    scaledWidth_ = width;
    scaledHeight_ = height;
    return scaled_;
}

// Where one pass draws, in whole frame pixels. The full rectangle gives the size to resample the
// logo to, and the clipped one gives the pixels to blend; x1 and y1 lie one past the last pixel.
struct ImageOverlayEffect::Area {
    int left = 0, top = 0;            // the whole drawn rectangle (may reach outside the frame)
    int width = 0, height = 0;
    double phaseX = 0, phaseY = 0;    // origin minus the first covered pixel
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the covered pixels inside the frame
    double factor = 0;                // opacity × alpha scale, 0...1
};

std::optional<ImageOverlayEffect::Area> ImageOverlayEffect::coveredArea(const OverlayUniforms& u,
                                                                                  int frameWidth, int frameHeight) {
    const double ox = u.origin[0], oy = u.origin[1];
    const double dw = u.drawSize[0], dh = u.drawSize[1];
    // Written as a negated comparison so that a NaN size is refused along with zero and negative
    // ones.
    if (!(dw > 0) || !(dh > 0) || !std::isfinite(ox) || !std::isfinite(oy) || !std::isfinite(dw) || !std::isfinite(dh)) {
        return std::nullopt;
    }
    // Pixels whose centres fall inside [origin, origin + drawSize).
    const double left = std::ceil(ox - 0.5), top = std::ceil(oy - 0.5);
    // An origin of 10.3 with a width of 20.4 gives left = ceil(9.8) = 10 and right = ceil(30.2) =
    // 31, so 21 columns with centres from 10.5 to 30.5.
    const double right = std::ceil(ox + dw - 0.5), bottom = std::ceil(oy + dh - 0.5);
    const double widthD = right - left, heightD = bottom - top;
    // A rectangle so thin that it falls between pixel centres draws nothing. The limits are tested
    // on doubles, before the casts below, because converting a double outside the range of int is
    // undefined.
    if (widthD < 1 || heightD < 1 || widthD > 65536 || heightD > 65536) return std::nullopt;
    if (left >= frameWidth || top >= frameHeight || right <= 0 || bottom <= 0) return std::nullopt;
    Area area;
    area.left = static_cast<int>(left);
    area.top = static_cast<int>(top);
    area.width = static_cast<int>(widthD);
    area.height = static_cast<int>(heightD);
    area.phaseX = ox - left;
    area.phaseY = oy - top;
    area.x0 = std::max(area.left, 0);
    area.y0 = std::max(area.top, 0);
    area.x1 = static_cast<int>(std::min(right, static_cast<double>(frameWidth)));
    area.y1 = static_cast<int>(std::min(bottom, static_cast<double>(frameHeight)));
    if (area.x0 >= area.x1 || area.y0 >= area.y1) return std::nullopt;
    area.factor = std::clamp(static_cast<double>(u.opacity) * static_cast<double>(u.alphaScale), 0.0, 1.0);
    return area;
}

void ImageOverlayEffect::drawOverlay(const Texture& input, Texture& output, const OverlayUniforms& u) {
    // Copying first means the early returns below leave a complete output, and a size mismatch
    // throws before anything is drawn.
    RenderContext().copy(input, output);
    if (overlayTexture_.isNull()) return;
    const std::optional<Area> area = coveredArea(u, output.width(), output.height());
    if (!area) return;
    const int x0 = area->x0, y0 = area->y0, x1 = area->x1, y1 = area->y1;
    // Full strength is 256, not 255, so that (src * 256 + 128) >> 8 returns src unchanged. A
    // factor of 0.5 gives 128.
    const std::uint32_t k = static_cast<std::uint32_t>(std::lround(area->factor * 256.0));  // 0...256

    // Held until the last row is blended, since logo refers to the cached frame.
    std::lock_guard lock(cacheMutex_);
    const Frame& logo = scaledOverlay(area->width, area->height, area->phaseX, area->phaseY);
    // Skips the part of the logo cut off at the left or top. With left = -5, x0 is 0 and reading
    // starts at logo column 5.
    const int logoX = x0 - area->left;
    const int logoY = y0 - area->top;
    const int count = x1 - x0;
    // The frame's row is read from a private copy so the blend loop can assume that nothing it
    // reads is written through `out` (in-place rendering shares input and output).
    std::vector<std::uint8_t> underRow(static_cast<size_t>(count) * 4);
    std::vector<std::uint8_t> keepRow(static_cast<size_t>(count) * 4);
    for (int y = y0; y < y1; ++y) {
        std::memcpy(underRow.data(), input.pixel(x0, y), underRow.size());
        blendRow(logo.pixel(logoX, logoY + (y - y0)), underRow.data(), output.pixel(x0, y), keepRow.data(), count,
                 static_cast<std::uint16_t>(k));
    }
}

// BT.601 limited range, the matrix the frames are converted with elsewhere, applied to
// premultiplied colour: a pixel of coverage a contributes a × (its straight colour's Y, Cb, Cr).
void ImageOverlayEffect::preparePlanarOverlay(int width, int height) {
    // Reads scaled_, so scaledOverlay must already have run for the same size under the same lock.
    if (planarWidth_ == width && planarHeight_ == height) return;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    planarLuma_.assign(count, 0);
    planarCb_.assign(count, 0);
    planarCr_.assign(count, 0);
    planarCoverage_.assign(count, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = scaled_.pixel(x, y);
            const float b = p[0], g = p[1], r = p[2], a = static_cast<float>(p[3]) / 255.0f;
            const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
            // The offsets 16 and 128 are multiplied by coverage because r, g and b already are.
            // White at alpha 51 is stored as 51, 51, 51 with a = 0.2, giving 3.2 + 43.8 = 47,
            // which is 0.2 * 235. A fully transparent pixel with zero colour adds nothing.
            planarLuma_[i] = 16.0f * a + (65.738f * r + 129.057f * g + 25.064f * b) / 256.0f;
            planarCb_[i] = 128.0f * a + (-37.945f * r - 74.494f * g + 112.439f * b) / 256.0f;
            planarCr_[i] = 128.0f * a + (112.439f * r - 94.154f * g - 18.285f * b) / 256.0f;
            planarCoverage_[i] = a;
        }
    }
    planarWidth_ = width;
    planarHeight_ = height;
}

void ImageOverlayEffect::drawOverlay(PlanarFrame& frame, const OverlayUniforms& u) {
    if (overlayTexture_.isNull() || frame.isNull()) return;
    const std::optional<Area> area = coveredArea(u, frame.width(), frame.height());
    if (!area) return;
    // Requested only once something will be drawn, and ahead of the plane pointers taken below.
    frame.makeWritable();

    std::lock_guard lock(cacheMutex_);
    // Called for its effect on scaled_, which the next call converts to planes.
    scaledOverlay(area->width, area->height, area->phaseX, area->phaseY);
    preparePlanarOverlay(area->width, area->height);
    const auto f = static_cast<float>(area->factor);
    const auto toByte = [](float value) {
        // Adding 0.5 before the cast, which truncates, rounds to the nearest value.
        return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
    };
    // Maps a frame pixel to its place in the planar arrays. Both coordinates must lie inside the
    // area; one left of or above it would turn into a huge unsigned index.
    const auto logoIndex = [&](int x, int y) {
        return static_cast<std::size_t>(y - area->top) * static_cast<std::size_t>(area->width) +
               static_cast<std::size_t>(x - area->left);
    };

    for (int y = area->y0; y < area->y1; ++y) {
        std::uint8_t* row = frame.plane(0) + static_cast<std::ptrdiff_t>(y) * frame.lineSize(0);
        const std::size_t base = logoIndex(area->x0, y);
        const float* luma = planarLuma_.data() + base;
        const float* coverage = planarCoverage_.data() + base;
        const int count = area->x1 - area->x0;
        std::uint8_t* out = row + area->x0;
        // The stored luma already contains its coverage, so only f is applied to it. Opaque white
        // (235) over 16 at f = 0.5 gives 117.5 + 8 = 125.5, stored as 126.
        for (int i = 0; i < count; ++i) out[i] = toByte(luma[i] * f + static_cast<float>(out[i]) * (1.0f - coverage[i] * f));
    }

    // Each colour sample stands for a 2x2 block of pixels; pixels the overlay does not cover
    // add no colour and no coverage.
    for (int cy = area->y0 / 2; cy <= (area->y1 - 1) / 2; ++cy) {
        std::uint8_t* cb = frame.plane(1) + static_cast<std::ptrdiff_t>(cy) * frame.lineSize(1);
        std::uint8_t* cr = frame.plane(2) + static_cast<std::ptrdiff_t>(cy) * frame.lineSize(2);
        // Blocks only partly inside the area are visited too: x0 = 3 and x1 = 6 give blocks 1 and
        // 2, and column 2 of block 1 is skipped below.
        for (int cx = area->x0 / 2; cx <= (area->x1 - 1) / 2; ++cx) {
            float sumCb = 0, sumCr = 0, sumCoverage = 0;
            for (int y = 2 * cy; y <= 2 * cy + 1; ++y) {
                if (y < area->y0 || y >= area->y1) continue;
                for (int x = 2 * cx; x <= 2 * cx + 1; ++x) {
                    if (x < area->x0 || x >= area->x1) continue;
                    const std::size_t i = logoIndex(x, y);
                    sumCb += planarCb_[i];
                    sumCr += planarCr_[i];
                    sumCoverage += planarCoverage_[i];
                }
            }
            // The sums are divided by four however many pixels were covered. One opaque pixel with
            // Cb 90 in a block of 128 at f = 1 gives keep = 0.75 and 22.5 + 96 = 118.5, stored as
            // 119.
            const float keep = 1.0f - sumCoverage * 0.25f * f;
            cb[cx] = toByte(sumCb * 0.25f * f + static_cast<float>(cb[cx]) * keep);
            cr[cx] = toByte(sumCr * 0.25f * f + static_cast<float>(cr[cx]) * keep);
        }
    }
}

}  // namespace kivo
