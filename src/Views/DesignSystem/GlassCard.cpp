/*
 * Turns a corner radius, a padding and two opacities into a padded layout, a rounded fill and one
 * shadow. The base class asks the subclass's look() afresh in both shadows() and paintCanvas(), so
 * fill, outline and shadow come from the same rule. lookFor() needs only the two opacities, so a
 * look can be worked out without a widget.
 */
#include "Views/DesignSystem/GlassCard.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <algorithm>

namespace kivo {

SpareCard::SpareCard(double cornerRadius, double padding, double strokeOpacity, double shadowOpacity, QWidget* parent)
    : ShadowCanvas(parent),
      cornerRadius_(cornerRadius),
      padding_(padding),
      strokeOpacity_(strokeOpacity),
      shadowOpacity_(shadowOpacity) {
    layout_ = new QVBoxLayout(this);
    // int() drops a fraction: a padding of 12.5 gives margins of 12, while padding() still returns
    // 12.5.
    const int p = int(padding_);
    layout_->setContentsMargins(p, p, p, p);
    layout_->setSpacing(0);
    ShadowCasting::watch(this);
}

std::vector<ShadowSpec> SpareCard::shadows() const {
    const SpareCardLook l = look();
    return {{DesignPainting::roundedRect(QRectF(rect()), cornerRadius_), blackAt(l.shadowOpacity), l.shadowRadius,
             l.shadowOffset}};
}

void SpareCard::paintCanvas(QPainter& painter) {
    const SpareCardLook l = look();
    DesignPainting::fillRounded(painter, QRectF(rect()), cornerRadius_, l.fill, whiteAt(l.outlineOpacity));
}

GlassCard::GlassCard(double cornerRadius, double padding, double strokeOpacity, double shadowOpacity, QWidget* parent)
    : SpareCard(cornerRadius, padding, strokeOpacity, shadowOpacity, parent) {}

SpareCardLook GlassCard::lookFor(double strokeOpacity, double shadowOpacity) {
    // At the default opacities both products win: 0.18 x 0.48 = 0.0864 and 0.10 x 2.8 = 0.28.
    return {VedeTheme::surfacePrimary(), std::max(strokeOpacity * 0.48, 0.055), std::max(shadowOpacity * 2.8, 0.22), 24,
            QPointF(0, 12)};
}

ChromeStripCard::ChromeStripCard(double cornerRadius, double padding, double strokeOpacity, double shadowOpacity,
                                 QWidget* parent)
    : SpareCard(cornerRadius, padding, strokeOpacity, shadowOpacity, parent) {}

SpareCardLook ChromeStripCard::lookFor(double strokeOpacity, double shadowOpacity) {
    // At the default shadow opacity the floor wins: 0.06 x 2.5 = 0.15, so 0.16 is used.
    return {VedeTheme::surfaceSecondary(), std::max(strokeOpacity * 0.55, 0.05), std::max(shadowOpacity * 2.5, 0.16),
            16, QPointF(0, 8)};
}

}  // namespace kivo
