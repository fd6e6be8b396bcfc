/*
 * Draws a round mode tile whose selection, hover, pulse and magnification each run as an animated
 * value. Setters and events move the targets, each animation step calls changed(), and
 * paintEvent() and shadows() then read the current values. The disc is painted here, but its glow
 * and shadow are handed to the shadow canvas as specs, since they reach past the disc. look()
 * gives the settled values for the same inputs; painting does not read it but repeats its numbers
 * as blends, so a change to one belongs in the other too.
 */
#include "Views/DesignSystem/SidebarModuleButton.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

namespace kivo {

// A pulse counts only on a selected tile. Selected and pulsing at magnification 1.2 gives a scale
// of 1.2 * 1.025 = 1.23 and a glow 62 wide; the same tile without the pulse gives 1.2 and 54.
SidebarTileLook SidebarTileLook::derive(bool selected, bool hovered, bool forceHovered, bool pulsing,
                                        double magnification) {
    SidebarTileLook look;
    const bool hoverLook = hovered || forceHovered;
    const bool pulse = selected && pulsing;
    look.glow = selected;
    look.glowDiameter = pulse ? 62 : 54;
    look.glowOpacity = pulse ? 0.34 : 0.2;
    look.glowBlur = pulse ? 16 : 12;
    // Selection outranks hover here, while zIndex below ranks a truly hovered tile above a
    // selected one and ignores forced hover.
    look.outlineOpacity = selected ? 0.24 : (hoverLook ? 0.13 : 0.06);
    look.whiteSymbol = selected || hoverLook;
    look.symbolShadowOpacity = selected ? 0.34 : 0;
    look.scale = magnification * (pulse ? 1.025 : 1.0);
    look.shadowRadius = pulse ? 16 : 10;
    look.shadowOpacity = !selected ? 0 : (pulse ? 0.34 : 0.2);
    look.zIndex = hovered ? 20 : (selected ? 10 : 0);
    return look;
}

SidebarModuleButton::SidebarModuleButton(AppMode mode, bool isSelected, QWidget* parent)
    : QAbstractButton(parent),
      mode_(mode),
      selected_(isSelected),
      magnification_(new AnimatedValue(1.0, this)),
      pulse_(new AnimatedValue(0.0, this)),
      selection_(new AnimatedValue(isSelected ? 1.0 : 0.0, this)),
      hover_(new AnimatedValue(0.0, this)) {
    setFixedSize(frameWidth, frameHeight);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setToolTip(title(mode));
    // Attached after the values are created with their starting numbers, so each later step of any
    // of the four repaints the tile and its shadows.
    for (AnimatedValue* value : {magnification_, pulse_, selection_, hover_}) value->onChange = [this] { changed(); };
    ShadowCasting::watch(this);
}

// Two repaints are needed because the disc belongs to this widget and the shadows to the canvas;
// update() alone would leave the glow at its old size and strength.
void SidebarModuleButton::changed() {
    update();
    ShadowCasting::shadowsChanged(this);
}

void SidebarModuleButton::setSelectedTile(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    // A hovered tile was already raised when the hover began.
    if (selected_ && !hovered_) raise();
    selection_->setTarget(selected ? 1.0 : 0.0, Motion::spring(0.2, 0.9), !motionReduced());
    changed();
    // Called on deselection too, where it just resets the pulse, so a tile deselected in mid-swell
    // does not stay enlarged.
    runSelectPulse(selected);
}

void SidebarModuleButton::setMagnification(double magnification) {
    magnification_->setTarget(magnification, Motion::spring(0.18, 0.84), !motionReduced());
}

void SidebarModuleButton::setForceHovered(bool force) {
    forceHovered_ = force;
    // Forced hover changes the disc's fill, outline and symbol but no shadow, so the canvas is
    // left alone. paintEvent() reads the flag directly, which makes this look appear at once
    // instead of easing in.
    update();
}

void SidebarModuleButton::setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    if (hovered_) raise();
    hover_->setTarget(hovered ? 1.0 : 0.0, Motion::spring(0.18, 0.84), !motionReduced());
    changed();
    // Called last, so a listener that asks isHovered() or look() already gets the new state.
    if (hoverChanged) hoverChanged(hovered);
}

void SidebarModuleButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    setHovered(true);
}

void SidebarModuleButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    setHovered(false);
}

void SidebarModuleButton::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    // A tile created as selected never goes through setSelectedTile(), so its pulse starts at the
    // first show. Later shows do not repeat it.
    if (shownOnce_) return;
    shownOnce_ = true;
    runSelectPulse(selected_);
}

// Swells to the peak, then 0.18 s later eases back over 0.22 s.
void SidebarModuleButton::runSelectPulse(bool selected) {
    pulse_->jumpTo(0);
    pulsing_ = false;
    // The reset above comes before this return, so deselection and reduced motion both end with a
    // steady tile.
    if (!selected || motionReduced()) return;
    pulsing_ = true;
    pulse_->setTarget(1, Motion::spring(0.16, 0.82));
    Motion::after(this, 0.18, [this] {
        // If the tile was deselected during the wait, the pulse has already been reset and there
        // is nothing to ease back.
        if (!selected_) return;
        pulsing_ = false;
        pulse_->setTarget(0, Motion::easeOut(0.22));
    });
}

