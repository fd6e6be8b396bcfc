#include "Views/DesignSystem/WrappedTextLines.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace kivo {

void boundFailureLabel(QLabel* label, int maximumLines) {
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    label->setMaximumHeight(std::max(maximumLines, 1) * QFontMetrics(label->font()).lineSpacing());
}

void showFailure(QLabel* label, const std::optional<QString>& message) {
    label->setText(message.value_or(QString()));
    label->setToolTip(message.value_or(QString()));
    label->setVisible(message.has_value());
}

WrappedTextLines::WrappedTextLines(const QFont& font, const QColor& colour, int maximumLines, QWidget* parent)
    : QWidget(parent), colour_(colour), maximumLines_(std::max(maximumLines, 1)) {
    setFont(font);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappedTextLines::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setToolTip(text);
    updateGeometry();
    update();
}

int WrappedTextLines::heightForWidth(int width) const {
    return int(std::max<qsizetype>(1, lines(width).size())) * QFontMetrics(font()).lineSpacing();
}

QSize WrappedTextLines::sizeHint() const { return {0, QFontMetrics(font()).lineSpacing()}; }

QSize WrappedTextLines::minimumSizeHint() const { return sizeHint(); }

QStringList WrappedTextLines::lines(int width) const {
    QStringList shown;
    if (text_.isEmpty() || width <= 0) return shown;
    const QFontMetrics metrics(font());
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (shown.size() == maximumLines_ - 1) {
            // The last line takes the rest, shortened with "…" when it is too long.
            shown << metrics.elidedText(text_.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            break;
        }
        shown << text_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return shown;
}

void WrappedTextLines::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(colour_);
    const QStringList shown = lines(width());
    const int lineHeight = QFontMetrics(font()).lineSpacing();
    const int top = (height() - int(shown.size()) * lineHeight) / 2;
    for (int i = 0; i < shown.size(); ++i) {
        painter.drawText(QRect(0, top + i * lineHeight, width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter, shown[i]);
    }
}

}  // namespace kivo
