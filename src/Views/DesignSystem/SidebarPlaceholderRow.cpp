/*
 * Lays out a fixed-height row from both ends: the icon sits at the left, the clock at the right,
 * and the title gets the width between them. The size hints add up the same widths that
 * paintEvent() uses, so they must change together.
 */
#include "Views/DesignSystem/SidebarPlaceholderRow.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QPainter>

#include <cmath>

namespace kivo {

namespace {
constexpr int kRowHeight = 10 + 18 + 10;
QFont titleFont() { return DesignPainting::font(13, QFont::Medium); }
}  // namespace

SidebarPlaceholderRow::SidebarPlaceholderRow(QString title, QString icon, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), icon_(std::move(icon)) {
    setToolTip(title_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Rounded up, since a fraction cut off would be enough to elide the title. A title 70.3 wide gives
// 148.3 and so 149.
QSize SidebarPlaceholderRow::sizeHint() const {
    // 12 | 18 | 12 | title | 12 | clock 12 | 12
    return {int(std::ceil(12 + 18 + 12 + DesignPainting::textWidth(titleFont(), title_) + 12 + 12 + 12)), kRowHeight};
}

// Leaves 40 for the title, 118 in all; a longer title is then elided.
QSize SidebarPlaceholderRow::minimumSizeHint() const { return {12 + 18 + 12 + 40 + 12 + 12 + 12, kRowHeight}; }

void SidebarPlaceholderRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    DesignPainting::fillRounded(painter, r, 16, whiteAt(0.03), whiteAt(0.06));
    const QColor secondary = VedeTheme::textSecondary();
    const QRectF content = r.adjusted(12, 10, -12, -10);
    SymbolCatalog::draw(painter, QRectF(content.left(), content.top(), 18, content.height()), icon_, secondary, 13);
    // Placed before the title because its left edge limits the title's width. In a row 149 wide
    // the clock starts at 125 and the title at 42, which leaves 125 - 12 - 42 = 71.
    const QRectF clock(content.right() - 12, content.top(), 12, content.height());
    SymbolCatalog::draw(painter, clock, QStringLiteral("clock.arrow.circlepath"), secondary, 11);
    painter.setFont(titleFont());
    painter.setPen(secondary);
    const double left = content.left() + 18 + 12;
    DesignPainting::drawElidedText(painter, QRectF(left, content.top(), clock.left() - 12 - left, content.height()),
                                   title_, Qt::AlignLeft | Qt::AlignVCenter);
}

}  // namespace kivo
