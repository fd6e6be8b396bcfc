#pragma once

// The window's one dark look: the named palette, the shorter alias names, the mode accents and
// the three surface levels. Colours are made once (thread-safe first use) and shared.

#include "Models/AppMode.h"

#include <QColor>
#include <QPalette>

namespace kivo {

namespace VedeTheme {
const QColor& background();
const QColor& backgroundRaised();
const QColor& surfacePrimary();
const QColor& surfaceSecondary();
const QColor& surfaceRaised();
const QColor& border();        // white at 0.075
const QColor& borderStrong();  // white at 0.13
const QColor& textPrimary();
const QColor& textSecondary();
const QColor& textMuted();
const QColor& blue();
const QColor& cyan();
const QColor& mint();
const QColor& warning();
const QColor& danger();
// The same colour as KivoV2::accent for every mode.
QColor accent(AppMode mode);
// The application palette of the dark look (window, text, controls, selection, tooltips).
QPalette applicationPalette();
}  // namespace VedeTheme

namespace KivoV2 {
const QColor& ink();     // textPrimary
const QColor& cobalt();  // blue
const QColor& cyan();
const QColor& pearl();   // background
const QColor& ice();     // backgroundRaised
const QColor& mint();
// The mode's accent triple as an opaque sRGB colour.
QColor accent(AppMode mode);
}  // namespace KivoV2

enum class VedeSurfaceLevel { primary, secondary, raised };
const QColor& color(VedeSurfaceLevel level);

// `colour` at `opacity` (the colour's own alpha is replaced).
QColor withOpacity(const QColor& colour, double opacity);
// Pure white at `opacity`.
QColor whiteAt(double opacity);
QColor blackAt(double opacity);

}  // namespace kivo
