#pragma once

// Drawing helpers shared by the painted components: rounded shapes with 1-point outlines drawn
// inside their edge, capsules, blurred shadows and glows, and the text fonts by pixel size.

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>

namespace kivo::DesignPainting {

QPainterPath roundedRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);

// Fills the rounded rectangle, then strokes a 1-point outline inside its edge.
void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QBrush& fill, const QColor& outline);
void fillCapsule(QPainter& painter, const QRectF& rect, const QBrush& fill, const QColor& outline);
void fillCircle(QPainter& painter, const QRectF& rect, const QBrush& fill, const QColor& outline);

// A soft shadow of `path` (blur radius in points), offset and in `colour`; drawn behind
// whatever is painted afterwards. A transparent colour draws nothing.
void drawShadow(QPainter& painter, const QPainterPath& path, const QColor& colour, double radius,
                QPointF offset = {});

// The system font at a pixel size and weight; `rounded` stands for the rounded design, which
// this desktop lacks, so it only tightens nothing and keeps the family.
QFont font(double pixelSize, QFont::Weight weight, double letterSpacing = 0);

// Width of `text` in `font`.
double textWidth(const QFont& font, const QString& text);

// Draws `text` elided on the right to fit `rect`.
void drawElidedText(QPainter& painter, const QRectF& rect, const QString& text, Qt::Alignment alignment);

}  // namespace kivo::DesignPainting
