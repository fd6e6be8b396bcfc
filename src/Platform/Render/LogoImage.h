#pragma once

// Logo pictures as the overlays use them: read from any image file the user picks, however large
// (an 8000 x 8000 PNG is more than Qt reads whole by default), scaled down while reading since a
// logo is drawn far smaller than that anyway.

#include <QImage>
#include <QString>

namespace kivo::LogoImage {

// The longest side a logo is read at; larger pictures are scaled down to it, keeping their aspect.
inline constexpr int kLargestSide = 4096;

// The picture of `path`, at most `largestSide` on its longer side; a null image when the file
// cannot be read as a picture.
QImage read(const QString& path, int largestSide = kLargestSide);

// The logo the user chose: the picture of `path`. Throws PlatformError(unreadableImage) naming
// the file when it is missing or is not a picture that can be read.
QImage readChosen(const QString& path, int largestSide = kLargestSide);

}  // namespace kivo::LogoImage
