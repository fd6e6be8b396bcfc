#pragma once

// The mode dock: eight magnifying tiles (faceFind has none) on a dark rounded card, a thin
// divider between the video and the branding modes.

#include "Views/DesignSystem/ShadowCanvas.h"
#include "Views/DesignSystem/SidebarModuleButton.h"

#include <functional>
#include <map>
#include <optional>

namespace kivo {

class ModeDockView : public ShadowCanvas, public ShadowCasting {
    Q_OBJECT
public:
    explicit ModeDockView(QWidget* parent = nullptr);

    // A tile is selected when the stored text equals its mode's raw value.
    void setSelectedModeRaw(const QString& raw);
    void setHoveredMode(std::optional<AppMode> mode);
    std::optional<AppMode> hoveredMode() const { return hovered_; }
    // From KIVOVIDEO_VISUAL_DOCK_HOVER: the tile drawn hovered regardless of the pointer.
    void setForcedHoverRaw(const QString& raw);
    SidebarModuleButton* button(AppMode mode) const;

    std::vector<ShadowSpec> shadows() const override;
    QSize sizeHint() const override;

    std::function<void(AppMode)> onSelect;

protected:
    void paintCanvas(QPainter& painter) override;

private:
    void refreshMagnification();

    QString selectedRaw_;
    std::optional<AppMode> hovered_;
    std::map<AppMode, SidebarModuleButton*> buttons_;
    QWidget* divider_ = nullptr;
};

}  // namespace kivo
