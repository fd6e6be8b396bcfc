/*
 * Works out the shell's layout from plain values: the inspector's placement from a width, the
 * dock's order and tile scales, and the mode and stage slot from a stored text. The dock functions
 * all rest on the table in entries(), so moving a row there also changes positions and which tiles
 * are neighbours.
 */
#include "Views/Shell/ShellLayout.h"

#include <algorithm>
#include <cstdlib>

namespace kivo {

ShellLayout ShellLayout::decide(double shellWidth, bool inspectorVisible) {
    ShellLayout layout;
    layout.isInline = inspectorVisible && shellWidth >= inspectorBreakpoint;
    layout.isCompact = shellWidth < compactInspectorBreakpoint;
    // An inline inspector is 292 wide from 1180 up to just below 1460, and inspectorWidth (312)
    // from 1460 on.
    layout.inlineWidth = layout.isCompact ? 292 : inspectorWidth;
    layout.isOverlay = inspectorVisible && !layout.isInline;
    // The shell width less 112, kept within 260 to 320: a width of 400 gives 288, and 432 or more
    // gives 320.
    layout.overlayWidth = std::min(std::max(shellWidth - 112, 260.0), 320.0);
    return layout;
}

namespace ModeDock {

const std::vector<Entry>& entries() {
    // The optimize item reads "Optimize", not the mode's title.
    static const std::vector<Entry> table{
        {AppMode::join, "Join", nullptr, false},
        {AppMode::cut, "Cut", nullptr, false},
        {AppMode::optimize, "Optimize", "Smart", false},
        {AppMode::encode, "Encode", nullptr, false},
        {AppMode::watermarkFull, "Full Watermark", nullptr, true},
        {AppMode::watermarkHidden, "Hidden Watermark", nullptr, false},
        {AppMode::introOutro, "Intro/Outro", nullptr, false},
        {AppMode::thumb, "Thumb", nullptr, false},
    };
    return table;
}

const std::vector<AppMode>& dockOrder() {
    static const std::vector<AppMode> order = [] {
        std::vector<AppMode> modes;
        for (const Entry& entry : entries()) modes.push_back(entry.mode);
        return modes;
    }();
    return order;
}

std::optional<int> dockPosition(AppMode mode) {
    const auto& order = dockOrder();
    const auto it = std::find(order.begin(), order.end(), mode);
    if (it == order.end()) return std::nullopt;
    return int(it - order.begin());
}

double magnification(AppMode mode, bool isSelected, std::optional<AppMode> hovered) {
    const auto h = hovered ? dockPosition(*hovered) : std::nullopt;
    const auto p = dockPosition(mode);
    if (!h || !p) return isSelected ? 1.08 : 1.0;
    const int distance = std::abs(*h - *p);
    if (distance == 0) return 1.12;
    // Hovering cut gives join and optimize 1.04, even when one of them is selected; selection
    // counts again from two tiles away.
    if (distance == 1) return 1.04;
    return isSelected ? 1.06 : 1.0;
}

}  // namespace ModeDock

AppMode selectedMode(const QString& selectedModeRaw) {
    return appModeFromRawValue(selectedModeRaw).value_or(AppMode::join);
}

int stageSlot(const QString& selectedModeRaw) {
    const AppMode mode = selectedMode(selectedModeRaw);
    // Slots are the enum's own values, so reordering AppMode moves them.
    return mode == AppMode::faceFind ? static_cast<int>(AppMode::thumb) : static_cast<int>(mode);
}

}  // namespace kivo
