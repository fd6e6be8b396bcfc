/*
 * These controls measure their own text to get a size hint and then paint by hand with the same
 * fonts, paddings and gaps, so a number changed in a size calculation has to be changed in the
 * matching paint code too. Setters store the new value and ask for a repaint; the soft button
 * instead animates one press amount that its painting and its shadow both read. The slider card
 * maps a whole-number slider onto a range of doubles, and the scaffold stacks two given widgets in
 * a scrolling column and passes its accent down through the palette.
 */
#include "Views/DesignSystem/Controls.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace TinyChip {

namespace {
// Shared by size() and paint(), so the measured widths are those of the text drawn.
QFont titleFont() { return DesignPainting::font(10, QFont::Bold); }
QFont valueFont() { return DesignPainting::font(12, QFont::DemiBold); }
}  // namespace

QString shownTitle(const QString& title) { return title.toUpper(); }

// Adds 12 of padding on each side and, with a title, a gap of 8. A title 30 wide and a value 20
// wide give 24 + 20 + 30 + 8 = 82. The title is measured in capitals, as it is drawn; the width is
// rounded up so that the value still fits.
QSizeF size(const QString& title, const QString& value) {
    double width = 24 + DesignPainting::textWidth(valueFont(), value);
    if (!title.isEmpty()) width += DesignPainting::textWidth(titleFont(), shownTitle(title)) + 8;
    return {std::ceil(width), 16 + 15};
}

void paint(QPainter& painter, QPointF topLeft, const QString& title, const QString& value, const QColor& valueColour) {
    const QRectF frame(topLeft, size(title, value));
    DesignPainting::fillCapsule(painter, frame, VedeTheme::surfaceRaised(), whiteAt(0.14));
    QRectF content = frame.adjusted(12, 8, -12, -8);
    // The painter belongs to the caller, so the font and pen set below are undone at the end.
    painter.save();
    if (!title.isEmpty()) {
        painter.setFont(titleFont());
        painter.setPen(VedeTheme::textSecondary());
        const QString shown = shownTitle(title);
        const double w = DesignPainting::textWidth(titleFont(), shown);
        // The extra point gives the title slack against clipping. The value's start is worked out
        // from the plain width, so it still agrees with size().
        painter.drawText(QRectF(content.left(), content.top(), w + 1, content.height()), Qt::AlignVCenter, shown);
        content.setLeft(content.left() + w + 8);
    }
    painter.setFont(valueFont());
    painter.setPen(valueColour);
    painter.drawText(content, Qt::AlignLeft | Qt::AlignVCenter, value);
    painter.restore();
}

}  // namespace TinyChip

TinyChipView::TinyChipView(QString title, QString value, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), value_(std::move(value)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TinyChipView::setText(const QString& title, const QString& value) {
    // Setting the same text again costs neither a layout pass nor a repaint.
    if (title == title_ && value == value_) return;
    title_ = title;
    value_ = value;
    // The fixed size policy makes a layout take the size hint as it is, so the layout must be told
    // that the hint changed. The repaint is asked for separately because a new text can have the
    // same size.
    updateGeometry();
    update();
}

QSize TinyChipView::sizeHint() const { return TinyChip::size(title_, value_).toSize(); }

void TinyChipView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TinyChip::paint(painter, {0, 0}, title_, value_, VedeTheme::textPrimary());
}

// ---------------------------------------------------------------------------------------------

