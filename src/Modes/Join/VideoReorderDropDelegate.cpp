#include "Modes/Join/VideoReorderDropDelegate.h"

namespace kivo {

std::optional<ReorderMove> liveReorderMove(const std::vector<QUuid>& order, const std::optional<QUuid>& dragged,
                                           const QUuid& target) {
    if (!dragged || *dragged == target) return std::nullopt;
    const auto from = std::find(order.begin(), order.end(), *dragged);
    const auto to = std::find(order.begin(), order.end(), target);
    if (from == order.end() || to == order.end()) return std::nullopt;
    // Taking the dragged clip out and putting it at the hovered clip's index puts it after that
    // clip when it came from above, before it when it came from below.
    return ReorderMove{std::size_t(from - order.begin()), std::size_t(to - order.begin())};
}

}  // namespace kivo
