#include "Views/DesignSystem/ShadowCanvas.h"

#include "Views/DesignSystem/DesignPainting.h"

#include <QEvent>
#include <QPainter>

namespace kivo {

namespace {

class ShadowWatcher : public QObject {
public:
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

void ShadowCasting::watch(QWidget* widget) { widget->installEventFilter(&watcher()); }

void ShadowCasting::shadowsChanged(QWidget* widget) {
    if (auto* canvas = ShadowCanvas::canvasOf(widget)) canvas->update();
}

ShadowCanvas::ShadowCanvas(QWidget* parent) : QWidget(parent) {}

ShadowCanvas* ShadowCanvas::canvasOf(const QWidget* widget) {
    for (QWidget* p = widget ? widget->parentWidget() : nullptr; p; p = p->parentWidget()) {
        if (auto* canvas = qobject_cast<ShadowCanvas*>(p)) return canvas;
    }
    return nullptr;
}

void ShadowCanvas::paintCanvas(QPainter&) {}

void ShadowCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintCanvas(painter);
    paintShadows(painter);
}

void ShadowCanvas::paintShadows(QPainter& painter) {
    const auto children = findChildren<QWidget*>();
    for (QWidget* child : children) {
        auto* caster = dynamic_cast<ShadowCasting*>(child);
        if (!caster || canvasOf(child) != this || !child->isVisibleTo(this)) continue;
        const QPointF origin = child->mapTo(this, QPoint(0, 0));
        for (const ShadowSpec& spec : caster->shadows()) {
            DesignPainting::drawShadow(painter, spec.path.translated(origin), spec.colour, spec.radius, spec.offset);
        }
    }
}

}  // namespace kivo
