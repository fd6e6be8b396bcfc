/*
 * Holds the palette and the ways to derive colours from it. The named colours are built on first
 * use and handed out by reference; the KivoV2 names are further names for the same objects, and
 * the surface levels choose among them. Mode accents are converted from the mode's number triple
 * at each call.
 */
#include "Views/DesignSystem/VedeTheme.h"

#include <algorithm>

namespace kivo {

namespace {
QColor rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b), 1.0f); }
}  // namespace

// Works on a copy, so a shared palette colour can be passed in without being altered. An opacity
// of 1.04 gives 1 and -0.02 gives 0.
QColor withOpacity(const QColor& colour, double opacity) {
    QColor c = colour;
    // Springs may carry an opacity a little past its end; colours hold 0...1.
    c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return c;
}
QColor whiteAt(double opacity) { return QColor::fromRgbF(1, 1, 1, float(std::clamp(opacity, 0.0, 1.0))); }
QColor blackAt(double opacity) { return QColor::fromRgbF(0, 0, 0, float(std::clamp(opacity, 0.0, 1.0))); }

namespace VedeTheme {
// Each use defines a function with its own static local. It is initialised at the first call, so a
// colour can be used during another file's static initialisation, and the returned reference stays
// valid until the statics are destroyed at exit.
#define KIVO_COLOUR(name, expr)          \
    const QColor& name() {               \
        static const QColor value = expr; \
        return value;                    \
    }
KIVO_COLOUR(background, rgb(0.035, 0.039, 0.047))
KIVO_COLOUR(backgroundRaised, rgb(0.052, 0.059, 0.071))
KIVO_COLOUR(surfacePrimary, rgb(0.067, 0.075, 0.094))
KIVO_COLOUR(surfaceSecondary, rgb(0.088, 0.098, 0.125))
KIVO_COLOUR(surfaceRaised, rgb(0.114, 0.129, 0.165))
KIVO_COLOUR(border, whiteAt(0.075))
KIVO_COLOUR(borderStrong, whiteAt(0.13))
KIVO_COLOUR(textPrimary, rgb(0.957, 0.965, 0.98))
KIVO_COLOUR(textSecondary, rgb(0.64, 0.67, 0.72))
KIVO_COLOUR(textMuted, rgb(0.4, 0.43, 0.48))
KIVO_COLOUR(blue, rgb(0.15, 0.52, 1.0))
KIVO_COLOUR(cyan, rgb(0.14, 0.84, 1.0))
KIVO_COLOUR(mint, rgb(0.25, 0.88, 0.63))
KIVO_COLOUR(warning, rgb(1.0, 0.6, 0.24))
KIVO_COLOUR(danger, rgb(1.0, 0.34, 0.34))
#undef KIVO_COLOUR
QColor accent(AppMode mode) { return KivoV2::accent(mode); }

// Sets colours without naming a group, which in QPalette means active, inactive and disabled
// alike; disabled controls therefore get no dimmer colour from here.
QPalette applicationPalette() {
    QPalette p;
    const QColor window = background();
    const QColor base = surfaceRaised();
    const QColor text = textPrimary();
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, base);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, blue());
    p.setColor(QPalette::PlaceholderText, textMuted());
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    return p;
}
}  // namespace VedeTheme

namespace KivoV2 {
const QColor& ink() { return VedeTheme::textPrimary(); }
const QColor& cobalt() { return VedeTheme::blue(); }
const QColor& cyan() { return VedeTheme::cyan(); }
const QColor& pearl() { return VedeTheme::background(); }
const QColor& ice() { return VedeTheme::backgroundRaised(); }
const QColor& mint() { return VedeTheme::mint(); }
QColor accent(AppMode mode) {
    const AccentColor a = accentColor(mode);
    return rgb(a.r, a.g, a.b);
}
}  // namespace KivoV2

const QColor& color(VedeSurfaceLevel level) {
    switch (level) {
    case VedeSurfaceLevel::primary: return VedeTheme::surfacePrimary();
    case VedeSurfaceLevel::secondary: return VedeTheme::surfaceSecondary();
    case VedeSurfaceLevel::raised: return VedeTheme::surfaceRaised();
    }
    // Reached only by a value outside the enumerators. With no default in the switch, compilers
    // can still warn about a level that was added and not handled.
    return VedeTheme::surfacePrimary();
}

}  // namespace kivo
