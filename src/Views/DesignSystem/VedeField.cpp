/*
 * Turns an accent and a focus flag into a style sheet and puts it on a line edit. The colours are
 * written into the sheet as fixed #AARRGGBB text, so a change of either shows only after another
 * call to vedeField.
 */
#include "Views/DesignSystem/VedeField.h"

#include "Views/DesignSystem/DesignPainting.h"

#include <QLineEdit>

namespace kivo {

QString VedeFieldStyle::styleSheet() const {
    // The 1-point border lies inside the field, so 10 points of padding put the text 11 in.
    return QStringLiteral(
               "QLineEdit { background: %1; border: 1px solid %2; border-radius: %3px; padding: 0px %4px; color: %5; "
               "selection-background-color: %6; }")
        .arg(fill().name(QColor::HexArgb), outline().name(QColor::HexArgb), QString::number(int(cornerRadius)),
             QString::number(inset - 1), text().name(QColor::HexArgb), withOpacity(accent, 0.5).name(QColor::HexArgb));
}

void vedeField(QLineEdit* field, const QColor& accent, bool isFocused) {
    if (!field) return;
    const VedeFieldStyle style{accent, isFocused};
    field->setFrame(false);
    field->setMinimumHeight(VedeFieldStyle::minimumHeight);
    // pixelSize() is -1 for a font sized in points, so only a font already set in pixels is kept.
    if (field->font().pixelSize() <= 0) field->setFont(DesignPainting::font(13, QFont::Medium));
    field->setStyleSheet(style.styleSheet());
}

}  // namespace kivo
