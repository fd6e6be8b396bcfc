#pragma once

// The render side of the native render pipeline, drawn on the CPU: the render context hands out
// frame buffers ("textures" here are BGRA frames, premultiplied alpha), RenderEffect is a
// per-frame effect that turns an input frame into an output frame of the same size, and
// ImageOverlayEffect draws one image (a logo) over the frame at a fixed place with an
// opacity and a per-time alpha.

#include "Platform/Media/Frame.h"
#include "Platform/Media/MediaTime.h"
#include "Platform/Media/PlanarFrame.h"

#include <QImage>
#include <QPointF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo {

// A texture is a BGRA frame with premultiplied alpha.
using Texture = Frame;

class RenderContext {
public:
    // Nothing can fail on the CPU; kept as a type so a render owns its context.
    RenderContext() = default;

    // The frame itself, shared without copying. Fails with NativeRenderError::exportFailed for a
    // null frame.
    Texture makeTexture(const Frame& frame) const;
    // A texture of the image's pixels, converted to premultiplied BGRA without any colour-space
    // conversion. Fails with NativeRenderError::exportFailed for a null image.
    Texture makeTexture(const QImage& image) const;
    // A new BGRA frame of that size. Fails with NativeRenderError::exportFailed when the size is
    // not positive.
    Frame makeBuffer(int width, int height) const;
    // Copies every pixel of `source` into `destination` (same size; a mismatch fails with
    // NativeRenderError::exportFailed). Nothing happens when both share their bytes.
    void copy(const Texture& source, Texture& destination) const;
};

class RenderEffect {
public:
    virtual ~RenderEffect() = default;
    // Stable identifier; names the effect in every debug line.
    virtual QString id() const = 0;
    virtual QString name() const = 0;
    // Whether the effect changes the frame at that time.
    virtual bool isActive(const MediaTime& time) const = 0;
    // Writes every pixel of `output` (same size as `input`). `output` may share its bytes with
    // `input` (rendering in place). Throws on failure.
    virtual void render(const Texture& input, Texture& output, const MediaTime& time, RenderContext& context) = 0;
    // Whether the effect can also draw straight onto a 4:2:0 picture (renderPlanar), which
    // spares the render two colour conversions per frame.
    virtual bool drawsOnPlanarFrames() const { return false; }
    // Draws the effect onto the picture in place, with the same result as render() up to
    // rounding and the picture's half-resolution colour. The default fails with
    // NativeRenderError::exportFailed.
    virtual void renderPlanar(PlanarFrame& frame, const MediaTime& time, RenderContext& context);
};

// Placement in pixels of the output frame, measured from its top-left corner, y down. The
// overlay image is scaled to drawSize.
struct OverlayPlacement {
    QPointF origin;
    QSizeF drawSize;
    friend bool operator==(const OverlayPlacement&, const OverlayPlacement&) = default;
};

struct OverlayRenderParameters {
    OverlayPlacement placement;
    double opacity = 1;  // multiplier of the overlay's alpha, 0...1
    friend bool operator==(const OverlayRenderParameters&, const OverlayRenderParameters&) = default;
};

// What one overlay pass is drawn with: 40 bytes, no padding.
struct OverlayUniforms {
    float canvasSize[2] = {0, 0};
    float textureSize[2] = {0, 0};
    float origin[2] = {0, 0};
    float drawSize[2] = {0, 0};
    float opacity = 0;
    float alphaScale = 0;
};
static_assert(sizeof(OverlayUniforms) == 40, "overlay uniforms are 40 bytes without padding");

class ImageOverlayEffect final : public RenderEffect {
public:
    using AlphaProvider = std::function<double(double seconds)>;

    ImageOverlayEffect(QString id, QString name, Texture overlayTexture, OverlayRenderParameters parameters,
                            AlphaProvider alphaProvider);

    QString id() const override { return id_; }
    QString name() const override { return name_; }
    const Texture& overlayTexture() const { return overlayTexture_; }
    const OverlayRenderParameters& parameters() const { return parameters_; }
    const AlphaProvider& alphaProvider() const { return alphaProvider_; }

    // True exactly when the alpha provider gives more than 0 at the time.
    bool isActive(const MediaTime& time) const override;
    // Alpha > 0: the overlay composited over the input; otherwise a plain copy.
    void render(const Texture& input, Texture& output, const MediaTime& time, RenderContext& context) override;
    bool drawsOnPlanarFrames() const override { return true; }
    // Alpha > 0: the overlay composited onto the picture's planes; otherwise nothing changes.
    void renderPlanar(PlanarFrame& frame, const MediaTime& time, RenderContext& context) override;

    // The overlay pass: `output` = `input` outside the placement's rectangle; inside it the
    // overlay, scaled to drawSize, composited source-over with its alpha × opacity × alphaScale.
    // Only pixels inside the rectangle (clipped to the frame) are computed; the rest is copied
    // (nothing at all when `output` shares `input`'s bytes).
    void drawOverlay(const Texture& input, Texture& output, const OverlayUniforms& uniforms);
    // The same pass onto a 4:2:0 picture in place: luma per pixel, each colour sample with the
    // mean coverage and colour of the (up to four) pixels it stands for.
    void drawOverlay(PlanarFrame& frame, const OverlayUniforms& uniforms);

private:
    struct Area;
    // The frame pixels the overlay covers, clipped; none when it covers nothing.
    static std::optional<Area> coveredArea(const OverlayUniforms& uniforms, int frameWidth, int frameHeight);
    OverlayUniforms uniformsFor(int frameWidth, int frameHeight, double alpha) const;
    // The alpha at the time when above 0; otherwise none (and the skip line is traced).
    std::optional<double> alphaAt(const MediaTime& time) const;
    void traceRenderBegin(const MediaTime& time, double alpha, QSize canvas) const;
    void traceRenderEnd(const MediaTime& time) const;
    // The overlay resampled to the pixel rectangle it covers (cached: the placement is fixed).
    const Frame& scaledOverlay(int width, int height, double phaseX, double phaseY);
    // The scaled overlay as premultiplied Y, Cb and Cr contributions and coverage, per pixel.
    void preparePlanarOverlay(int width, int height);

    QString id_;
    QString name_;
    Texture overlayTexture_;
    OverlayRenderParameters parameters_;
    AlphaProvider alphaProvider_;

    std::mutex cacheMutex_;
    Frame scaled_;
    int scaledWidth_ = -1;
    int scaledHeight_ = -1;
    std::vector<float> planarLuma_, planarCb_, planarCr_, planarCoverage_;
    int planarWidth_ = -1;
    int planarHeight_ = -1;
};

// One line of the render's per-frame debug trace: debug level in the "kivo.render" area, so off
// unless QT_LOGGING_RULES turns it on ("kivo.render.debug=true").
void renderDebugPrint(const QString& line);
// Whether that trace is on (callers skip building per-frame lines when it is off).
bool renderDebugEnabled();

}  // namespace kivo
