#pragma once

// The logo as the overlay draws it: the chosen image (or the built-in logo) resized once to the
// width it takes over a source of this size, and kept as a PNG in a private per-user cache folder
// so later renders of same-sized sources reuse it.

#include "Engines/Watermark/WatermarkSettings.h"

#include <QImage>
#include <QString>

#include <optional>

namespace kivo::WatermarkLogoCache {

// The folder of the cached PNGs: "<user cache>/kivo-video/watermark-logos" (another place when that
// cannot be written: FileOps::writableCacheFolder), created with mode 0700 when missing.
QString cacheFolder();

// "kivo-watermark-cache-" + key + ".png", key = the SHA-256 digest of the logo path (hex) or
// "kivo-logo" for the built-in logo, then width, height, scale percent (each rounded) and
// "smart"/"manual", joined by "_".
QString cacheFileName(const std::optional<QString>& logoPath, const WatermarkSourceInfo& sourceInfo,
                      const WatermarkSettings& settings);

// The built-in logo (a light rounded mark), used when no logo was chosen.
QImage builtInLogo();

// The cached PNG for this logo (none: the built-in logo), source size and appearance: reused
// while it was made from the logo file as it is now (same size, modification time, change time
// and file identity), otherwise drawn (width as the overlay's, height by the logo's aspect, both
// at least 64) and written atomically. Throws PlatformError(unreadableImage) naming the logo when
// the chosen file cannot be read as a picture, VideoProcessingError(exportFailed) when no image
// can be made, kivo::Error when the PNG cannot be written.
QString cachedWatermarkLogoURL(const std::optional<QString>& logoPath, const WatermarkSourceInfo& sourceInfo,
                               const WatermarkSettings& settings);

}  // namespace kivo::WatermarkLogoCache
