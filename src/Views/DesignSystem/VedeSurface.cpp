/*
 * Draws a rounded card and describes its shadow. The fill and the shadow path use the same
 * rectangle and corner radius, so their edges agree.
 */
#include "Views/DesignSystem/VedeSurface.h"

#include "Views/DesignSystem/DesignPainting.h"

namespace kivo {

VedeSurface::VedeSurface(VedeSurfaceStyle style, QWidget* parent) : ShadowCanvas(parent), style_(std::move(style)) {
    layout_ = new QVBoxLayout(this);
    // A fractional padding is cut to whole points, as layout margins are integers.
    const int p = int(style_.padding);
    layout_->setContentsMargins(p, p, p, p);
    layout_->setSpacing(0);
    ShadowCasting::watch(this);
}

void VedeSurface::setBorderColor(const QColor& colour) {
    // Setting the same colour again stops here, so canvasChanged() runs only for a real change.
    if (style_.borderColor == colour) return;
    style_.borderColor = colour;
    canvasChanged();
}

std::vector<ShadowSpec> VedeSurface::shadows() const {
    return {{DesignPainting::roundedRect(QRectF(rect()), style_.cornerRadius), blackAt(VedeSurfaceStyle::shadowOpacity),
             VedeSurfaceStyle::shadowRadius, QPointF(0, VedeSurfaceStyle::shadowOffsetY)}};
}

void VedeSurface::paintCanvas(QPainter& painter) {
    DesignPainting::fillRounded(painter, QRectF(rect()), style_.cornerRadius, color(style_.level), style_.borderColor);
}

}  // namespace kivo
