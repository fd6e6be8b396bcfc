#pragma once

// The logo as the overlay draws it: the chosen image (or the built-in logo) resized once to the
// width it takes over a source of this size, and kept as a PNG in a private per-user cache folder
// so later renders of same-sized sources reuse it.

#include "Engines/Watermark/WatermarkSettings.h"

#include <QImage>
#include <QString>

#include <optional>

namespace kivo::WatermarkLogoCache {

// The folder of the cached PNGs: "<user cache>/kivo-video/watermark-logos", created with mode
// 0700 when missing.
QString cacheFolder();

// "kivo-watermark-cache-" + key + ".png", key = logo path (or "kivo-logo"), width, height,
// scale percent (each rounded) and "smart"/"manual", joined by "_", every "/" made "_". A key
// that is long or holds one of %*?[ is replaced by its SHA-256 digest.
QString cacheFileName(const std::optional<QString>& logoPath, const WatermarkSourceInfo& sourceInfo,
                      const WatermarkSettings& settings);

// The built-in logo (a light rounded mark), used when there is no logo file or it cannot be read.
QImage builtInLogo();

// The cached PNG for this logo, source size and appearance: reused when present and not older
// than the logo file, otherwise drawn (width as the overlay's, height by the logo's aspect, both
// at least 64) and written atomically. Throws VideoProcessingError(exportFailed) when no image
// can be made, kivo::Error when the PNG cannot be written.
QString cachedWatermarkLogoURL(const std::optional<QString>& logoPath, const WatermarkSourceInfo& sourceInfo,
                               const WatermarkSettings& settings);

}  // namespace kivo::WatermarkLogoCache
