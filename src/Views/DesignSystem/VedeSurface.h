#pragma once

// The standard rounded card: content inset by `padding`, a fill of the surface level, a 1-point
// outline inside the edge, and a black shadow (0.34, radius 22, 12 down) painted by the canvas.

#include "Views/DesignSystem/ShadowCanvas.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QVBoxLayout>
#include <QWidget>

namespace kivo {

struct VedeSurfaceStyle {
    VedeSurfaceLevel level = VedeSurfaceLevel::primary;
    double cornerRadius = 22;
    double padding = 16;
    QColor borderColor = VedeTheme::border();

    static constexpr double shadowOpacity = 0.34;
    static constexpr double shadowRadius = 22;
    static constexpr double shadowOffsetY = 12;
};

class VedeSurface : public ShadowCanvas, public ShadowCasting {
    Q_OBJECT
public:
    explicit VedeSurface(VedeSurfaceStyle style = {}, QWidget* parent = nullptr);

    const VedeSurfaceStyle& style() const { return style_; }
    void setBorderColor(const QColor& colour);
    // The content goes into this layout (margins = padding).
    QVBoxLayout* contentLayout() const { return layout_; }

    std::vector<ShadowSpec> shadows() const override;

protected:
    void paintCanvas(QPainter& painter) override;

private:
    VedeSurfaceStyle style_;
    QVBoxLayout* layout_;
};

}  // namespace kivo
