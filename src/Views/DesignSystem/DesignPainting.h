#pragma once

// Drawing helpers shared by the painted components: rounded shapes with 1-point outlines drawn
// inside their edge, capsules, blurred shadows and glows, and the text fonts by pixel size.

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <functional>

class QWidget;

namespace kivo::DesignPainting {

QPainterPath roundedRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);

// Fills the rounded rectangle, then strokes a 1-point outline inside its edge.
void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QBrush& fill, const QColor& outline);
void fillCapsule(QPainter& painter, const QRectF& rect, const QBrush& fill, const QColor& outline);
void fillCircle(QPainter& painter, const QRectF& rect, const QBrush& fill, const QColor& outline);

// A soft shadow of `path` (blur radius in points), offset and in `colour`; drawn behind
// whatever is painted afterwards. A transparent colour draws nothing. Each shadow is blurred once
// and kept at the painter's pixel size, so drawing it again only copies it.
void drawShadow(QPainter& painter, const QPainterPath& path, const QColor& colour, double radius,
                QPointF offset = {});

// The shapes of a widget that change seldom, kept as a pixmap of the widget's size: drawn once
// through `paint` until invalidate() (or a new size or pixel ratio), then only copied. Copying is
// cheap on the GUI thread, where the raster engine hands every large antialiased fill to Qt's
// painting threads and waits for them (tens of milliseconds each on a busy machine), so a widget
// that repaints on every animation frame keeps its fills here. Text stays out: the screen's own
// text antialiasing applies only to text drawn on the widget itself.
class PaintLayer {
public:
    void invalidate() { valid_ = false; }
    bool isValid() const { return valid_; }
    // Draws the layer at the widget's top left corner (the painter paints on `widget`).
    void draw(QPainter& painter, const QWidget& widget, const std::function<void(QPainter&)>& paint);

private:
    QPixmap pixmap_;
    bool valid_ = false;
};

// The system font at a pixel size and weight; `rounded` stands for the rounded design, which
// this desktop lacks, so it only tightens nothing and keeps the family.
QFont font(double pixelSize, QFont::Weight weight, double letterSpacing = 0);

// Width of `text` in `font`.
double textWidth(const QFont& font, const QString& text);

// Draws `text` elided on the right to fit `rect`.
void drawElidedText(QPainter& painter, const QRectF& rect, const QString& text, Qt::Alignment alignment);

}  // namespace kivo::DesignPainting
