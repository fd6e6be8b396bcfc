#pragma once

// The text-field look: no border of the toolkit's own, primary text, 11 points of inset at the
// sides, at least 38 high, on a raised rounded fill with a 1-point outline: the accent at 0.74
// while the caller says the field is focused, the palette border otherwise. The look does not
// follow focus by itself; the caller passes it.

#include "Views/DesignSystem/VedeTheme.h"

#include <QString>

class QLineEdit;

namespace kivo {

struct VedeFieldStyle {
    static constexpr double cornerRadius = 12;
    static constexpr int inset = 11;
    static constexpr int minimumHeight = 38;

    QColor accent = VedeTheme::blue();
    bool isFocused = false;

    QColor fill() const { return VedeTheme::surfaceRaised(); }
    QColor outline() const { return isFocused ? withOpacity(accent, 0.74) : VedeTheme::border(); }
    QColor text() const { return VedeTheme::textPrimary(); }
    // The look as a style sheet for a line edit.
    QString styleSheet() const;
};

// Applies the look to `field` (again whenever the caller's focus flag or accent changes).
void vedeField(QLineEdit* field, const QColor& accent = VedeTheme::blue(), bool isFocused = false);

}  // namespace kivo
