#include "Library/OptimizeModuleState.h"

#include "Library/ModuleStateField.h"

namespace kivo {

using ModuleStateField::assign;
using Self = OptimizeModuleState;

OptimizeModuleState::OptimizeModuleState(QObject* parent) : QObject(parent) {}

void Self::setSettings(const VideoOptimizer::Settings& settings) { assign(this, m_settings, settings, &Self::settingsChanged); }

void Self::updateSettings(const std::function<void(VideoOptimizer::Settings&)>& edit) {
    VideoOptimizer::Settings edited = m_settings;
    edit(edited);
    setSettings(edited);
}

void Self::setLogs(const QStringList& lines) { assign(this, m_logs, lines, &Self::logsChanged); }
void Self::setStats(const std::vector<VideoOptimizer::Result>& stats) { assign(this, m_stats, stats, &Self::statsChanged); }
void Self::setStatusText(const QString& text) { assign(this, m_statusText, text, &Self::statusTextChanged); }
void Self::setStageText(const std::optional<QString>& text) { assign(this, m_stageText, text, &Self::stageTextChanged); }
void Self::setRouteText(const std::optional<QString>& text) { assign(this, m_routeText, text, &Self::routeTextChanged); }
void Self::setProgress(double progress) { assign(this, m_progress, progress, &Self::progressChanged); }
void Self::setIsProcessing(bool processing) { assign(this, m_isProcessing, processing, &Self::isProcessingChanged); }
void Self::setErrorMessage(const std::optional<QString>& message) { assign(this, m_errorMessage, message, &Self::errorMessageChanged); }
void Self::setIsSettingsExpanded(bool expanded) { assign(this, m_isSettingsExpanded, expanded, &Self::isSettingsExpandedChanged); }
void Self::setIsLogsExpanded(bool expanded) { assign(this, m_isLogsExpanded, expanded, &Self::isLogsExpandedChanged); }
void Self::setInputURLs(const QStringList& paths) { assign(this, m_inputURLs, paths, &Self::inputURLsChanged); }

}  // namespace kivo
