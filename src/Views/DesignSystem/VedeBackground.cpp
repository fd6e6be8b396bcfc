/*
 * Paints the window's backdrop in layers and blends its accent between two modes. setMode() stores
 * the two end colours and restarts the blend; each step calls canvasChanged(), which has the
 * canvas's picture redrawn through paintCanvas() with the current mix. paintLayers() is static and
 * takes its accent as an argument, so it works without a widget.
 */
#include "Views/DesignSystem/VedeBackground.h"

#include "Views/DesignSystem/VedeTheme.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

namespace kivo {

// to_ copies from_, which works because from_ is declared first in the class. The blend starts at
// 1, its finished state.
VedeBackground::VedeBackground(AppMode mode, QWidget* parent)
    : ShadowCanvas(parent), mode_(mode), from_(KivoV2::accent(mode)), to_(from_), blend_(new AnimatedValue(1.0, this)) {
    blend_->onChange = [this] { canvasChanged(); };
}

void VedeBackground::setMode(AppMode mode) {
    if (mode == mode_) return;
    // Must come first: currentAccent() reads from_, to_ and the blend, all changed below. A switch
    // in mid-blend therefore continues from the colour on show instead of jumping.
    from_ = currentAccent();
    to_ = KivoV2::accent(mode);
    mode_ = mode;
    blend_->jumpTo(0.0);
    blend_->setTarget(1.0, Motion::easeInOut(0.55), !motionReduced());
}

QColor VedeBackground::currentAccent() const {
    const double t = blend_->value();
    return QColor::fromRgbF(float(from_.redF() + (to_.redF() - from_.redF()) * t),
                            float(from_.greenF() + (to_.greenF() - from_.greenF()) * t),
                            float(from_.blueF() + (to_.blueF() - from_.blueF()) * t), 1.0f);
}

void VedeBackground::paintLayers(QPainter& painter, const QRectF& rect, const QColor& accent) {
    painter.save();
    painter.fillRect(rect, VedeTheme::background());

    // Accent glow, centred, scaled 0.98 and moved 70 right and 56 down.
    {
        const QPointF centre = rect.center() + QPointF(70, 56);
        QRadialGradient glow(centre, 520 * 0.98);
        // The glow stays at full strength out to 10 / 520, about 0.019 of the radius; the middle
        // stop falls halfway between there and the edge, at about 0.51.
        const double inner = 10.0 / 520.0;
        glow.setColorAt(inner, withOpacity(accent, 0.24));
        glow.setColorAt(inner + (1 - inner) / 2, withOpacity(accent, 0.075));
        glow.setColorAt(1.0, withOpacity(accent, 0.0));
        glow.setColorAt(0.0, withOpacity(accent, 0.24));
        painter.fillRect(rect, glow);
    }
    // Cyan glow from the top trailing corner.
    {
        QRadialGradient glow(rect.topRight(), 580);
        glow.setColorAt(0.0, withOpacity(VedeTheme::cyan(), 0.1));
        glow.setColorAt(20.0 / 580.0, withOpacity(VedeTheme::cyan(), 0.1));
        glow.setColorAt(1.0, withOpacity(VedeTheme::cyan(), 0.0));
        painter.fillRect(rect, glow);
    }
    // Shade toward the bottom.
    {
        // Painted last, so it darkens both glows as well as the flat colour.
        QLinearGradient shade(rect.topLeft(), rect.bottomLeft());
        shade.setColorAt(0.0, blackAt(0.0));
        shade.setColorAt(1.0, blackAt(0.38));
        painter.fillRect(rect, shade);
    }
    painter.restore();
}

void VedeBackground::paintCanvas(QPainter& painter) { paintLayers(painter, QRectF(rect()), currentAccent()); }

}  // namespace kivo