SelectionPill::SelectionPill(QString title, QString icon, bool isSelected, QWidget* parent)
    : QAbstractButton(parent), icon_(std::move(icon)), selected_(isSelected) {
    setText(title);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

// Neither emits a signal nor asks for a new layout: the size hint doesn't depend on the selection.
// The flag is separate from the button's checked state, so a click alone leaves it as it was.
void SelectionPill::setSelected(bool selected) {
    selected_ = selected;
    update();
}

double SelectionPill::scale(bool selected) { return selected ? 1.0 : 0.985; }

QSize SelectionPill::sizeHint() const {
    const double w = DesignPainting::textWidth(DesignPainting::font(12, QFont::DemiBold), text()) +
                     (icon_.isEmpty() ? 0 : 20) + 24;
    return {int(std::ceil(w)), 11 * 2 + 16};
}

void SelectionPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF full(rect());
    const double s = scale(selected_);
    // Moving the centre to the origin before scaling makes the pill shrink evenly about its
    // middle; scaling alone would pull it towards the top left corner.
    painter.translate(full.center());
    painter.scale(s, s);
    painter.translate(-full.center());
    DesignPainting::fillRounded(painter, full, 16, selected_ ? QBrush(VedeTheme::surfaceRaised()) : QBrush(Qt::NoBrush),
                                whiteAt(selected_ ? 0.28 : 0.1));
    const QColor fg = selected_ ? VedeTheme::textPrimary() : VedeTheme::textSecondary();
    const QFont font = DesignPainting::font(12, QFont::DemiBold);
    const double textW = DesignPainting::textWidth(font, text());
    const double groupW = textW + (icon_.isEmpty() ? 0 : 12 + 8);
    // Symbol and label are centred as one group. In a pill 200 wide, a label of 60 with a symbol
    // makes a group of 80, so the symbol starts at 60 and the label at 80.
    double x = full.center().x() - groupW / 2;
    if (!icon_.isEmpty()) {
        SymbolCatalog::draw(painter, QRectF(x, 0, 12, full.height()), icon_, fg, 12);
        x += 20;
    }
    painter.setFont(font);
    painter.setPen(fg);
    painter.drawText(QRectF(x, 0, textW + 2, full.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---------------------------------------------------------------------------------------------

IconGlassButton::IconGlassButton(QString systemImage, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(systemImage)) {
    setFixedSize(36, 36);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    ShadowCasting::watch(this);
}

void IconGlassButton::setSystemImage(const QString& name) {
    symbol_ = name;
    update();
}

// The shadow is described here and not painted in paintEvent, since a widget's painting is clipped
// to its own rectangle and this shadow reaches beyond it. The circle is in the button's own
// coordinates.
std::vector<ShadowSpec> IconGlassButton::shadows() const {
    QPainterPath circle;
    circle.addEllipse(QRectF(rect()));
    return {{circle, blackAt(0.28), 10, QPointF(0, 5)}};
}

void IconGlassButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    DesignPainting::fillCircle(painter, r, isDown() ? VedeTheme::surfaceSecondary() : VedeTheme::surfaceRaised(),
                               VedeTheme::borderStrong());
    SymbolCatalog::draw(painter, r, symbol_, withOpacity(KivoV2::ink(), 0.78), 14);
}

// ---------------------------------------------------------------------------------------------

SoftPrimaryButton::SoftPrimaryButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent), press_(new AnimatedValue(0, this)) {
    setFocusPolicy(Qt::TabFocus);
    // Both calls are needed at each step of the animation: the fill and scale are read in
    // paintEvent, the shadow's strength in shadows().
    press_->onChange = [this] {
        update();
        ShadowCasting::shadowsChanged(this);
    };
    // Qt also sends released when the pointer is dragged off a held button, and pressed when it
    // returns, so the look follows the button's down state and not just completed clicks.
    connect(this, &QPushButton::pressed, this, [this] { press_->setTarget(1, Motion::easeOut(0.18)); });
    connect(this, &QPushButton::released, this, [this] { press_->setTarget(0, Motion::easeOut(0.18)); });
    setCursor(Qt::PointingHandCursor);
    ShadowCasting::watch(this);
}

QSize SoftPrimaryButton::sizeHint() const {
    const double w = DesignPainting::textWidth(DesignPainting::font(13, QFont::DemiBold), text()) + 32;
    return {int(std::ceil(w)), 38};
}

// Only the strength follows the press, falling from 0.28 to 0.12; halfway it is 0.28 - 0.08 =
// 0.20. The outline stays that of the unscaled button.
std::vector<ShadowSpec> SoftPrimaryButton::shadows() const {
    const double p = press_->value();
    return {{DesignPainting::roundedRect(QRectF(rect()), 14), withOpacity(VedeTheme::blue(), 0.28 - 0.16 * p), 12,
             QPointF(0, 7)}};
}

void SoftPrimaryButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double p = press_->value();
    const QRectF r(rect());
    // Halfway through a press the scale is 0.9925 and the fill's opacity 0.89.
    const double s = 1.0 - 0.015 * p;
    painter.translate(r.center());
    painter.scale(s, s);
    painter.translate(-r.center());
    DesignPainting::fillRounded(painter, r, 14, withOpacity(VedeTheme::blue(), 1.0 - 0.22 * p),
                                QColor(Qt::transparent));
    painter.setFont(DesignPainting::font(13, QFont::DemiBold));
    painter.setPen(isEnabled() ? QColor(Qt::white) : whiteAt(0.5));
    // The inset of 16 a side is the 32 that sizeHint() adds, so the label is shortened only when
    // the button is made narrower than its hint.
    DesignPainting::drawElidedText(painter, r.adjusted(16, 0, -16, 0), text(), Qt::AlignCenter);
}

