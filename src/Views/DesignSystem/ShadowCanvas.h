#pragma once

// Shadows and glows that spill past a widget are painted by the widget's nearest ShadowCanvas
// ancestor, under every child, so no widget needs margins for them and no QGraphicsEffect is
// used. A widget that casts shadows implements ShadowCasting and calls watch() once.
//
// The canvas (its background and the shadows) is drawn once into a picture and only copied while
// it stays the same, so a child that repaints on every animation frame costs its canvas a copy.
// The picture is drawn anew when the canvas's size, the shadows or their places change, and when
// a subclass calls canvasChanged().

#include "Views/DesignSystem/DesignPainting.h"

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
    // Repaints after a change of what paintCanvas() draws.
    void canvasChanged();
    void paintEvent(QPaintEvent* event) override;

private:
    // One shadow in this canvas's coordinates.
    struct PlacedShadow {
        QPointF origin;
        ShadowSpec spec;
    };
    // The shadows of the casting descendants whose canvas is this one.
    std::vector<PlacedShadow> placedShadows() const;
    // What the picture shows besides the background: every shadow's place, shape and look.
    static std::vector<double> keyOf(const std::vector<PlacedShadow>& shadows);

    DesignPainting::PaintLayer layer_;
    std::vector<double> layerKey_;
};

}  // namespace kivo
