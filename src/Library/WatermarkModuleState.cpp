/*
 * Passes each changed field to a shared helper together with the signal that announces it.
 * Settings edits are made on the whole record and go through setSettings. The logo is held both as
 * a path here and inside the settings, so setLogo hands both places and both signals to one call.
 */
#include "Library/WatermarkModuleState.h"

#include "Models/ModuleStateField.h"

namespace kivo {

using ModuleStateField::assign;
using Self = WatermarkModuleState;

WatermarkModuleState::WatermarkModuleState(QObject* parent) : ModeRunState(QStringLiteral("Drop a video"), parent) {}

void Self::setSettings(const WatermarkSettings& settings) { assign(this, m_settings, settings, &Self::settingsChanged); }

void Self::updateSettings(const std::function<void(WatermarkSettings&)>& edit) {
    setSettings(ModuleStateField::edited(m_settings, edit));
}

// Changes the path here and leaves the settings' logo as it was.
void Self::setLogoSourcePath(const QString& path) { assign(this, m_logoSourcePath, path, &Self::logoSourcePathChanged); }

void Self::setLogo(const std::optional<QString>& path) {
    ModuleStateField::assignLogo(this, m_logoSourcePath, m_settings.logoSourcePath, path, &Self::logoSourcePathChanged,
                                 &Self::settingsChanged);
}

void Self::setInputURL(const std::optional<QString>& path) { assign(this, m_inputURL, path, &Self::inputURLChanged); }

void Self::setSourceInfo(const std::optional<WatermarkSourceInfo>& info) { assign(this, m_sourceInfo, info, &Self::sourceInfoChanged); }

}  // namespace kivo
