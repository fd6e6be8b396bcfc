#pragma once

// The full-window background: flat background colour, a glow in the mode's accent, a cyan glow
// from the top trailing corner and a shade toward the bottom. A mode change eases the accent
// over 0.55 s (at once under reduced motion). It is also the canvas that paints the shadows of
// the surfaces laid over it.

#include "Models/AppMode.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/ShadowCanvas.h"

namespace kivo {

class VedeBackground : public ShadowCanvas {
    Q_OBJECT
public:
    explicit VedeBackground(AppMode mode = AppMode::join, QWidget* parent = nullptr);

    AppMode mode() const { return mode_; }
    void setMode(AppMode mode);
    // The accent the glow shows now (between two modes while it eases).
    QColor currentAccent() const;

    // Paints the background layers into `rect` (also used by the gallery and the settings sheet).
    static void paintLayers(QPainter& painter, const QRectF& rect, const QColor& accent);

protected:
    void paintCanvas(QPainter& painter) override;

private:
    AppMode mode_;
    QColor from_;
    QColor to_;
    AnimatedValue* blend_;
};

}  // namespace kivo
