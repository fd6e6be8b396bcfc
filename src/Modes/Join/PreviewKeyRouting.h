#pragma once

// Which keys the Join workspace's keyboard preview takes: the up and down arrows move the
// preview selection, the space bar previews the selected clip. Every other key is not ours and
// goes on to the widgets behind (modifiers do not change the answer).

#include <optional>

namespace kivo {

enum class PreviewKeyAction { moveUp, moveDown, preview };

// `key` is a Qt::Key value.
std::optional<PreviewKeyAction> previewKeyAction(int key);

// The selection offset of a move: -1 for up, +1 for down, 0 for preview.
int selectionOffset(PreviewKeyAction action);

}  // namespace kivo
