#pragma once

// The small capsule label that says where a batch stands ("Ready" ... "Needs attention"),
// painted by the queue cards.

#include "Views/DesignSystem/InspectorPhase.h"

#include <QColor>
#include <QPainter>
#include <QSizeF>

namespace kivo::SharedStateBadge {

QString title(SharedTaskPhase phase);
QString symbol(SharedTaskPhase phase);
// Mint for completed, the owner's accent for every other phase (failed included).
QColor foreground(SharedTaskPhase phase, const QColor& accent);

QSizeF size(SharedTaskPhase phase);
// Paints the badge with its top-left corner at `topLeft`.
void paint(QPainter& painter, QPointF topLeft, SharedTaskPhase phase, const QColor& accent);

}  // namespace kivo::SharedStateBadge
