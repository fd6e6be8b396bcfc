/*
 * Maps the inspector phases to raw numbers, titles and symbol names, and back from a number.
 */
#include "Views/DesignSystem/InspectorPhase.h"

namespace kivo {

int rawValue(InspectorPhase phase) { return static_cast<int>(phase); }

std::optional<InspectorPhase> inspectorPhaseFromRawValue(int raw) {
    // Checked before the cast, which would take other numbers too; the upper bound is the value of
    // `done` and must grow with the enum.
    if (raw < 0 || raw > 2) return std::nullopt;
    return static_cast<InspectorPhase>(raw);
}

QString title(InspectorPhase phase) {
    switch (phase) {
    case InspectorPhase::setup: return QStringLiteral("Setup");
    case InspectorPhase::running: return QStringLiteral("Running");
    case InspectorPhase::done: return QStringLiteral("Done");
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}

QString icon(InspectorPhase phase) {
    switch (phase) {
    case InspectorPhase::setup: return QStringLiteral("slider.horizontal.3");
    case InspectorPhase::running: return QStringLiteral("waveform.path.ecg");
    case InspectorPhase::done: return QStringLiteral("checkmark");
    }
    return {};
}

const std::vector<InspectorPhase>& allInspectorPhases() {
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::vector<InspectorPhase> all{InspectorPhase::setup, InspectorPhase::running, InspectorPhase::done};
    return all;
}

}  // namespace kivo
