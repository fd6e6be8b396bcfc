/*
 * Each setter hands its field, the new value and that field's signal to one shared helper, so
 * storing and announcing stay together. Edits of the settings end in setSettings and so take the
 * same path. Logs and inputs are held by the base.
 */
#include "Library/OptimizeModuleState.h"

#include "Models/ModuleStateField.h"

namespace kivo {

using ModuleStateField::assign;
using Self = OptimizeModuleState;

OptimizeModuleState::OptimizeModuleState(QObject* parent) : ModeRunState(QStringLiteral("Drop videos to optimize"), parent) {
    // The base announces its own signal names, so the logs and inputURLs properties notify through
    // these two forwards.
    connect(this, &ModeRunState::logLinesChanged, this, &Self::logsChanged);
    connect(this, &ModeRunState::inputsChanged, this, &Self::inputURLsChanged);
}

void Self::setSettings(const VideoOptimizer::Settings& settings) { assign(this, m_settings, settings, &Self::settingsChanged); }

void Self::updateSettings(const std::function<void(VideoOptimizer::Settings&)>& edit) {
    setSettings(ModuleStateField::edited(m_settings, edit));
}

void Self::setStats(const std::vector<VideoOptimizer::Result>& stats) { assign(this, m_stats, stats, &Self::statsChanged); }
void Self::setIsSettingsExpanded(bool expanded) { assign(this, m_isSettingsExpanded, expanded, &Self::isSettingsExpandedChanged); }
void Self::setIsLogsExpanded(bool expanded) { assign(this, m_isLogsExpanded, expanded, &Self::isLogsExpandedChanged); }

}  // namespace kivo
