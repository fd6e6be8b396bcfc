#include "Engines/Watermark/WatermarkLogoGeometry.h"

#include <algorithm>
#include <cmath>

namespace kivo::WatermarkRenderEngine {

namespace {

// ffmpeg's overlay: an evaluated position becomes whole pixels by truncation, then even.
int overlayPosition(double value) { return static_cast<int>(value) & ~1; }

// The position on one axis of the grid: the padding, the middle, or the far edge less the padding.
double gridPosition(int cell, double frame, double logo, double padding) {
    switch (cell) {
        case 0: return padding;
        case 1: return (frame - logo) / 2;
        default: return frame - logo - padding;
    }
}

// A width of `shown` pixels on the shown frame in stored pixels of `pixelAspect`, at least 1.
int storedWidth(int shown, PixelShape pixelAspect) {
    return std::max(1, static_cast<int>(std::lround(shown / pixelAspect.ratio())));
}

}  // namespace

int logoWidth(QSizeF frameSize, const WatermarkAppearance& appearance) {
    double s = appearance.scalePercent / 100;
    if (!(s >= 0.04)) s = 0.04;
    const double w = frameSize.width();
    const double h = frameSize.height();
    if (appearance.smartSizingEnabled && w > 0 && h > 0) {
        const double aspect = w / h;
        const double factor = aspect > 1.15 ? 0.9 : aspect < 0.9 ? 1.06 : 0.98;
        s = factor * s;
    }
    const double width = std::round(std::min(w, h) * s);
    return static_cast<int>(std::max(width, 64.0));
}

int logoWidth(const WatermarkSourceInfo& sourceInfo, const WatermarkAppearance& appearance) {
    const int shown = logoWidth(sourceInfo.shownSize(), appearance);
    return sourceInfo.pixelAspect.isSquare() ? shown : storedWidth(shown, sourceInfo.pixelAspect);
}

int xPadding(const WatermarkSourceInfo& sourceInfo, const WatermarkAppearance& appearance) {
    const int shown = static_cast<int>(
        std::max(std::round(sourceInfo.shownSize().width() * appearance.marginXPercent / 100), 8.0));
    return sourceInfo.pixelAspect.isSquare() ? shown : storedWidth(shown, sourceInfo.pixelAspect);
}

int yPadding(const WatermarkSourceInfo& sourceInfo, const WatermarkAppearance& appearance) {
    return static_cast<int>(std::max(std::round(sourceInfo.size.height() * appearance.marginYPercent / 100), 8.0));
}

QRect logoRect(const WatermarkAppearance& appearance, QSizeF frameSize, QSize logoPixels, PixelShape pixelAspect) {
    WatermarkSourceInfo frame;
    frame.size = frameSize;
    frame.pixelAspect = pixelAspect;
    const int width = logoWidth(frame, appearance);
    // ffmpeg's "scale=<width>:-1": the height that keeps the image's aspect.
    const int height = logoPixels.width() > 0 && logoPixels.height() > 0
                           ? std::max(1, static_cast<int>(std::lround(double(width) * logoPixels.height() /
                                                                      logoPixels.width())))
                           : width;
    const double x = gridPosition(gridColumn(appearance.placement), frameSize.width(), width, xPadding(frame, appearance));
    const double y = gridPosition(gridRow(appearance.placement), frameSize.height(), height, yPadding(frame, appearance));
    return QRect(overlayPosition(x), overlayPosition(y), width, height);
}

}  // namespace kivo::WatermarkRenderEngine
