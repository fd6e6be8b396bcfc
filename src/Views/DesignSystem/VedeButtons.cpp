/*
 * Draws the two push-button styles by hand from a look, a set of colours and sizes that a static
 * lookFor works out from the accent and the degree of pressing. In the primary button that degree
 * is an animated number: the pressed and released signals move its target, and each change
 * repaints the button and announces a new shadow. Its paintEvent and shadows() both read look(),
 * so fill and shadow stay in step. The secondary button reads isDown() while painting and casts no
 * shadow.
 */
#include "Views/DesignSystem/VedeButtons.h"

#include "Views/DesignSystem/DesignPainting.h"

#include <QPainter>

#include <cmath>

namespace kivo {

namespace {
QFont primaryFont() { return DesignPainting::font(13, QFont::Bold); }
QFont secondaryFont() { return DesignPainting::font(12, QFont::DemiBold); }
}  // namespace

VedePrimaryButton::VedePrimaryButton(const QString& text, const QColor& accent, QWidget* parent)
    : QPushButton(text, parent), accent_(accent), press_(new AnimatedValue(0, this)) {
    setFocusPolicy(Qt::TabFocus);
    // update() repaints only the button. Its shadow is reported through shadows() and drawn
    // elsewhere, so a change must be announced as well, or the shadow would keep its old strength
    // and size.
    press_->onChange = [this] {
        update();
        ShadowCasting::shadowsChanged(this);
    };
    connect(this, &QPushButton::pressed, this, [this] { press_->setTarget(1, Motion::easeOut(0.14)); });
    connect(this, &QPushButton::released, this, [this] { press_->setTarget(0, Motion::easeOut(0.14)); });
    setCursor(Qt::PointingHandCursor);
    ShadowCasting::watch(this);
}

void VedePrimaryButton::setAccent(const QColor& accent) {
    accent_ = accent;
    update();
    ShadowCasting::shadowsChanged(this);
}

// Every value is linear in p: at 0 the fill is opaque, the shadow 0.3 and the scale 1; at 1 they
// are 0.78, 0.12 and 0.98. The accent's own alpha plays no part, since withOpacity replaces it.
VedeButtonLook VedePrimaryButton::lookFor(const QColor& accent, double p) {
    VedeButtonLook look;
    look.fill = withOpacity(accent, 1.0 - 0.22 * p);
    look.outline = QColor(Qt::transparent);
    look.foreground = Qt::white;
    look.shadow = withOpacity(accent, 0.3 - 0.18 * p);
    look.shadowRadius = 14;
    look.shadowOffset = QPointF(0, 7);
    look.scale = 1.0 - 0.02 * p;
    return look;
}

QSize VedePrimaryButton::sizeHint() const {
    // The 32 is twice the 16-point inset that paintEvent leaves beside the text; change them
    // together. Rounding up keeps a fractional width from eliding the text.
    const double w = DesignPainting::textWidth(primaryFont(), text()) + 32;
    return {int(std::ceil(w)), minimumHeight};
}

std::vector<ShadowSpec> VedePrimaryButton::shadows() const {
    const VedeButtonLook l = look();
    const QRectF r(rect());
    QTransform scale;
    // Scales about the centre: a point is moved to the origin, scaled and moved back. It must
    // match the painter's transform in paintEvent, or the shadow would slip from under the
    // shrinking button.
    scale.translate(r.center().x(), r.center().y());
    scale.scale(l.scale, l.scale);
    scale.translate(-r.center().x(), -r.center().y());
    return {{scale.map(DesignPainting::roundedRect(r, cornerRadius)), l.shadow, l.shadowRadius, l.shadowOffset}};
}

void VedePrimaryButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const VedeButtonLook l = look();
    const QRectF r(rect());
    painter.translate(r.center());
    painter.scale(l.scale, l.scale);
    painter.translate(-r.center());
    DesignPainting::fillRounded(painter, r, cornerRadius, l.fill, l.outline);
    painter.setFont(primaryFont());
    painter.setPen(isEnabled() ? l.foreground : whiteAt(0.5));
    DesignPainting::drawElidedText(painter, r.adjusted(16, 0, -16, 0), text(), Qt::AlignCenter);
}

// ---------------------------------------------------------------------------------------------

VedeSecondaryButton::VedeSecondaryButton(const QString& text, const QColor& accent, QWidget* parent)
    : QPushButton(text, parent), accent_(accent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void VedeSecondaryButton::setAccent(const QColor& accent) {
    accent_ = accent;
    update();
}

VedeButtonLook VedeSecondaryButton::lookFor(const QColor& accent, bool pressed) {
    VedeButtonLook look;
    // The accent shows only while the button is down. Shadow radius, offset and scale keep their
    // defaults, so this style never shrinks.
    look.fill = pressed ? withOpacity(accent, 0.16) : VedeTheme::surfaceRaised();
    look.outline = pressed ? withOpacity(accent, 0.46) : VedeTheme::border();
    look.foreground = pressed ? VedeTheme::textPrimary() : VedeTheme::textSecondary();
    look.shadow = QColor(Qt::transparent);
    return look;
}

QSize VedeSecondaryButton::sizeHint() const {
    // The 28 is twice the 14-point text inset used in paintEvent.
    const double w = DesignPainting::textWidth(secondaryFont(), text()) + 28;
    return {int(std::ceil(w)), minimumHeight};
}

void VedeSecondaryButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const VedeButtonLook l = look();
    const QRectF r(rect());
    DesignPainting::fillRounded(painter, r, cornerRadius, l.fill, l.outline);
    painter.setFont(secondaryFont());
    painter.setPen(isEnabled() ? l.foreground : VedeTheme::textMuted());
    DesignPainting::drawElidedText(painter, r.adjusted(14, 0, -14, 0), text(), Qt::AlignCenter);
}

}  // namespace kivo
