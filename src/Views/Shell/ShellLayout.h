#pragma once

// Where the inspector goes for a shell width, and how the dock magnifies its tiles.

#include "Models/AppMode.h"

#include <QString>

#include <optional>
#include <vector>

namespace kivo {

struct ShellLayout {
    static constexpr double sidebarCollapsedWidth = 82;
    static constexpr double inspectorWidth = 312;
    static constexpr double minimumContentWidth = 540;
    static constexpr double inspectorBreakpoint = 1180;
    static constexpr double compactInspectorBreakpoint = 1460;

    bool isInline = false;
    bool isCompact = false;
    double inlineWidth = 0;
    bool isOverlay = false;
    double overlayWidth = 0;

    bool operator==(const ShellLayout&) const = default;

    static ShellLayout decide(double shellWidth, bool inspectorVisible);
};

namespace ModeDock {

// One mode of the dock and of the Workflow menu, which list the modes in the same order.
struct Entry {
    AppMode mode;
    const char* menuTitle;    // the menu item; its key is Ctrl and the entry's position + 1
    const char* badge;        // the tile's badge, or null
    bool opensGroup;          // a divider stands above the tile (the branding modes start here)
};

// join, cut, optimize, encode | watermarkFull, watermarkHidden, introOutro, thumb; faceFind has
// neither a tile nor a menu item.
const std::vector<Entry>& entries();
// The modes of entries(), in order.
const std::vector<AppMode>& dockOrder();
// Position in the dock, none for faceFind.
std::optional<int> dockPosition(AppMode mode);
double magnification(AppMode mode, bool isSelected, std::optional<AppMode> hovered);
}  // namespace ModeDock

// The mode a stored text names, Join when it names none.
AppMode selectedMode(const QString& selectedModeRaw);

// The stage's slot for a stored text: thumb and faceFind share one; unknown texts use Join's.
int stageSlot(const QString& selectedModeRaw);

}  // namespace kivo
