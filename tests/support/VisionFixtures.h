#pragma once

// Pictures for the face and people detectors: a real portrait photograph from a Debian package
// that scripts/setup installs, and synthetic pictures with nobody in them.

#include "Platform/Media/Frame.h"

#include <QString>

namespace kivo::test {

// The portrait photograph (512x600, one clear frontal face and upper body). Fails the current
// test and returns an empty string when it is not installed.
QString portraitPhotoPath();
// The photograph as a frame (null when missing).
Frame portraitPhoto();
// The photograph twice, side by side on a wider canvas (two faces).
Frame twoPortraits();
// A colour-bar test pattern with a gradient (no people).
Frame testPattern(int width, int height);
// One grey level everywhere.
Frame flatFrame(int width, int height, int grey);

}  // namespace kivo::test
