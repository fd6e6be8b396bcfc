#pragma once

// Smart Optimize's long-lived state, shared by its mode view and the inspector: the optimizer
// settings both edit, and the queue, results, logs, run state and section expansion the mode view
// last published (and restores when it comes back on screen). GUI thread only; persists nothing.

#include "Engines/Optimize/VideoOptimizerTypes.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace kivo {

class OptimizeModuleState final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList logs READ logs WRITE setLogs NOTIFY logsChanged)
    Q_PROPERTY(QString statusText READ statusText WRITE setStatusText NOTIFY statusTextChanged)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing WRITE setIsProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(bool isSettingsExpanded READ isSettingsExpanded WRITE setIsSettingsExpanded NOTIFY isSettingsExpandedChanged)
    Q_PROPERTY(bool isLogsExpanded READ isLogsExpanded WRITE setIsLogsExpanded NOTIFY isLogsExpandedChanged)
    Q_PROPERTY(QStringList inputURLs READ inputURLs WRITE setInputURLs NOTIFY inputURLsChanged)

public:
    explicit OptimizeModuleState(QObject* parent = nullptr);

    const VideoOptimizer::Settings& settings() const { return m_settings; }
    void setSettings(const VideoOptimizer::Settings& settings);
    // Edits the settings in place: one read-modify-write of the whole record, one change.
    void updateSettings(const std::function<void(VideoOptimizer::Settings&)>& edit);

    const QStringList& logs() const { return m_logs; }
    void setLogs(const QStringList& lines);
    // One record per finished input, in finishing order.
    const std::vector<VideoOptimizer::Result>& stats() const { return m_stats; }
    void setStats(const std::vector<VideoOptimizer::Result>& stats);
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
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const std::optional<QString>& message);
    bool isSettingsExpanded() const { return m_isSettingsExpanded; }
    void setIsSettingsExpanded(bool expanded);
    bool isLogsExpanded() const { return m_isLogsExpanded; }
    void setIsLogsExpanded(bool expanded);
    const QStringList& inputURLs() const { return m_inputURLs; }
    void setInputURLs(const QStringList& paths);

signals:
    // After any field changed (after that field's own signal).
    void changed();
    void settingsChanged();
    void logsChanged();
    void statsChanged();
    void statusTextChanged();
    void stageTextChanged();
    void routeTextChanged();
    void progressChanged();
    void isProcessingChanged();
    void errorMessageChanged();
    void isSettingsExpandedChanged();
    void isLogsExpandedChanged();
    void inputURLsChanged();

private:
    VideoOptimizer::Settings m_settings;
    QStringList m_logs;
    std::vector<VideoOptimizer::Result> m_stats;
    QString m_statusText = QStringLiteral("Drop videos to optimize");
    std::optional<QString> m_stageText;
    std::optional<QString> m_routeText;
    double m_progress = 0;
    bool m_isProcessing = false;
    std::optional<QString> m_errorMessage;
    bool m_isSettingsExpanded = false;
    bool m_isLogsExpanded = false;
    QStringList m_inputURLs;
};

}  // namespace kivo
