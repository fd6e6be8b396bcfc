#pragma once

// Files dropped on the window are taken as a copy, never as a move: a file manager that hears
// "moved" may delete the user's originals. Every drop target of the views accepts through here.

class QDropEvent;

namespace kivo::FileDropAction {

// Accepts the drag (enter, move) or the drop as a copy when the source allows copying, whatever
// action it proposed; refuses it when the source allows no copy. Returns whether it accepted.
bool acceptAsCopy(QDropEvent* event);

}  // namespace kivo::FileDropAction
