#pragma once

// The reorder rule of the Join clip list: while a clip is dragged, entering another clip's row
// moves the dragged clip into that row's place at once (after it when dragging down, before it
// when dragging up); dropping commits the order. Pure and widget-free: the rows call it with
// the list as it stands and write the result back to the library.

#include <QUuid>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace kivo {

// One live move: the dragged clip leaves `from` and ends at `to` (indices of the same list).
struct ReorderMove {
    std::size_t from = 0;
    std::size_t to = 0;
    bool operator==(const ReorderMove&) const = default;
};

// The move for a drag of `dragged` entering the row of `target`, or none when nothing moves: no
// drag under way, the dragged clip's own row, or either clip missing from `order`.
std::optional<ReorderMove> liveReorderMove(const std::vector<QUuid>& order, const std::optional<QUuid>& dragged,
                                           const QUuid& target);

// Moves the element at `move.from` to `move.to`, the others keeping their order.
template <class T>
void applyReorderMove(std::vector<T>& items, const ReorderMove& move) {
    if (move.from >= items.size() || move.to >= items.size() || move.from == move.to) return;
    const auto first = items.begin();
    if (move.from < move.to) {
        std::rotate(first + std::ptrdiff_t(move.from), first + std::ptrdiff_t(move.from) + 1,
                    first + std::ptrdiff_t(move.to) + 1);
    } else {
        std::rotate(first + std::ptrdiff_t(move.to), first + std::ptrdiff_t(move.from),
                    first + std::ptrdiff_t(move.from) + 1);
    }
}

// The drop target of one clip row. `draggedItem` is the library's dragged clip when the row was
// bound; `onHover` runs after a move onto this row, `onDropPerformed` when a drag is dropped on
// it (whatever the drag carries).
struct VideoReorderDropDelegate {
    QUuid item;
    std::optional<QUuid> draggedItem;
    std::function<void()> onHover;
    std::function<void()> onDropPerformed;

    // The live move over `items` (any type with an `id`): moves and calls onHover, or changes
    // nothing and calls nothing. True when the list changed.
    template <class T>
    bool dropEntered(std::vector<T>& items) const {
        std::vector<QUuid> order;
        order.reserve(items.size());
        for (const T& entry : items) order.push_back(entry.id);
        const std::optional<ReorderMove> move = liveReorderMove(order, draggedItem, item);
        if (!move) return false;
        applyReorderMove(items, *move);
        if (onHover) onHover();
        return true;
    }

    // Accepts the drop: the order was already changed while hovering.
    bool performDrop() const {
        if (onDropPerformed) onDropPerformed();
        return true;
    }
};

}  // namespace kivo
