#pragma once

// The small building blocks the shell and the mode views compose: the capsule chip, the
// selection pill, the circular icon button, the soft primary button, the slider card and the
// workspace scaffold that frames every mode screen.

#include "Models/AppMode.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/ShadowCanvas.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

class QSlider;
class QLabel;

namespace kivo {

// A label and value on a capsule. An empty title is left out with no gap; a title is shown in
// capitals.
namespace TinyChip {
QString shownTitle(const QString& title);
QSizeF size(const QString& title, const QString& value);
void paint(QPainter& painter, QPointF topLeft, const QString& title, const QString& value, const QColor& valueColour);
}  // namespace TinyChip

class TinyChipView : public QWidget {
    Q_OBJECT
public:
    TinyChipView(QString title, QString value, QWidget* parent = nullptr);
    QString title() const { return title_; }
    QString value() const { return value_; }
    // Shows another title and value; the chip's size follows them.
    void setText(const QString& title, const QString& value);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    QString value_;
};

// A full-width label with an optional symbol; selected pills are filled and at full scale,
// the others drawn at 0.985 with a faint outline. The caller handles the press (clicked()).
class SelectionPill : public QAbstractButton {
    Q_OBJECT
public:
    SelectionPill(QString title, QString icon, bool isSelected, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    // 1 when selected, 0.985 otherwise.
    static double scale(bool selected);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString icon_;
    bool selected_;
};

// A 36-point round button with a symbol; casts a black shadow (0.28, radius 10, 5 down).
class IconGlassButton : public QAbstractButton, public ShadowCasting {
    Q_OBJECT
public:
    explicit IconGlassButton(QString systemImage, QWidget* parent = nullptr);
    void setSystemImage(const QString& name);
    QString systemImage() const { return symbol_; }
    QSize sizeHint() const override { return {36, 36}; }
    std::vector<ShadowSpec> shadows() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
};

// The blue filled button; pressed, it dims to 0.78, its shadow weakens to 0.12 and it shrinks
// to 0.985, eased over 0.18 s.
class SoftPrimaryButton : public QPushButton, public ShadowCasting {
    Q_OBJECT
public:
    explicit SoftPrimaryButton(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    std::vector<ShadowSpec> shadows() const override;
    // 0 = released, 1 = pressed (eased).
    double pressAmount() const { return press_->value(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AnimatedValue* press_;
};

// A titled slider on a rounded card.
class VedeSliderCard : public QWidget {
    Q_OBJECT
public:
    VedeSliderCard(QString title, double minimum, double maximum, QWidget* parent = nullptr);
    void setValueText(const QString& text);
    double value() const;
    void setValue(double value);
    QSlider* slider() const { return slider_; }

signals:
    void valueChanged(double value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double minimum_;
    double maximum_;
    QLabel* valueLabel_;
    QSlider* slider_;
};

// The frame of every mode screen: a scroll area without indicators holding the stage above the
// detail, inset 4 at the sides, `topPadding` on top and 12 below, tinted with the mode's accent.
class ModuleWorkspaceScaffold : public QScrollArea {
    Q_OBJECT
public:
    ModuleWorkspaceScaffold(AppMode mode, QWidget* stage, QWidget* detail, double topPadding = 12, double spacing = 18,
                            QWidget* parent = nullptr);
    AppMode mode() const { return mode_; }

private:
    AppMode mode_;
};

}  // namespace kivo
