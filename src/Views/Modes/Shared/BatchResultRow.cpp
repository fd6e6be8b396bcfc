/*
 * Builds and paints the card of one finished file. The row lays out its children once, in its
 * constructor, from content it then owns and does not change, so a changed result needs a new row.
 * Its text lines measure and paint with the same stored font, and accept any width down to zero,
 * so a narrow row shortens the text instead of growing.
 */
#include "Views/Modes/Shared/BatchResultRow.h"

#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QToolTip>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace kivo {

ElidedTextLine::ElidedTextLine(const QFont& font, const QColor& colour, QWidget* parent)
    : QWidget(parent), font_(font), colour_(colour) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedTextLine::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // The size hint follows the text, so without this the layout would keep the width of the old
    // one.
    updateGeometry();
    update();
}

// Rounds up: a text 57.3 wide asks for 58, so at its own hint it is not counted as elided.
QSize ElidedTextLine::sizeHint() const {
    const QFontMetricsF metrics(font_);
    return QSize(int(std::ceil(metrics.horizontalAdvance(text_))), int(std::ceil(metrics.height())));
}

QSize ElidedTextLine::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

bool ElidedTextLine::isElided() const {
    return QFontMetricsF(font_).horizontalAdvance(text_) > width();
}

bool ElidedTextLine::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        if (isElided()) {
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text_, this);
        } else {
            QToolTip::hideText();
        }
        // Handled either way, so that a parent's tooltip does not appear over text that is fully
        // visible.
        return true;
    }
    return QWidget::event(event);
}

void ElidedTextLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font_);
    painter.setPen(colour_);
    DesignPainting::drawElidedText(painter, QRectF(rect()), text_, Qt::AlignLeft | Qt::AlignVCenter);
}

BatchResultRow::BatchResultRow(BatchResultRowContent content, QWidget* parent)
    : QWidget(parent), content_(std::move(content)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    auto* top = new QHBoxLayout;
    auto* name = new ElidedTextLine(DesignPainting::font(12, QFont::DemiBold), VedeTheme::textPrimary());
    name->setText(content_.name);
    // Stretch 1 gives the spare width to the name; the chip takes none of it.
    top->addWidget(name, 1);
    top->addWidget(new TinyChipView(QString(), content_.savedText));
    column->addLayout(top);

    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    for (const auto& [title, value] : content_.chips) chips->addWidget(new TinyChipView(title, value));
    chips->addStretch();
    column->addLayout(chips);

    codec_ = new ElidedTextLine(DesignPainting::font(11, QFont::Medium),
                                content_.isFailure ? VedeTheme::danger() : VedeTheme::textSecondary());
    codec_->setText(content_.codecLine);
    column->addWidget(codec_);
}

QColor BatchResultRow::codecLineColour() const { return codec_->colour(); }

// Titles are dropped: "42% saved" with {"Orig", "12.3 MB"} gives "42% saved", "12.3 MB".
QStringList BatchResultRow::chipValues() const {
    QStringList values{content_.savedText};
    for (const auto& chip : content_.chips) values << chip.second;
    return values;
}

void BatchResultRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DesignPainting::fillRounded(painter, QRectF(rect()), 18, VedeTheme::surfaceRaised(), Qt::transparent);
}

}  // namespace kivo
