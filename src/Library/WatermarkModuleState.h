#pragma once

// The watermark modes' long-lived state, shared by the Full and Hidden Watermark views and the
// inspector: the run state (ModeRunState, whose inputs are the waiting files) with the settings
// both edit, the logo, the file shown (the one in work, else the next or the last one) and its
// probe facts on top. The watermark controller runs on it: its run state and settings are
// this object's, never a copy. GUI thread only; persists nothing.

#include "Engines/Watermark/WatermarkSettings.h"
#include "Models/ModeRunState.h"

#include <QString>

#include <functional>
#include <optional>

namespace kivo {

class WatermarkModuleState final : public ModeRunState {
    Q_OBJECT
    Q_PROPERTY(QString logoSourcePath READ logoSourcePath WRITE setLogoSourcePath NOTIFY logoSourcePathChanged)

public:
    explicit WatermarkModuleState(QObject* parent = nullptr);

    const WatermarkSettings& settings() const { return m_settings; }
    void setSettings(const WatermarkSettings& settings);
    // Edits the settings in place: one read-modify-write of the whole record, one change.
    void updateSettings(const std::function<void(WatermarkSettings&)>& edit);

    // "" for the built-in logo. Keep it and settings().logoSourcePath naming the same image:
    // use setLogo to change both.
    const QString& logoSourcePath() const { return m_logoSourcePath; }
    void setLogoSourcePath(const QString& path);
    // The chosen logo image, or none for the built-in logo: writes the path (or "") here and the
    // path (or none) into the settings in one step.
    void setLogo(const std::optional<QString>& path);

    // The file shown: the one in work, else the next to run or the last one run.
    const std::optional<QString>& inputURL() const { return m_inputURL; }
    void setInputURL(const std::optional<QString>& path);
    const std::optional<WatermarkSourceInfo>& sourceInfo() const { return m_sourceInfo; }
    void setSourceInfo(const std::optional<WatermarkSourceInfo>& info);

signals:
    void settingsChanged();
    void logoSourcePathChanged();
    void inputURLChanged();
    void sourceInfoChanged();

private:
    WatermarkSettings m_settings;
    QString m_logoSourcePath;
    std::optional<QString> m_inputURL;
    std::optional<WatermarkSourceInfo> m_sourceInfo;
};

}  // namespace kivo
