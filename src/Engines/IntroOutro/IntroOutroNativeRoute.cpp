/*
 * Draws the logo in process, without ffmpeg, and holds the frame geometry that the ffmpeg routes
 * share. renderNative passes the work to a test hook or to renderWithPipeline, which loads the
 * prepared logo, places it with nativePlacement and lets IntroOutroAlpha set its strength over
 * time. Errors go up to tryNativeRoute, which falls back to ffmpeg except on cancellation. Sizes
 * are worked out on the frame as displayed, then turned into stored pixels.
 */
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"

#include "Engines/Render/VideoRenderPipeline.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace kivo::IntroOutroOverlayEngine::detail {

namespace {

std::mutex nativeHookMutex;
NativeRender nativeHook;

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

void renderWithPipeline(const QString& input, const QString& outputURL, const QString& preparedLogoURL,
                        const IntroOutroSourceInfo& source, const IntroOutroOverlaySettings& settings,
                        const Progress& progress) {
    const QImage logo(preparedLogoURL);
    if (logo.isNull()) {
        throw NativeRenderError(NativeRenderErrorCode::exportFailed,
                                preparedLogoURL + QStringLiteral(": the prepared logo cannot be read"));
    }
    RenderContext context;
    Texture texture = context.makeTexture(logo);

    // Has to come before the texture is moved into the effect below, because it reads the
    // texture's size.
    const OverlayPlacement placement =
        nativePlacement(displaySize(source), QSize(texture.width(), texture.height()), settings,
                        displayPixelAspect(source));
    const IntroOutroAlpha alpha = IntroOutroAlpha::make(source.duration, settings.duration);
    // The lambda holds its own copy of the alpha curve, so the effect does not depend on this
    // function's locals.
    auto effect = std::make_shared<ImageOverlayEffect>(
        QStringLiteral("intro-outro"), QStringLiteral("Intro/Outro"), std::move(texture),
        OverlayRenderParameters{placement, settings.opacity}, [alpha](double seconds) { return alpha(seconds); });

    const RenderJob job(input, outputURL, QStringLiteral("native"), true);
    VideoRenderPipeline::render(job, {effect}, progress, {}, false);
}

}  // namespace

IntroOutroAlpha IntroOutroAlpha::make(double sourceDuration, double settingsDuration) {
    IntroOutroAlpha alpha;
    const double d = settingsDuration;
    alpha.introEnd = d >= 0 ? d : 0;
    alpha.outroStart = sourceDuration - d >= 0 ? sourceDuration - d : 0;
    // Comes out as 18 percent of the setting, but at least 0.18 s: a setting of 3 gives 0.54, a
    // setting of 1 gives 0.18. It is never zero, so the divisions by it below are defined.
    alpha.fade = std::max(std::min(std::max(0.5 * d, 0.25), std::max(0.18 * d, 0.18)), 0.18);
    return alpha;
}

// With a 20 s source and a setting of 3, the logo rises over 0 to 0.54 s, falls over 2.46 to 3 s,
// is gone until 17 s, rises again until 17.54 s and then stays to the end without fading out.
double IntroOutroAlpha::operator()(double t) const {
    const double f = fade;
    if (t <= introEnd) {
        if (t < f) return clamp01(t / f);
        if (t > std::max(introEnd - f, 0.0)) return clamp01((introEnd - t) / f);
        return 1;
    }
    if (t < outroStart) return 0;
    if (t < outroStart + f) return clamp01((t - outroStart) / f);
    return 1;
}

namespace {

// Negative angles are brought into 0 to 360 and rounded to the nearest quarter: -90 becomes 270,
// quarter 3, which is odd and so turned; 180 is quarter 2 and keeps its sides.
bool turnedAQuarter(const IntroOutroSourceInfo& source) {
    double turn = std::fmod(source.rotation.value_or(0), 360.0);
    if (turn < 0) turn += 360;
    const long quarter = std::lround(turn / 90.0) % 4;
    return quarter % 2 == 1;
}

}  // namespace

