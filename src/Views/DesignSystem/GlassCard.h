#pragma once

// Two spare card containers with the standard card's shape (content inset by `padding`, a
// rounded fill with a 1-point white outline inside its edge, a black shadow painted by the
// canvas below): the glass card on the primary surface and the lighter chrome strip card on the
// secondary one. Their outline and shadow follow from two opacity fields, each with a floor.

#include "Views/DesignSystem/ShadowCanvas.h"

#include <QVBoxLayout>

namespace kivo {

struct SpareCardLook {
    QColor fill;
    double outlineOpacity = 0;
    double shadowOpacity = 0;
    double shadowRadius = 0;
    QPointF shadowOffset;
};

class SpareCard : public ShadowCanvas, public ShadowCasting {
    Q_OBJECT
public:
    double cornerRadius() const { return cornerRadius_; }
    double padding() const { return padding_; }
    double strokeOpacity() const { return strokeOpacity_; }
    double shadowOpacity() const { return shadowOpacity_; }
    // The content goes into this layout (margins = padding).
    QVBoxLayout* contentLayout() const { return layout_; }

    virtual SpareCardLook look() const = 0;
    std::vector<ShadowSpec> shadows() const override;

protected:
    SpareCard(double cornerRadius, double padding, double strokeOpacity, double shadowOpacity, QWidget* parent);
    void paintCanvas(QPainter& painter) override;

private:
    double cornerRadius_;
    double padding_;
    double strokeOpacity_;
    double shadowOpacity_;
    QVBoxLayout* layout_;
};

// Primary surface; outline max(stroke x 0.48, 0.055), shadow max(shadow x 2.8, 0.22), radius 24,
// 12 down.
class GlassCard : public SpareCard {
    Q_OBJECT
public:
    explicit GlassCard(double cornerRadius = 30, double padding = 20, double strokeOpacity = 0.18,
                       double shadowOpacity = 0.10, QWidget* parent = nullptr);
    static SpareCardLook lookFor(double strokeOpacity, double shadowOpacity);
    SpareCardLook look() const override { return lookFor(strokeOpacity(), shadowOpacity()); }
};

// Secondary surface; outline max(stroke x 0.55, 0.05), shadow max(shadow x 2.5, 0.16), radius
// 16, 8 down.
class ChromeStripCard : public SpareCard {
    Q_OBJECT
public:
    explicit ChromeStripCard(double cornerRadius = 24, double padding = 16, double strokeOpacity = 0.12,
                             double shadowOpacity = 0.06, QWidget* parent = nullptr);
    static SpareCardLook lookFor(double strokeOpacity, double shadowOpacity);
    SpareCardLook look() const override { return lookFor(strokeOpacity(), shadowOpacity()); }
};

}  // namespace kivo
