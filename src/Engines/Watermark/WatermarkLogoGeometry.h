#pragma once

// Where the watermark logo goes over a frame: its size, its margins and its rectangle. Both routes
// take it from here (the ffmpeg route as its scale width, paddings and overlay expressions; the
// in-process route as its drawn rectangle), so they put the logo on the same pixels.

#include "Engines/Watermark/WatermarkSettings.h"

#include <QRect>
#include <QSize>
#include <QSizeF>

namespace kivo::WatermarkRenderEngine {

// The logo's width in pixels over a frame shown at `frameSize`: scalePercent / 100 (at least
// 0.04), times the shape factor with smart sizing (0.9 landscape above 1.15, 1.06 portrait below
// 0.9, else 0.98), times the shorter side, rounded, at least 64.
int logoWidth(QSizeF frameSize, const WatermarkAppearance& appearance);
// The same for a source, in its stored pixels: worked out on the shown frame, then narrowed (or
// widened) by the pixels' shape, so a square logo is shown square on a picture whose pixels are
// not. Square pixels: logoWidth(size).
int logoWidth(const WatermarkSourceInfo& sourceInfo, const WatermarkAppearance& appearance);
// The edge paddings in stored pixels: the margins' share of the shown frame, rounded, at least 8
// shown pixels.
int xPadding(const WatermarkSourceInfo& sourceInfo, const WatermarkAppearance& appearance);
int yPadding(const WatermarkSourceInfo& sourceInfo, const WatermarkAppearance& appearance);

// The rectangle the logo covers over a frame of `frameSize` stored pixels of shape `pixelAspect`
// (as displayed), for a logo image of `logoPixels` (the prepared logo; its width is normally
// logoWidth already): logoWidth wide, as tall as the image's aspect gives (at least 1), placed
// on the placement's cell of the 3x3 grid with the paddings, exactly where ffmpeg's overlay puts
// it: the position expressions evaluated, truncated to whole pixels and brought down to even
// ones (the overlay works on 4:2:0 frames). Not clamped to the frame.
QRect logoRect(const WatermarkAppearance& appearance, QSizeF frameSize, QSize logoPixels,
               PixelShape pixelAspect = {});

}  // namespace kivo::WatermarkRenderEngine
