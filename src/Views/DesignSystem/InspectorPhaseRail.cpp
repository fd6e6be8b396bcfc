/*
 * Paints a three-segment capsule selector and turns presses into selection changes. The selected
 * phase moves the accent fill and the active phase moves the small marker; each has its own
 * animated position, counted in segments (0 for the first, 2 for the last), whose steps repaint
 * the rail. Painting and hit testing both take their frames from segmentRects(), so a press lands
 * on the segment that is drawn there. setSelection() emits nothing: only a press emits
 * selectionChanged().
 */
#include "Views/DesignSystem/InspectorPhaseRail.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QMouseEvent>
#include <QPainter>

namespace kivo {

namespace {
constexpr double kInset = 4;
constexpr double kGap = 5;
const Motion::Curve& railSpring() {
    static const Motion::Curve curve = Motion::spring(0.3, 0.86);
    return curve;
}
}  // namespace

InspectorPhaseRail::InspectorPhaseRail(QWidget* parent)
    : QWidget(parent),
      accent_(KivoV2::cobalt()),
      selectionPosition_(new AnimatedValue(0, this)),
      markerPosition_(new AnimatedValue(0, this)) {
    selectionPosition_->onChange = [this] { update(); };
    markerPosition_->onChange = [this] { update(); };
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void InspectorPhaseRail::setSelection(InspectorPhase phase) {
    if (phase == selection_) return;
    selection_ = phase;
    // While the rail is hidden the fill jumps to its segment instead of gliding there.
    selectionPosition_->setTarget(rawValue(phase), railSpring(), isVisible());
    // The fill moves on later clock ticks, but the label colours follow selection_ at once, so a
    // repaint is due now.
    update();
}

void InspectorPhaseRail::setActivePhase(InspectorPhase phase) {
    if (phase == activePhase_) return;
    activePhase_ = phase;
    markerPosition_->setTarget(rawValue(phase), railSpring(), isVisible());
    update();
}

void InspectorPhaseRail::setActiveFailed(bool failed) {
    if (failed == activeFailed_) return;
    activeFailed_ = failed;
    update();
}

void InspectorPhaseRail::setAccent(const QColor& accent) {
    accent_ = accent;
    update();
}

std::vector<QRectF> InspectorPhaseRail::segmentRects(QSizeF size) {
    const QRectF inner(kInset, kInset, size.width() - 2 * kInset, size.height() - 2 * kInset);
    // Two gaps part three segments: a 280-point rail leaves 272 inside the inset, and (272 - 10) /
    // 3 gives about 87.3 each.
    const double width = (inner.width() - 2 * kGap) / 3.0;
    std::vector<QRectF> rects;
    for (int i = 0; i < 3; ++i) rects.emplace_back(inner.left() + i * (width + kGap), inner.top(), width, inner.height());
    return rects;
}

QRectF InspectorPhaseRail::markerRect(const QRectF& segment) {
    return QRectF(segment.right() - 6 - 2, segment.top() + 1, 6, 6);
}

QColor InspectorPhaseRail::markerColour(InspectorPhase active, const QColor& accent, bool failed) {
    if (active != InspectorPhase::done) return accent;
    // Not the accent either: a green accent (Smart Optimize, Intro/Outro) would read as done.
    return failed ? VedeTheme::danger() : KivoV2::mint();
}

// The height comes to 4 x 2 + 8 x 2 + 13 = 37.
QSize InspectorPhaseRail::sizeHint() const { return {280, int(kInset * 2 + 8 * 2 + 13)}; }

void InspectorPhaseRail::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DesignPainting::fillCapsule(painter, QRectF(rect()), whiteAt(0.08), whiteAt(0.12));
    const auto rects = segmentRects(QSizeF(size()));
    for (const QRectF& r : rects) DesignPainting::fillCapsule(painter, r, whiteAt(0.08), QColor(Qt::transparent));
    // The selected fill glides between segments.
    const double pos = selectionPosition_->value();
    const QRectF& first = rects.front();
    // Distance between neighbouring segments (width plus gap); a position of 0.5 puts the fill
    // halfway between the first two.
    const double step = rects[1].left() - first.left();
    DesignPainting::fillCapsule(painter, first.translated(pos * step, 0), accent_, QColor(Qt::transparent));

    const QFont font = DesignPainting::font(10, QFont::Bold);
    for (InspectorPhase phase : allInspectorPhases()) {
        const QRectF& r = rects[std::size_t(rawValue(phase))];
        const QColor fg = phase == selection_ ? QColor(Qt::white) : VedeTheme::textSecondary();
        const double textWidth = DesignPainting::textWidth(font, title(phase));
        // Icon (9), gap (5) and text are centred as one group, which is why the text starts at x +
        // 14.
        const double groupWidth = 9 + 5 + textWidth;
        const double x = r.center().x() - groupWidth / 2;
        SymbolCatalog::draw(painter, QRectF(x, r.top(), 9, r.height()), icon(phase), fg, 9);
        painter.setFont(font);
        painter.setPen(fg);
        painter.drawText(QRectF(x + 14, r.top(), textWidth + 2, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         title(phase));
    }
    // Drawn last so that the fill and the labels cannot cover it.
    const QRectF marker = markerRect(first.translated(markerPosition_->value() * step, 0));
    DesignPainting::fillCircle(painter, marker, markerColour(activePhase_, accent_, activeFailed_), whiteAt(0.8));
}

void InspectorPhaseRail::mousePressEvent(QMouseEvent* event) {
    const auto rects = segmentRects(QSizeF(size()));
    for (InspectorPhase phase : allInspectorPhases()) {
        // A press on the inset or in a gap matches no segment and changes nothing.
        if (!rects[std::size_t(rawValue(phase))].contains(event->position())) continue;
        if (phase == selection_) return;
        // The selection is stored before the signal, so a slot that reads selection() sees the new
        // phase, and one that sets it again returns early.
        setSelection(phase);
        emit selectionChanged(phase);
        return;
    }
}

}  // namespace kivo
