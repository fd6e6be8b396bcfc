#include "Library/IntroOutroModuleState.h"

#include "Library/ModuleStateField.h"

namespace kivo {

using ModuleStateField::assign;
using Self = IntroOutroModuleState;

IntroOutroModuleState::IntroOutroModuleState(QObject* parent) : QObject(parent) {}

void Self::setSettings(const IntroOutroOverlaySettings& settings) { assign(this, m_settings, settings, &Self::settingsChanged); }

void Self::updateSettings(const std::function<void(IntroOutroOverlaySettings&)>& edit) {
    IntroOutroOverlaySettings edited = m_settings;
    edit(edited);
    setSettings(edited);
}

void Self::setLogoSourcePath(const QString& path) { assign(this, m_logoSourcePath, path, &Self::logoSourcePathChanged); }

void Self::setLogo(const std::optional<QString>& path) {
    const std::optional<QString> settingsPath = ModuleStateField::settingsLogoPath(path);
    const QString objectPath = settingsPath.value_or(QString());
    const bool pathChanged = m_logoSourcePath != objectPath;
    const bool settingsPathChanged = m_settings.logoSourcePath != settingsPath;
    m_logoSourcePath = objectPath;
    m_settings.logoSourcePath = settingsPath;
    if (pathChanged) emit logoSourcePathChanged();
    if (settingsPathChanged) emit settingsChanged();
    if (pathChanged || settingsPathChanged) emit changed();
}

void Self::setInputURLs(const QStringList& paths) { assign(this, m_inputURLs, paths, &Self::inputURLsChanged); }
void Self::setStatusText(const QString& text) { assign(this, m_statusText, text, &Self::statusTextChanged); }
void Self::setStageText(const std::optional<QString>& text) { assign(this, m_stageText, text, &Self::stageTextChanged); }
void Self::setRouteText(const std::optional<QString>& text) { assign(this, m_routeText, text, &Self::routeTextChanged); }
void Self::setProgress(double progress) { assign(this, m_progress, progress, &Self::progressChanged); }
void Self::setIsProcessing(bool processing) { assign(this, m_isProcessing, processing, &Self::isProcessingChanged); }
void Self::setLogs(const QStringList& lines) { assign(this, m_logs, lines, &Self::logsChanged); }
void Self::setErrorMessage(const std::optional<QString>& message) { assign(this, m_errorMessage, message, &Self::errorMessageChanged); }
void Self::setResults(const std::vector<IntroOutroOverlayResult>& results) { assign(this, m_results, results, &Self::resultsChanged); }
void Self::setIsSettingsExpanded(bool expanded) { assign(this, m_isSettingsExpanded, expanded, &Self::isSettingsExpandedChanged); }

}  // namespace kivo
