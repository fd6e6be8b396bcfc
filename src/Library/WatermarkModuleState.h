#pragma once

// The watermark modes' long-lived state, shared by the Full and Hidden Watermark views and the
// inspector: the settings both edit, the logo, the current input and its probe facts, and the run
// state the mode view last published. GUI thread only; persists nothing.

#include "Engines/Watermark/WatermarkSettings.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kivo {

class WatermarkModuleState final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString logoSourcePath READ logoSourcePath WRITE setLogoSourcePath NOTIFY logoSourcePathChanged)
    Q_PROPERTY(QString statusText READ statusText WRITE setStatusText NOTIFY statusTextChanged)
    Q_PROPERTY(QStringList logLines READ logLines WRITE setLogLines NOTIFY logLinesChanged)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing WRITE setIsProcessing NOTIFY isProcessingChanged)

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

    const std::optional<QString>& inputURL() const { return m_inputURL; }
    void setInputURL(const std::optional<QString>& path);
    const std::optional<WatermarkSourceInfo>& sourceInfo() const { return m_sourceInfo; }
    void setSourceInfo(const std::optional<WatermarkSourceInfo>& info);
    const QString& statusText() const { return m_statusText; }
    void setStatusText(const QString& text);
    const std::optional<QString>& stageText() const { return m_stageText; }
    void setStageText(const std::optional<QString>& text);
    const std::optional<QString>& routeText() const { return m_routeText; }
    void setRouteText(const std::optional<QString>& text);
    const QStringList& logLines() const { return m_logLines; }
    void setLogLines(const QStringList& lines);
    // The mode view's raw progress of the current run, 0...1.
    double progress() const { return m_progress; }
    void setProgress(double progress);
    bool isProcessing() const { return m_isProcessing; }
    void setIsProcessing(bool processing);
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const std::optional<QString>& message);

signals:
    // After any field changed (after that field's own signal).
    void changed();
    void settingsChanged();
    void logoSourcePathChanged();
    void inputURLChanged();
    void sourceInfoChanged();
    void statusTextChanged();
    void stageTextChanged();
    void routeTextChanged();
    void logLinesChanged();
    void progressChanged();
    void isProcessingChanged();
    void errorMessageChanged();

private:
    WatermarkSettings m_settings;
    QString m_logoSourcePath;
    std::optional<QString> m_inputURL;
    std::optional<WatermarkSourceInfo> m_sourceInfo;
    QString m_statusText = QStringLiteral("Drop a video");
    std::optional<QString> m_stageText;
    std::optional<QString> m_routeText;
    QStringList m_logLines;
    double m_progress = 0;
    bool m_isProcessing = false;
    std::optional<QString> m_errorMessage;
};

}  // namespace kivo
