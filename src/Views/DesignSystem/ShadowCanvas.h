#pragma once

// Shadows and glows that spill past a widget are painted by the widget's nearest ShadowCanvas
// ancestor, under every child, so no widget needs margins for them and no QGraphicsEffect is
// used. A widget that casts shadows implements ShadowCasting and calls watch() once.

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QWidget>

#include <vector>

namespace kivo {

struct ShadowSpec {
    QPainterPath path;  // in the casting widget's coordinates
    QColor colour;
    double radius = 0;
    QPointF offset;
};

class ShadowCasting {
public:
    virtual ~ShadowCasting() = default;
    virtual std::vector<ShadowSpec> shadows() const = 0;

    // Repaints the canvas whenever `widget` moves, resizes, shows or hides.
    static void watch(QWidget* widget);
    // Asks the widget's canvas to repaint (after a change of the shadows themselves).
    static void shadowsChanged(QWidget* widget);
};

class ShadowCanvas : public QWidget {
    Q_OBJECT
public:
    explicit ShadowCanvas(QWidget* parent = nullptr);

    // The nearest canvas above `widget`, or null.
    static ShadowCanvas* canvasOf(const QWidget* widget);

protected:
    // Paints the canvas's own background; the default paints nothing.
    virtual void paintCanvas(QPainter& painter);
    void paintEvent(QPaintEvent* event) override;
    // Paints the shadows of the casting descendants whose canvas is this one.
    void paintShadows(QPainter& painter);
};

}  // namespace kivo
