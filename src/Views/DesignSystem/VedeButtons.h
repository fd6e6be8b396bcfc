#pragma once

// The two accent button styles as buttons: the primary one filled with the accent (dims,
// weakens its shadow and shrinks a little while pressed, eased over 0.14 s) and the quieter
// secondary one on a raised fill that turns to the accent while pressed.

#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/ShadowCanvas.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QPushButton>

namespace kivo {

// What a button shows for a degree of pressing (0 released, 1 pressed).
struct VedeButtonLook {
    QColor fill;
    QColor outline;     // transparent: none
    QColor foreground;
    QColor shadow;      // transparent: none
    double shadowRadius = 0;
    QPointF shadowOffset;
    double scale = 1;
};

class VedePrimaryButton : public QPushButton, public ShadowCasting {
    Q_OBJECT
public:
    static constexpr double cornerRadius = 13;
    static constexpr int minimumHeight = 40;

    explicit VedePrimaryButton(const QString& text, const QColor& accent = VedeTheme::blue(), QWidget* parent = nullptr);
    const QColor& accent() const { return accent_; }
    void setAccent(const QColor& accent);
    static VedeButtonLook lookFor(const QColor& accent, double pressAmount);
    VedeButtonLook look() const { return lookFor(accent_, press_->value()); }
    double pressAmount() const { return press_->value(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    std::vector<ShadowSpec> shadows() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor accent_;
    AnimatedValue* press_;
};

class VedeSecondaryButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr double cornerRadius = 12;
    static constexpr int minimumHeight = 38;

    explicit VedeSecondaryButton(const QString& text, const QColor& accent = VedeTheme::blue(),
                                 QWidget* parent = nullptr);
    const QColor& accent() const { return accent_; }
    void setAccent(const QColor& accent);
    // Pressing switches the look at once: this style has no animation.
    static VedeButtonLook lookFor(const QColor& accent, bool pressed);
    VedeButtonLook look() const { return lookFor(accent_, isDown()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor accent_;
};

}  // namespace kivo
