#pragma once

// The watermark engine's route without ffmpeg: the logo drawn over every frame (or, in hidden
// mode, faded in and out inside the timeline's watermark windows) by the native render pipeline.

#include "Engines/Watermark/WatermarkSettings.h"
#include "Platform/Render/RenderContext.h"

#include <QString>

#include <functional>
#include <vector>

namespace kivo::WatermarkRenderEngine {

// Where the logo is drawn over a W × H frame, for a texture of tw × th pixels: logoRect, the
// rectangle the ffmpeg route covers. Not clamped to the frame.
OverlayPlacement nativeOverlayPlacement(const WatermarkAppearance& appearance, QSizeF frameSize, QSize textureSize,
                                        PixelShape pixelAspect = {});

// The per-time alpha factor: 1 throughout in full mode; in hidden mode a ramp (0.22 s, quick 0.14 s)
// up and down at the edges of each watermark window and 0 outside them.
std::function<double(double)> nativeAlphaProvider(const WatermarkSettings& settings,
                                                  std::vector<HiddenTimelineSegment> timeline);

// Renders `input` to `outputURL` with the logo PNG at `logoURL`. `sourceInfo` carries the frame
// size as displayed. Throws VideoProcessingError(exportFailed) when the logo cannot be read, and
// the render pipeline's errors.
QString renderNative(const QString& input, const QString& outputURL, const QString& logoURL,
                     const WatermarkSourceInfo& sourceInfo, const WatermarkPlan& plan, const WatermarkSettings& settings,
                     const std::function<void(const QString&)>& logUpdate, const std::function<void(double)>& progress);

}  // namespace kivo::WatermarkRenderEngine