// ---------------------------------------------------------------------------------------------

namespace {

// A slider that takes the wheel only while it has the focus: a wheel turned while the pointer
// merely passes over it scrolls what holds it, and never changes the setting by accident.
class FocusWheelSlider : public QSlider {
public:
    // Strong focus takes Tab and clicks but not the wheel. With wheel focus, turning the wheel
    // would itself give the slider focus and defeat the check in wheelEvent.
    FocusWheelSlider() : QSlider(Qt::Horizontal) { setFocusPolicy(Qt::StrongFocus); }

protected:
    void wheelEvent(QWheelEvent* event) override {
        if (!hasFocus()) {
            // An ignored wheel event goes on to the parent widget, which lets an enclosing scroll
            // area move.
            event->ignore();
            return;
        }
        QSlider::wheelEvent(event);
    }
};

}  // namespace

VedeSliderCard::VedeSliderCard(QString title, double minimum, double maximum, QWidget* parent)
    : QWidget(parent), minimum_(minimum), maximum_(maximum) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* row = new QHBoxLayout;
    auto* titleLabel = new QLabel(title);
    titleLabel->setFont(DesignPainting::font(12, QFont::DemiBold));
    valueLabel_ = new QLabel;
    valueLabel_->setFont(DesignPainting::font(12, QFont::DemiBold));
    valueLabel_->setStyleSheet(QStringLiteral("color: %1").arg(VedeTheme::textSecondary().name()));
    row->addWidget(titleLabel);
    row->addStretch();
    row->addWidget(valueLabel_);
    column->addLayout(row);
    slider_ = new FocusWheelSlider;
    // The slider holds whole numbers, so any range is cut into 1000 steps: a range of 0 to 50
    // moves by 0.05.
    slider_->setRange(0, 1000);
    // The desktop's standard blue at 0.9, not the palette blue.
    QPalette palette = slider_->palette();
    palette.setColor(QPalette::Highlight, QColor::fromRgbF(0.0f, 0.48f, 1.0f, 0.9f));
    slider_->setPalette(palette);
    column->addWidget(slider_);
    // The slider's own step number is dropped and the value in the card's range is sent. This also
    // fires for setValue() when it moves the slider to another step.
    connect(slider_, &QSlider::valueChanged, this, [this] { emit valueChanged(value()); });
}

// The card doesn't format its value; whoever uses it has to update this text when the value
// changes.
void VedeSliderCard::setValueText(const QString& text) { valueLabel_->setText(text); }

double VedeSliderCard::value() const { return minimum_ + (maximum_ - minimum_) * slider_->value() / 1000.0; }

// Values outside the range are clamped, and the result is rounded to the nearest step, so value()
// may differ slightly: in a range of 1 to 4, setting 2 gives step 333 and reads back as 1.999. An
// empty or reversed range goes to step 0, which also avoids dividing by zero.
void VedeSliderCard::setValue(double value) {
    const double t = maximum_ > minimum_ ? (std::clamp(value, minimum_, maximum_) - minimum_) / (maximum_ - minimum_) : 0;
    slider_->setValue(int(std::lround(t * 1000)));
}

void VedeSliderCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DesignPainting::fillRounded(painter, QRectF(rect()), 18, VedeTheme::surfaceSecondary(), whiteAt(0.14));
}

// ---------------------------------------------------------------------------------------------

ModuleWorkspaceScaffold::ModuleWorkspaceScaffold(AppMode mode, QWidget* stage, QWidget* detail, double topPadding,
                                                 double spacing, QWidget* parent)
    : QScrollArea(parent), mode_(mode) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Hiding the bars doesn't stop the wheel from scrolling.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content follows the viewport's width instead of keeping its own size.
    setWidgetResizable(true);
    viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    // Fractions of the padding and spacing are cut off, so 12.7 becomes 12.
    column->setContentsMargins(4, int(topPadding), 4, 12);
    column->setSpacing(int(spacing));
    // Adding them to the layout makes both widgets children of the content, which the scroll area
    // owns after setWidget().
    column->addWidget(stage);
    column->addWidget(detail);
    // Takes up spare height, keeping the stage and detail at the top of a tall window.
    column->addStretch();
    setWidget(content);
    // setWidget turns the content's background on; the background below must show through.
    content->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // The mode's accent tints every control inside.
    QPalette palette = this->palette();
    // Children inherit this role unless they set it themselves; the slider in VedeSliderCard does,
    // and so keeps its blue.
    palette.setColor(QPalette::Highlight, KivoV2::accent(mode));
    setPalette(palette);
}

}  // namespace kivo
