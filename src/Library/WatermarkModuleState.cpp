#include "Library/WatermarkModuleState.h"

#include "Library/ModuleStateField.h"

namespace kivo {

using ModuleStateField::assign;
using Self = WatermarkModuleState;

WatermarkModuleState::WatermarkModuleState(QObject* parent) : QObject(parent) {}

void Self::setSettings(const WatermarkSettings& settings) { assign(this, m_settings, settings, &Self::settingsChanged); }

void Self::updateSettings(const std::function<void(WatermarkSettings&)>& edit) {
    WatermarkSettings edited = m_settings;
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

void Self::setInputURL(const std::optional<QString>& path) { assign(this, m_inputURL, path, &Self::inputURLChanged); }
void Self::setSourceInfo(const std::optional<WatermarkSourceInfo>& info) { assign(this, m_sourceInfo, info, &Self::sourceInfoChanged); }
void Self::setStatusText(const QString& text) { assign(this, m_statusText, text, &Self::statusTextChanged); }
void Self::setStageText(const std::optional<QString>& text) { assign(this, m_stageText, text, &Self::stageTextChanged); }
void Self::setRouteText(const std::optional<QString>& text) { assign(this, m_routeText, text, &Self::routeTextChanged); }
void Self::setLogLines(const QStringList& lines) { assign(this, m_logLines, lines, &Self::logLinesChanged); }
void Self::setProgress(double progress) { assign(this, m_progress, progress, &Self::progressChanged); }
void Self::setIsProcessing(bool processing) { assign(this, m_isProcessing, processing, &Self::isProcessingChanged); }
void Self::setErrorMessage(const std::optional<QString>& message) { assign(this, m_errorMessage, message, &Self::errorMessageChanged); }

}  // namespace kivo
