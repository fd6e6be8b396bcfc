#pragma once

// What the inspector column derives from the selected mode and the module states: the phase the
// mode's work is in, the runtime snapshot its activity card shows, and the tab that follows them.
// Pure functions of their inputs; no widgets.

#include "Models/AppMode.h"
#include "Views/DesignSystem/InspectorPhase.h"

#include <QString>
#include <QStringView>

#include <optional>

namespace kivo {

class WatermarkModuleState;
class OptimizeModuleState;
class IntroOutroModuleState;

// The three module states the inspector reads.
struct InspectorModuleStates {
    const WatermarkModuleState& watermark;
    const OptimizeModuleState& optimize;
    const IntroOutroModuleState& introOutro;
};

struct InspectorRuntimeSnapshot {
    QString status;
    double progress = 0;            // 0...1
    std::optional<QString> detail;  // file name of the item in hand or last finished
    // A file of the last run failed (the run's own failed count, whatever came after it): not a
    // clean success.
    bool failed = false;

    friend bool operator==(const InspectorRuntimeSnapshot&, const InspectorRuntimeSnapshot&) = default;
};

namespace InspectorRuntime {

// The selected mode; a raw value that names no mode counts as join.
AppMode selectedMode(QStringView selectedModeRaw);

// The phase the selected mode's state is in. Processing wins over every done condition.
InspectorPhase selectedInspectorPhase(QStringView selectedModeRaw, const InspectorModuleStates& states);

// Status, clamped progress and detail of the selected mode's current or last run; modes without a
// module state read "Ready" at 0.
InspectorRuntimeSnapshot inspectorRuntimeSnapshot(QStringView selectedModeRaw, const InspectorModuleStates& states);

// ≤ 0 (or not a number) gives 0, > 1 gives 1.
double clampedProgress(double progress);

// The progress × 100 rounded to the nearest integer (halves away from zero) followed by "%";
// 0.424 reads "42%". Not clamped; a value that is not finite reads "0%".
QString percentText(double progress);

}  // namespace InspectorRuntime

// The inspector's tab. It starts at setup; a change of the selected mode, or of the selected
// mode's derived phase, moves it to that phase; between such changes the user's pick stands.
class InspectorTabFollower {
public:
    InspectorTabFollower(QStringView selectedModeRaw, InspectorPhase derivedPhase);

    InspectorPhase tab() const { return m_tab; }
    // The user picked a tab on the rail.
    void select(InspectorPhase tab) { m_tab = tab; }
    // The shell saw the selected mode and its derived phase (after any change of either).
    void observe(QStringView selectedModeRaw, InspectorPhase derivedPhase);

private:
    InspectorPhase m_tab = InspectorPhase::setup;
    QString m_modeRaw;
    InspectorPhase m_phase;
};

}  // namespace kivo
