/*
 * Maps a key code to a preview action, and that action to a step in the clip list, without keeping
 * state.
 */
#include "Modes/Join/PreviewKeyRouting.h"

#include <Qt>

namespace kivo {

std::optional<PreviewKeyAction> previewKeyAction(int key) {
    switch (key) {
    case Qt::Key_Up: return PreviewKeyAction::moveUp;
    case Qt::Key_Down: return PreviewKeyAction::moveDown;
    case Qt::Key_Space: return PreviewKeyAction::preview;
    default: return std::nullopt;
    }
}

int selectionOffset(PreviewKeyAction action) {
    switch (action) {
    case PreviewKeyAction::moveUp: return -1;
    case PreviewKeyAction::moveDown: return 1;
    case PreviewKeyAction::preview: return 0;
    }
    // Reached only by a value outside the enumerators; it moves nothing.
    return 0;
}

}  // namespace kivo
