/*
 * Passes each change to a ModuleStateField helper together with the member to write and the signal
 * that announces it. Inputs and log lines live in the base class instead, and the constructor
 * forwards their two signals under this mode's names, so a change made through the base setters
 * reaches listeners of either name.
 */
#include "Library/IntroOutroModuleState.h"

#include "Models/ModuleStateField.h"

namespace kivo {

using ModuleStateField::assign;
using Self = IntroOutroModuleState;

IntroOutroModuleState::IntroOutroModuleState(QObject* parent)
    : ModeRunState(QStringLiteral("Drop videos to add intro/outro logo"), parent) {
    connect(this, &ModeRunState::inputsChanged, this, &Self::inputURLsChanged);
    connect(this, &ModeRunState::logLinesChanged, this, &Self::logsChanged);
}

void Self::setSettings(const IntroOutroOverlaySettings& settings) { assign(this, m_settings, settings, &Self::settingsChanged); }

// Goes through setSettings, so an edit is stored and announced the same way as a whole new record.
void Self::updateSettings(const std::function<void(IntroOutroOverlaySettings&)>& edit) {
    setSettings(ModuleStateField::edited(m_settings, edit));
}

void Self::setLogoSourcePath(const QString& path) { assign(this, m_logoSourcePath, path, &Self::logoSourcePathChanged); }

void Self::setLogo(const std::optional<QString>& path) {
    ModuleStateField::assignLogo(this, m_logoSourcePath, m_settings.logoSourcePath, path, &Self::logoSourcePathChanged,
                                 &Self::settingsChanged);
}

void Self::setResults(const std::vector<IntroOutroOverlayResult>& results) { assign(this, m_results, results, &Self::resultsChanged); }
void Self::setIsSettingsExpanded(bool expanded) { assign(this, m_isSettingsExpanded, expanded, &Self::isSettingsExpandedChanged); }

}  // namespace kivo
