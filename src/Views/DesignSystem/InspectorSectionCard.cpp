/*
 * Builds a titled card as one column: a header with the title and an optional subtitle, then an
 * empty body layout that callers fill through bodyLayout(). The metrics are chosen once in the
 * constructor and serve both the layout and the painted background.
 */
#include "Views/DesignSystem/InspectorSectionCard.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QLabel>
#include <QPainter>

namespace kivo {

InspectorSectionCardMetrics InspectorSectionCardMetrics::forCompact(bool compact) {
    // Values follow the field order: title size, subtitle size, spacing, body spacing, padding,
    // corner radius.
    if (compact) return {11, 10, 10, 8, 12, 18};
    return {12, 11, 12, 10, 14, 20};
}

InspectorSectionCard::InspectorSectionCard(const QString& title, std::optional<QString> subtitle, bool isCompact,
                                           QWidget* parent)
    : QWidget(parent), metrics_(InspectorSectionCardMetrics::forCompact(isCompact)) {
    auto* column = new QVBoxLayout(this);
    const int pad = int(metrics_.padding);
    column->setContentsMargins(pad, pad, pad, pad);
    column->setSpacing(int(metrics_.spacing));
    auto* header = new QVBoxLayout;
    header->setSpacing(3);
    const QString secondary = QStringLiteral("color: %1").arg(VedeTheme::textSecondary().name());
    // Made without a parent; adding the header to the column, which is the card's own layout,
    // hands the labels to the card.
    auto* titleLabel = new QLabel(title);
    titleLabel->setFont(DesignPainting::font(metrics_.titleSize, QFont::Bold, 0.5));
    titleLabel->setStyleSheet(secondary);
    header->addWidget(titleLabel);
    // Only a missing subtitle leaves the label out; an empty string still adds one.
    if (subtitle) {
        auto* subtitleLabel = new QLabel(*subtitle);
        subtitleLabel->setFont(DesignPainting::font(metrics_.subtitleSize, QFont::Medium));
        subtitleLabel->setStyleSheet(secondary);
        subtitleLabel->setWordWrap(true);
        header->addWidget(subtitleLabel);
    }
    column->addLayout(header);
    body_ = new QVBoxLayout;
    body_->setSpacing(int(metrics_.bodySpacing));
    column->addLayout(body_);
}

void InspectorSectionCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The drawing is handed over as a callback that reads nothing changeable but the card's
    // rectangle, as background_ expects.
    background_.draw(painter, *this, [this](QPainter& layer) {
        DesignPainting::fillRounded(layer, QRectF(rect()), metrics_.cornerRadius, VedeTheme::surfaceSecondary(),
                                    whiteAt(0.12));
    });
}

}  // namespace kivo
