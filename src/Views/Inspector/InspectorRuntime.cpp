/*
 * Works out what the inspector shows for a mode from the module states, which it only reads. The
 * raw mode text becomes an AppMode, a table maps that to a set of reader functions, and these
 * supply the phase and the snapshot; a mode without an entry gets fixed setup values. Separately,
 * InspectorTabFollower remembers the last mode and phase it was given and moves its tab when
 * either one changes.
 */
#include "Views/Inspector/InspectorRuntime.h"

#include "Library/IntroOutroModuleState.h"
#include "Library/OptimizeModuleState.h"
#include "Library/WatermarkModuleState.h"

#include <QFileInfo>

#include <cmath>
#include <map>

namespace kivo {

namespace {

// Keeps only the last path component: "/a/b/logo.png" gives "logo.png". Returning an optional lets
// callers pair it with nullopt in a conditional expression.
std::optional<QString> fileNameOf(const QString& path) { return QFileInfo(path).fileName(); }

// Running is tested first, so a new run shows as running even while results of an earlier one
// still count as done.
InspectorPhase phaseOf(bool isProcessing, bool isDone) {
    if (isProcessing) return InspectorPhase::running;
    if (isDone) return InspectorPhase::done;
    return InspectorPhase::setup;
}

// Matches either word anywhere in the text, whatever its case. The wording of the watermark status
// therefore steers the phase, and rewording it can change when the work counts as done.
bool watermarkStatusSaysDone(const QString& statusText) {
    const QString lowered = statusText.toLower();
    return lowered.contains(QLatin1String("finished")) || lowered.contains(QLatin1String("done"));
}

// What the inspector reads of a mode that has a module state: its run state, when its work
// counts as done, and the file its snapshot names.
struct ModeStateReading {
    // Returns a reference into the states passed in, so it must not outlive them.
    const ModeRunState& (*state)(const InspectorModuleStates&);
    bool (*isDone)(const InspectorModuleStates&);
    std::optional<QString> (*detail)(const InspectorModuleStates&);
};

// These three give the differing module states back as ModeRunState, so the code below can read
// progress and status the same way for each mode.
const ModeRunState& watermarkState(const InspectorModuleStates& states) { return states.watermark; }
const ModeRunState& introOutroState(const InspectorModuleStates& states) { return states.introOutro; }
const ModeRunState& optimizeState(const InspectorModuleStates& states) { return states.optimize; }

// Done at full progress or when the status text says so. The detail is the input file, absent
// until one is chosen.
const ModeStateReading kWatermarkReading{
    watermarkState,
    [](const InspectorModuleStates& states) {
        return states.watermark.progress() >= 1 || watermarkStatusSaysDone(states.watermark.statusText());
    },
    [](const InspectorModuleStates& states) -> std::optional<QString> {
        const std::optional<QString> input = states.watermark.inputURL();
        return input ? fileNameOf(*input) : std::nullopt;
    }};

// A single result is enough to count as done, even below full progress. The detail names the
// output of the latest result.
const ModeStateReading kIntroOutroReading{
    introOutroState,
    [](const InspectorModuleStates& states) {
        return !states.introOutro.results().empty() || states.introOutro.progress() >= 1;
    },
    [](const InspectorModuleStates& states) -> std::optional<QString> {
        const auto& results = states.introOutro.results();
        return results.empty() ? std::nullopt : fileNameOf(results.back().outputURL);
    }};

// Follows the same rule with stats in place of results, but names the input file of the last
// entry, not its output.
const ModeStateReading kOptimizeReading{
    optimizeState,
    [](const InspectorModuleStates& states) { return !states.optimize.stats().empty() || states.optimize.progress() >= 1; },
    [](const InspectorModuleStates& states) -> std::optional<QString> {
        const auto& stats = states.optimize.stats();
        return stats.empty() ? std::nullopt : fileNameOf(stats.back().inputURL);
    }};

// The modes whose state the inspector mirrors; every other mode reads as set up and "Ready".
const std::map<AppMode, const ModeStateReading*>& modeStateReadings() {
    // Built once, on first use. Both watermark modes point to one reading, so they always show the
    // same phase and snapshot.
    static const std::map<AppMode, const ModeStateReading*> table{
        {AppMode::watermarkFull, &kWatermarkReading},
        {AppMode::watermarkHidden, &kWatermarkReading},
        {AppMode::introOutro, &kIntroOutroReading},
        {AppMode::optimize, &kOptimizeReading},
    };
    return table;
}

// Text that names no mode is treated as join, which has no entry, so it ends in the null result
// that callers must check.
const ModeStateReading* readingFor(QStringView selectedModeRaw) {
    const auto& table = modeStateReadings();
    const auto it = table.find(InspectorRuntime::selectedMode(selectedModeRaw));
    return it == table.end() ? nullptr : it->second;
}

}  // namespace

AppMode InspectorRuntime::selectedMode(QStringView selectedModeRaw) {
    return appModeFromRawValue(selectedModeRaw).value_or(AppMode::join);
}

InspectorPhase InspectorRuntime::selectedInspectorPhase(QStringView selectedModeRaw, const InspectorModuleStates& states) {
    const ModeStateReading* reading = readingFor(selectedModeRaw);
    if (!reading) return InspectorPhase::setup;
    return phaseOf(reading->state(states).isProcessing(), reading->isDone(states));
}

InspectorRuntimeSnapshot InspectorRuntime::inspectorRuntimeSnapshot(QStringView selectedModeRaw,
                                                                    const InspectorModuleStates& states) {
    const ModeStateReading* reading = readingFor(selectedModeRaw);
    // No module state is consulted here: fixed text, zero progress and no file.
    if (!reading) return {QStringLiteral("Ready"), 0, std::nullopt};
    const ModeRunState& state = reading->state(states);
    // Failures are flagged only once the run has stopped; a failed item during processing does not
    // raise the flag yet.
    return {state.statusText(), clampedProgress(state.progress()), reading->detail(states),
            !state.isProcessing() && state.failedCount() > 0};
}

double InspectorRuntime::clampedProgress(double progress) {
    // Written as a negation so that NaN, which fails every comparison, also becomes 0. So -0.2 and
    // NaN give 0, and 1.3 gives 1.
    if (!(progress > 0)) return 0;
    return progress > 1 ? 1 : progress;
}

QString InspectorRuntime::percentText(double progress) {
    // Does not clamp: 0.456 reads "46%" and 1.3 reads "130%". NaN and infinity read "0%".
    const double percent = progress * 100;
    // + 0.0 turns a rounded -0 into 0.
    const double rounded = std::isfinite(percent) ? std::round(percent) + 0.0 : 0.0;
    return QString::number(rounded, 'f', 0) + QLatin1Char('%');
}

// Records the starting pair as already seen, so a first observe() with the same pair leaves the
// tab alone.
InspectorTabFollower::InspectorTabFollower(QStringView selectedModeRaw, InspectorPhase derivedPhase)
    : m_modeRaw(selectedModeRaw.toString()), m_phase(derivedPhase) {}

void InspectorTabFollower::observe(QStringView selectedModeRaw, InspectorPhase derivedPhase) {
    // Both comparisons must be made before the members are overwritten below, or no change would
    // ever be noticed.
    const bool modeChanged = selectedModeRaw != m_modeRaw;
    const bool phaseChanged = derivedPhase != m_phase;
    m_modeRaw = selectedModeRaw.toString();
    m_phase = derivedPhase;
    // Repeated calls with the same pair do not touch the tab. A new mode sets it even when the
    // phase is the same as before.
    if (modeChanged || phaseChanged) m_tab = derivedPhase;
}

}  // namespace kivo
