#include "Views/Inspector/InspectorRuntime.h"

#include "Library/IntroOutroModuleState.h"
#include "Library/OptimizeModuleState.h"
#include "Library/WatermarkModuleState.h"

#include <QFileInfo>

#include <cmath>

namespace kivo {

namespace {

std::optional<QString> fileNameOf(const QString& path) { return QFileInfo(path).fileName(); }

InspectorPhase phaseOf(bool isProcessing, bool isDone) {
    if (isProcessing) return InspectorPhase::running;
    if (isDone) return InspectorPhase::done;
    return InspectorPhase::setup;
}

bool watermarkStatusSaysDone(const QString& statusText) {
    const QString lowered = statusText.toLower();
    return lowered.contains(QLatin1String("finished")) || lowered.contains(QLatin1String("done"));
}

}  // namespace

AppMode InspectorRuntime::selectedMode(QStringView selectedModeRaw) {
    return appModeFromRawValue(selectedModeRaw).value_or(AppMode::join);
}

InspectorPhase InspectorRuntime::selectedInspectorPhase(QStringView selectedModeRaw, const InspectorModuleStates& states) {
    switch (selectedMode(selectedModeRaw)) {
    case AppMode::watermarkFull:
    case AppMode::watermarkHidden: {
        const WatermarkModuleState& state = states.watermark;
        return phaseOf(state.isProcessing(), state.progress() >= 1 || watermarkStatusSaysDone(state.statusText()));
    }
    case AppMode::introOutro: {
        const IntroOutroModuleState& state = states.introOutro;
        return phaseOf(state.isProcessing(), !state.results().empty() || state.progress() >= 1);
    }
    case AppMode::optimize: {
        const OptimizeModuleState& state = states.optimize;
        return phaseOf(state.isProcessing(), !state.stats().empty() || state.progress() >= 1);
    }
    case AppMode::join:
    case AppMode::cut:
    case AppMode::thumb:
    case AppMode::faceFind:
    case AppMode::encode:
        break;
    }
    return InspectorPhase::setup;
}

InspectorRuntimeSnapshot InspectorRuntime::inspectorRuntimeSnapshot(QStringView selectedModeRaw,
                                                                    const InspectorModuleStates& states) {
    switch (selectedMode(selectedModeRaw)) {
    case AppMode::watermarkFull:
    case AppMode::watermarkHidden: {
        const WatermarkModuleState& state = states.watermark;
        const std::optional<QString>& input = state.inputURL();
        return {state.statusText(), clampedProgress(state.progress()), input ? fileNameOf(*input) : std::nullopt};
    }
    case AppMode::introOutro: {
        const IntroOutroModuleState& state = states.introOutro;
        const auto& results = state.results();
        return {state.statusText(), clampedProgress(state.progress()),
                results.empty() ? std::nullopt : fileNameOf(results.back().outputURL)};
    }
    case AppMode::optimize: {
        const OptimizeModuleState& state = states.optimize;
        const auto& stats = state.stats();
        return {state.statusText(), clampedProgress(state.progress()),
                stats.empty() ? std::nullopt : fileNameOf(stats.back().inputURL)};
    }
    case AppMode::join:
    case AppMode::cut:
    case AppMode::thumb:
    case AppMode::faceFind:
    case AppMode::encode:
        break;
    }
    return {QStringLiteral("Ready"), 0, std::nullopt};
}

double InspectorRuntime::clampedProgress(double progress) {
    if (!(progress > 0)) return 0;
    return progress > 1 ? 1 : progress;
}

QString InspectorRuntime::percentText(double progress) {
    const double percent = progress * 100;
    // + 0.0 turns a rounded -0 into 0.
    const double rounded = std::isfinite(percent) ? std::round(percent) + 0.0 : 0.0;
    return QString::number(rounded, 'f', 0) + QLatin1Char('%');
}

InspectorTabFollower::InspectorTabFollower(QStringView selectedModeRaw, InspectorPhase derivedPhase)
    : m_modeRaw(selectedModeRaw.toString()), m_phase(derivedPhase) {}

void InspectorTabFollower::observe(QStringView selectedModeRaw, InspectorPhase derivedPhase) {
    const bool modeChanged = selectedModeRaw != m_modeRaw;
    const bool phaseChanged = derivedPhase != m_phase;
    m_modeRaw = selectedModeRaw.toString();
    m_phase = derivedPhase;
    if (modeChanged || phaseChanged) m_tab = derivedPhase;
}

}  // namespace kivo
