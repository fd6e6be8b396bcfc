#pragma once

// The inspector's three tabs and the phase a mode's work is in.

#include <QString>

#include <optional>
#include <vector>

namespace kivo {

enum class InspectorPhase { setup = 0, running = 1, done = 2 };

int rawValue(InspectorPhase phase);
// Only 0, 1 and 2 name a phase.
std::optional<InspectorPhase> inspectorPhaseFromRawValue(int raw);
QString title(InspectorPhase phase);
QString icon(InspectorPhase phase);
// setup, running, done.
const std::vector<InspectorPhase>& allInspectorPhases();

// The state of a mode's batch as the queue cards show it; its words live in SharedStateBadge.
enum class SharedTaskPhase { empty, receiving, queued, running, completed, failed };

}  // namespace kivo
