#pragma once

// The Intro/Outro mode's long-lived state, shared by its mode view and the inspector: the overlay
// settings both edit, the logo, and the run state and results the mode view last published. GUI
// thread only; persists nothing.

#include "Models/IntroOutroOverlayResult.h"
#include "Models/IntroOutroOverlaySettings.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace kivo {

class IntroOutroModuleState final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString logoSourcePath READ logoSourcePath WRITE setLogoSourcePath NOTIFY logoSourcePathChanged)
    Q_PROPERTY(QStringList inputURLs READ inputURLs WRITE setInputURLs NOTIFY inputURLsChanged)
    Q_PROPERTY(QString statusText READ statusText WRITE setStatusText NOTIFY statusTextChanged)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing WRITE setIsProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(QStringList logs READ logs WRITE setLogs NOTIFY logsChanged)
    Q_PROPERTY(bool isSettingsExpanded READ isSettingsExpanded WRITE setIsSettingsExpanded NOTIFY isSettingsExpandedChanged)

public:
    explicit IntroOutroModuleState(QObject* parent = nullptr);

    const IntroOutroOverlaySettings& settings() const { return m_settings; }
    void setSettings(const IntroOutroOverlaySettings& settings);
    // Edits the settings in place: one read-modify-write of the whole record, one change.
    void updateSettings(const std::function<void(IntroOutroOverlaySettings&)>& edit);

    // "" when no logo is chosen. Keep it and settings().logoSourcePath naming the same image:
    // use setLogo to change both.
    const QString& logoSourcePath() const { return m_logoSourcePath; }
    void setLogoSourcePath(const QString& path);
    // The chosen logo image, or none: writes the path (or "") here and the path (or none) into
    // the settings in one step.
    void setLogo(const std::optional<QString>& path);

    const QStringList& inputURLs() const { return m_inputURLs; }
    void setInputURLs(const QStringList& paths);
    const QString& statusText() const { return m_statusText; }
    void setStatusText(const QString& text);
    const std::optional<QString>& stageText() const { return m_stageText; }
    void setStageText(const std::optional<QString>& text);
    const std::optional<QString>& routeText() const { return m_routeText; }
    void setRouteText(const std::optional<QString>& text);
    // The mode view's raw progress of the current run, 0...1.
    double progress() const { return m_progress; }
    void setProgress(double progress);
    bool isProcessing() const { return m_isProcessing; }
    void setIsProcessing(bool processing);
    const QStringList& logs() const { return m_logs; }
    void setLogs(const QStringList& lines);
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const std::optional<QString>& message);
    // One record per finished input, in finishing order.
    const std::vector<IntroOutroOverlayResult>& results() const { return m_results; }
    void setResults(const std::vector<IntroOutroOverlayResult>& results);
    bool isSettingsExpanded() const { return m_isSettingsExpanded; }
    void setIsSettingsExpanded(bool expanded);

signals:
    // After any field changed (after that field's own signal).
    void changed();
    void settingsChanged();
    void logoSourcePathChanged();
    void inputURLsChanged();
    void statusTextChanged();
    void stageTextChanged();
    void routeTextChanged();
    void progressChanged();
    void isProcessingChanged();
    void logsChanged();
    void errorMessageChanged();
    void resultsChanged();
    void isSettingsExpandedChanged();

private:
    IntroOutroOverlaySettings m_settings;
    QString m_logoSourcePath;
    QStringList m_inputURLs;
    QString m_statusText = QStringLiteral("Drop videos to add intro/outro logo");
    std::optional<QString> m_stageText;
    std::optional<QString> m_routeText;
    double m_progress = 0;
    bool m_isProcessing = false;
    QStringList m_logs;
    std::optional<QString> m_errorMessage;
    std::vector<IntroOutroOverlayResult> m_results;
    bool m_isSettingsExpanded = true;
};

}  // namespace kivo
