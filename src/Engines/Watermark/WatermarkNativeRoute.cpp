/*
 * Draws the logo over a video in this process and writes the result through the shared render
 * pipeline. renderNative loads the prepared logo PNG, makes a texture of it, and joins its
 * rectangle and opacity with a time-dependent alpha function into a single overlay effect. The
 * rectangle comes from the geometry shared with the ffmpeg route, and the alpha function takes
 * over the hidden timeline, which is built only in hidden mode. An unreadable logo or a pipeline
 * error leaves as an exception.
 */
#include "Engines/Watermark/WatermarkNativeRoute.h"

#include "Engines/Render/VideoRenderPipeline.h"
#include "Engines/Watermark/WatermarkLogoGeometry.h"
#include "Engines/Watermark/WatermarkTimeline.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QFileInfo>
#include <QImage>

#include <algorithm>

namespace kivo::WatermarkRenderEngine {

OverlayPlacement nativeOverlayPlacement(const WatermarkAppearance& appearance, QSizeF frameSize, QSize textureSize,
                                        PixelShape pixelAspect) {
    // The same pixels the ffmpeg route covers.
    const QRect rect = logoRect(appearance, frameSize, textureSize, pixelAspect);
    return OverlayPlacement{QPointF(rect.topLeft()), QSizeF(rect.size())};
}

// The returned function owns the ramp and the timeline, so it can outlive this call and the
// settings. Full mode drops the timeline unread.
std::function<double(double)> nativeAlphaProvider(const WatermarkSettings& settings,
                                                  std::vector<HiddenTimelineSegment> timeline) {
    if (settings.mode == WatermarkMode::full) return [](double) { return 1.0; };
    const double ramp = settings.hidden.quickMode ? 0.14 : 0.22;
    return [ramp, timeline = std::move(timeline)](double t) {
        for (const HiddenTimelineSegment& segment : timeline) {
            if (segment.kind != HiddenTimelineKind::watermark) continue;
            const double end = segment.start + segment.duration;
            if (t < segment.start || t > end) continue;
            const double fadeIn = std::clamp((t - segment.start) / ramp, 0.0, 1.0);
            const double fadeOut = std::clamp((end - t) / ramp, 0.0, 1.0);
            // The nearer edge of the window sets the alpha: with a 0.22 s ramp and a window from
            // 10 to 12 s, t = 10.11 gives min(0.5, 1) = 0.5. A window shorter than two ramps stays
            // below 1, so one of 0.2 s peaks at 0.1 / 0.22, about 0.45.
            return std::min({fadeIn, fadeOut, 1.0});
        }
        return 0.0;
    };
}

QString renderNative(const QString& input, const QString& outputURL, const QString& logoURL,
                     const WatermarkSourceInfo& sourceInfo, const WatermarkPlan& plan, const WatermarkSettings& settings,
                     const std::function<void(const QString&)>& logUpdate, const std::function<void(double)>& progress) {
    const auto log = [&](const QString& line) {
        if (logUpdate) logUpdate(line);
    };
    log(QStringLiteral("native render preflight start logo=") + QFileInfo(logoURL).fileName());
    const QImage logo(logoURL);
    if (logo.isNull()) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   logoURL + QStringLiteral(": the prepared logo cannot be read"));
    }
    log(QStringLiteral("native render logo cgImage ready size=") + QString::number(logo.width()) + QLatin1Char('x') +
        QString::number(logo.height()));

    // Declared before the texture and the effect, so it is destroyed after both.
    RenderContext context;
    log(QStringLiteral("native render metal context ready"));
    Texture texture = context.makeTexture(logo);
    log(QStringLiteral("native render overlay texture ready size=") + QString::number(texture.width()) +
        QLatin1Char('x') + QString::number(texture.height()));

    // The texture's size is read here because the texture itself is moved into the effect further
    // down.
    const OverlayRenderParameters parameters{
        nativeOverlayPlacement(settings.appearance, sourceInfo.size, QSize(texture.width(), texture.height()),
                               sourceInfo.pixelAspect),
        settings.appearance.opacity};
    std::vector<HiddenTimelineSegment> timeline;
    if (settings.mode == WatermarkMode::hidden) {
        timeline = buildHiddenTimeline(std::max(sourceInfo.duration, 0.001), plan, sourceInfo, settings.hidden.quickMode);
    }
    auto effect = std::make_shared<ImageOverlayEffect>(QStringLiteral("watermark"), QStringLiteral("Watermark"),
                                                       std::move(texture), parameters,
                                                       nativeAlphaProvider(settings, std::move(timeline)));
    const RenderJob job(input, outputURL, QStringLiteral("native"), true);
    log(QStringLiteral("native render pipeline start"));
    return VideoRenderPipeline::render(job, {effect}, progress, logUpdate);
}

}  // namespace kivo::WatermarkRenderEngine
