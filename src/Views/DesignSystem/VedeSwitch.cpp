/*
 * Paints a checkable button as a capsule track with a round knob. The position is read from
 * isChecked() at each paint, so the knob jumps from end to end without animation.
 */
#include "Views/DesignSystem/VedeSwitch.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QPainter>

namespace kivo {

VedeSwitch::VedeSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void VedeSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(rect());
    const bool on = isChecked();
    const QColor fill = on ? palette().color(QPalette::Highlight) : whiteAt(0.16);
    DesignPainting::fillCapsule(painter, track, isEnabled() ? fill : withOpacity(fill, 0.4), whiteAt(on ? 0 : 0.14));
    // The knob leaves 2 points on each side: in the 38 x 22 track it is 18 wide, with x at 2 when
    // off and at 18 when on.
    const double knob = track.height() - 4;
    const double x = on ? track.right() - 2 - knob : track.left() + 2;
    // The shadow goes first so that the knob covers its middle.
    DesignPainting::drawShadow(painter, [&] {
        QPainterPath path;
        path.addEllipse(QRectF(x, 2, knob, knob));
        return path;
    }(), blackAt(0.25), 3, QPointF(0, 1));
    DesignPainting::fillCircle(painter, QRectF(x, 2, knob, knob), QColor(Qt::white), QColor(Qt::transparent));
}

}  // namespace kivo