QSizeF displaySize(const IntroOutroSourceInfo& source) {
    return turnedAQuarter(source) ? source.size.transposed() : source.size;
}

PixelShape displayPixelAspect(const IntroOutroSourceInfo& source) {
    const PixelShape stored = source.pixelAspect;
    // A quarter turn swaps the pixel's sides along with the frame's, so the ratio is inverted.
    return turnedAQuarter(source) ? PixelShape(stored.den, stored.num) : stored;
}

long long storedWidth(long long shown, PixelShape pixelAspect) {
    if (pixelAspect.isSquare()) return shown;
    // At least 1, so that a narrow logo or margin does not round down to a width of 0.
    return std::max(1LL, std::llround(static_cast<double>(shown) / pixelAspect.ratio()));
}

OverlayPlacement nativePlacement(const QSizeF& frameSize, const QSize& textureSize,
                                 const IntroOutroOverlaySettings& settings, PixelShape pixelAspect) {
    // Worked out on the shown frame; mapped back to stored pixels at the end.
    const double stretch = pixelAspect.ratio();
    const double W = frameSize.width() * stretch;
    const double H = frameSize.height();
    const double p = settings.marginPercent;
    // Each margin follows its own side of the frame: 5 percent of 1920x1080 is 96 across and 54
    // down, neither under 8.
    const double marginX = std::max(W * p / 100.0, 8.0);
    const double marginY = std::max(H * p / 100.0, 8.0);
    // The texture is stored in the frame's pixels: its shown shape is stretched like the frame's.
    double aspect =
        textureSize.height() >= 1 ? static_cast<double>(textureSize.width()) * stretch / textureSize.height() : 1.0;
    // Keeps the division for drawHeight away from zero when the texture has no width.
    if (aspect <= 0.01) aspect = 0.01;
    // The logo keeps its shape: the minimum (48 pixels) bounds the width it is scaled to, and a
    // wide logo's height follows from it.
    const double drawWidth = std::max(W * widthRatio(settings.size), 48.0);
    const double drawHeight = drawWidth / aspect;

    QPointF origin;
    switch (settings.position) {
    case IntroOutroLogoPosition::topLeft: origin = {marginX, marginY}; break;
    case IntroOutroLogoPosition::topRight: origin = {W - marginX - drawWidth, marginY}; break;
    case IntroOutroLogoPosition::bottomLeft: origin = {marginX, H - marginY - drawHeight}; break;
    case IntroOutroLogoPosition::bottomRight: origin = {W - marginX - drawWidth, H - marginY - drawHeight}; break;
    case IntroOutroLogoPosition::center: origin = {(W - drawWidth) * 0.5, (H - drawHeight) * 0.5}; break;
    }
    if (pixelAspect.isSquare()) return OverlayPlacement{origin, QSizeF(drawWidth, drawHeight)};
    // Only horizontal values are divided, since the stretch was applied to the width alone.
    return OverlayPlacement{QPointF(origin.x() / stretch, origin.y()), QSizeF(drawWidth / stretch, drawHeight)};
}

void renderNative(const QString& input, const QString& outputURL, const QString& preparedLogoURL,
                  const IntroOutroSourceInfo& source, const IntroOutroOverlaySettings& settings,
                  const Progress& progress) {
    NativeRender hook;
    {
        std::lock_guard lock(nativeHookMutex);
        hook = nativeHook;
    }
    if (hook) {
        hook(input, outputURL, preparedLogoURL, source, settings, progress);
        return;
    }
    renderWithPipeline(input, outputURL, preparedLogoURL, source, settings, progress);
}

void setNativeRenderForTesting(NativeRender render) {
    std::lock_guard lock(nativeHookMutex);
    nativeHook = std::move(render);
}

}  // namespace kivo::IntroOutroOverlayEngine::detail
