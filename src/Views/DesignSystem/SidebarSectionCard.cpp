/*
 * Stacks a left-aligned title label over an empty inner column that callers fill through
 * contentLayout().
 */
#include "Views/DesignSystem/SidebarSectionCard.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QLabel>

namespace kivo {

SidebarSectionCard::SidebarSectionCard(const QString& title, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    title_ = new QLabel(shownTitle(title), this);
    title_->setFont(DesignPainting::font(10, QFont::Bold, 0.6));
    title_->setStyleSheet(QStringLiteral("color: %1").arg(VedeTheme::textSecondary().name()));
    column->addWidget(title_, 0, Qt::AlignLeft);
    // Created without a parent; addLayout() below makes it a child of the outer column, which then
    // owns it and places the widgets added to it under this card.
    content_ = new QVBoxLayout;
    content_->setSpacing(6);
    content_->setAlignment(Qt::AlignHCenter);
    column->addLayout(content_);
}

}  // namespace kivo
