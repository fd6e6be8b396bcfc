/*
 * Paints soft shadows of descendant widgets onto a shared ancestor canvas, beneath the widgets
 * themselves. A watched widget's move, resize, show or hide schedules a repaint of its nearest
 * canvas. That repaint gathers the visible casters' shadows afresh, reduces them to a numeric key,
 * and invalidates the kept layer only when the key differs from the last one.
 */
#include "Views/DesignSystem/ShadowCanvas.h"

#include "Views/DesignSystem/DesignPainting.h"

#include <QEvent>
#include <QPainter>

namespace kivo {

namespace {

class ShadowWatcher : public QObject {
public:
    // Returns false even for the events it handles, so the watched widget still receives them.
    bool eventFilter(QObject* object, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            if (auto* widget = qobject_cast<QWidget*>(object)) ShadowCasting::shadowsChanged(widget);
            break;
        default: break;
        }
        return false;
    }
};

ShadowWatcher& watcher() {
    static ShadowWatcher instance;
    return instance;
}

}  // namespace

// One filter object serves all watched widgets. Qt moves a filter installed twice on the same
// object rather than duplicating it, so repeated calls are harmless.
void ShadowCasting::watch(QWidget* widget) { widget->installEventFilter(&watcher()); }

void ShadowCasting::shadowsChanged(QWidget* widget) {
    if (auto* canvas = ShadowCanvas::canvasOf(widget)) canvas->update();
}

ShadowCanvas::ShadowCanvas(QWidget* parent) : QWidget(parent) {}

// The search starts at the parent, so a canvas is never its own answer; null in gives null out.
ShadowCanvas* ShadowCanvas::canvasOf(const QWidget* widget) {
    for (QWidget* p = widget ? widget->parentWidget() : nullptr; p; p = p->parentWidget()) {
        if (auto* canvas = qobject_cast<ShadowCanvas*>(p)) return canvas;
    }
    return nullptr;
}

void ShadowCanvas::paintCanvas(QPainter&) {}

// The key covers shadows only, so a change in what paintCanvas draws must come through here to
// invalidate the layer.
void ShadowCanvas::canvasChanged() {
    layer_.invalidate();
    update();
}

std::vector<ShadowCanvas::PlacedShadow> ShadowCanvas::placedShadows() const {
    std::vector<PlacedShadow> placed;
    const auto children = findChildren<QWidget*>();
    for (QWidget* child : children) {
        auto* caster = dynamic_cast<ShadowCasting*>(child);
        // With nested canvases, findChildren also reaches the inner one's casters; the
        // nearest-canvas test keeps them from being drawn twice.
        if (!caster || canvasOf(child) != this || !child->isVisibleTo(this)) continue;
        const QPointF origin = child->mapTo(this, QPoint(0, 0));
        for (ShadowSpec& spec : caster->shadows()) placed.push_back({origin, std::move(spec)});
    }
    return placed;
}

std::vector<double> ShadowCanvas::keyOf(const std::vector<PlacedShadow>& shadows) {
    std::vector<double> key;
    key.reserve(shadows.size() * 12);
    for (const PlacedShadow& shadow : shadows) {
        const ShadowSpec& spec = shadow.spec;
        const QRectF bounds = spec.path.boundingRect();
        key.insert(key.end(), {shadow.origin.x(), shadow.origin.y(), bounds.x(), bounds.y(), bounds.width(),
                               bounds.height(), double(spec.path.elementCount()), double(spec.colour.rgba()),
                               spec.radius, spec.offset.x(), spec.offset.y()});
        // Shapes of the same bounds and point count differ in their points.
        for (int i = 0; i < spec.path.elementCount(); ++i) {
            const QPainterPath::Element e = spec.path.elementAt(i);
            key.push_back(e.x + 3.0 * e.y);
        }
    }
    return key;
}

void ShadowCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    std::vector<PlacedShadow> shadows = placedShadows();
    std::vector<double> key = keyOf(shadows);
    if (key != layerKey_) {
        layer_.invalidate();
        layerKey_ = std::move(key);
    }
    layer_.draw(painter, *this, [&](QPainter& layer) {
        paintCanvas(layer);
        for (const PlacedShadow& shadow : shadows) {
            const ShadowSpec& spec = shadow.spec;
            // Paths are in the caster's coordinates: point (4, 4) of a child at (100, 50) lands at
            // (104, 54).
            DesignPainting::drawShadow(layer, spec.path.translated(shadow.origin), spec.colour, spec.radius,
                                       spec.offset);
        }
    });
}

}  // namespace kivo