SidebarTileLook SidebarModuleButton::look() const {
    return SidebarTileLook::derive(selected_, hovered_, forceHovered_, pulsing_, magnification_->value());
}

QRectF SidebarModuleButton::tileRect() const {
    const QPointF centre = QRectF(rect()).center();
    return QRectF(centre.x() - tileSize / 2, centre.y() - tileSize / 2, tileSize, tileSize);
}

std::vector<ShadowSpec> SidebarModuleButton::shadows() const {
    // Clamped because the value scales an opacity, and an animated value outside 0 to 1 would push
    // it out of range.
    const double s = std::clamp(selection_->value(), 0.0, 1.0);
    if (s <= 0.001) return {};
    const double p = pulse_->value();
    const QColor accent = KivoV2::accent(mode_);
    const double scale = magnification_->value() * (1.0 + 0.025 * p);
    const QPointF centre = tileRect().center();
    std::vector<ShadowSpec> specs;
    // The glow behind the disc, then the tile's own shadow 5 points down.
    const double glow = 54 + 8 * p;
    QPainterPath glowPath;
    glowPath.addEllipse(centre, glow / 2, glow / 2);
    specs.push_back({glowPath, withOpacity(accent, (0.2 + 0.14 * p) * s), 12 + 4 * p, {}});
    QPainterPath tile;
    tile.addEllipse(centre, tileSize * scale / 2, tileSize * scale / 2);
    specs.push_back({tile, withOpacity(accent, (0.2 + 0.14 * p) * s), 10 + 6 * p, QPointF(0, 5)});
    return specs;
}

void SidebarModuleButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double p = pulse_->value();
    const QColor accent = KivoV2::accent(mode_);
    const QRectF tile = tileRect();
    const double scale = magnification_->value() * (1.0 + 0.025 * p);
    // Moving the centre to the origin, scaling and moving back makes the tile grow around its own
    // centre; scaling alone would also shift it away from the widget's top-left corner.
    painter.translate(tile.center());
    painter.scale(scale, scale);
    painter.translate(-tile.center());

    // The resting or hovered gradient, with the selected gradient faded in over it.
    const double s = std::clamp(selection_->value(), 0.0, 1.0);
    const double h = forceHovered_ ? 1.0 : std::clamp(hover_->value(), 0.0, 1.0);
    // Straight-line blend of two colours, alpha included. The callers pass t within 0 to 1, which
    // keeps each channel between its two ends.
    auto mix = [](const QColor& a, const QColor& b, double t) {
        return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                                float(a.greenF() + (b.greenF() - a.greenF()) * t),
                                float(a.blueF() + (b.blueF() - a.blueF()) * t),
                                float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
    };
    QLinearGradient resting(tile.topLeft(), tile.bottomRight());
    resting.setColorAt(0, mix(QColor::fromRgbF(0.085f, 0.095f, 0.115f), QColor::fromRgbF(0.14f, 0.15f, 0.18f), h));
    resting.setColorAt(1, mix(QColor::fromRgbF(0.035f, 0.043f, 0.058f), QColor::fromRgbF(0.055f, 0.065f, 0.085f), h));
    DesignPainting::fillCircle(painter, tile, resting, QColor(Qt::transparent));
    if (s > 0.001) {
        // The gradient's direction switches at the pulse's halfway point, while the opacity of its
        // first stop follows p continuously.
        const bool pulsingLook = p > 0.5;
        QLinearGradient g = pulsingLook ? QLinearGradient(QPointF(tile.center().x(), tile.top()), tile.bottomRight())
                                        : QLinearGradient(tile.topLeft(), QPointF(tile.center().x(), tile.bottom()));
        g.setColorAt(0, withOpacity(accent, 0.88 + 0.12 * p));
        g.setColorAt(0.5, accent);
        g.setColorAt(1, QColor::fromRgbF(0.025f, 0.035f, 0.065f));
        painter.save();
        painter.setOpacity(s);
        DesignPainting::fillCircle(painter, tile, g, QColor(Qt::transparent));
        painter.restore();
    }
    // Runs from 0.06 at rest to 0.13 hovered, then toward 0.24 with selection. Fully hovered and
    // half selected gives 0.13 + 0.11 * 0.5 = 0.185.
    const double restingOutline = 0.06 + 0.07 * h;
    DesignPainting::fillCircle(painter, tile, Qt::NoBrush, whiteAt(restingOutline + (0.24 - restingOutline) * s));
    // The stronger of the two amounts decides, so a selected tile keeps its white symbol when the
    // pointer leaves.
    const QColor symbolColour = mix(VedeTheme::textSecondary(), QColor(Qt::white), std::max(s, h));
    if (s > 0.001) {
        // Drawn before the symbol and one point lower, so it shows as a shadow beneath it.
        SymbolCatalog::draw(painter, tile.translated(0, 1), kivo::icon(mode_), blackAt(0.34 * s), 16);
    }
    SymbolCatalog::draw(painter, tile, kivo::icon(mode_), symbolColour, 16);
}

}  // namespace kivo
