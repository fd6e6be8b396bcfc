#pragma once

// One tile of the shell's mode dock: a 44-point disc with the mode's symbol in a 64 x 56 hit
// frame. Selected tiles glow in the mode's accent and pulse once when they become selected;
// hovered tiles brighten; the dock scales each tile by its magnification.

#include "Models/AppMode.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/ShadowCanvas.h"

#include <QAbstractButton>

#include <functional>
#include <optional>

namespace kivo {

// What a tile looks like for one combination of its inputs; pure, so the table can be tested.
struct SidebarTileLook {
    bool glow = false;
    double glowDiameter = 0;
    double glowOpacity = 0;
    double glowBlur = 0;
    double outlineOpacity = 0;
    bool whiteSymbol = false;
    double symbolShadowOpacity = 0;
    double scale = 1;  // magnification x pulse swell
    double shadowRadius = 0;
    double shadowOpacity = 0;  // of the accent
    int zIndex = 0;

    static SidebarTileLook derive(bool selected, bool hovered, bool forceHovered, bool pulsing, double magnification);
};

class SidebarModuleButton : public QAbstractButton, public ShadowCasting {
    Q_OBJECT
public:
    static constexpr int frameWidth = 64;
    static constexpr int frameHeight = 56;
    static constexpr double tileSize = 44;

    SidebarModuleButton(AppMode mode, bool isSelected, QWidget* parent = nullptr);

    AppMode mode() const { return mode_; }
    bool isSelectedTile() const { return selected_; }
    void setSelectedTile(bool selected);
    double magnification() const { return magnification_->target(); }
    void setMagnification(double magnification);
    void setForceHovered(bool force);
    bool isHovered() const { return hovered_; }
    bool isPulsing() const { return pulsing_; }
    // How far the selected and hovered looks have come in (0 to 1); their colours follow.
    double selectionAmount() const { return selection_->value(); }
    double hoverAmount() const { return hover_->value(); }
    double shownMagnification() const { return magnification_->value(); }
    // Kept but not drawn (see the dock).
    void setBadge(std::optional<QString> badge) { badge_ = std::move(badge); }
    void setCompact(bool compact) { compact_ = compact; }

    SidebarTileLook look() const;
    std::vector<ShadowSpec> shadows() const override;
    QSize sizeHint() const override { return {frameWidth, frameHeight}; }

    // Told after the button has updated its own hover look.
    std::function<void(bool)> hoverChanged;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    void setHovered(bool hovered);
    void runSelectPulse(bool selected);
    void changed();
    QRectF tileRect() const;

    AppMode mode_;
    bool selected_;
    bool hovered_ = false;
    bool forceHovered_ = false;
    bool pulsing_ = false;
    bool shownOnce_ = false;
    std::optional<QString> badge_;
    bool compact_ = false;
    AnimatedValue* magnification_;
    AnimatedValue* pulse_;      // 0 steady, 1 at the peak
    AnimatedValue* selection_;  // 0 unselected look, 1 selected look
    AnimatedValue* hover_;      // 0 resting look, 1 hovered look
};

}  // namespace kivo
