#pragma once

// Smart Optimize's long-lived state, shared by its mode view and the inspector: the run state
// (ModeRunState) with the optimizer settings both edit, the results and the section expansion on
// top; the mode view restores it when it comes back on screen. GUI thread only; persists nothing.

#include "Engines/Optimize/VideoOptimizerTypes.h"
#include "Models/ModeRunState.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace kivo {

class OptimizeModuleState final : public ModeRunState {
    Q_OBJECT
    Q_PROPERTY(QStringList logs READ logs WRITE setLogs NOTIFY logsChanged)
    Q_PROPERTY(bool isSettingsExpanded READ isSettingsExpanded WRITE setIsSettingsExpanded NOTIFY isSettingsExpandedChanged)
    Q_PROPERTY(bool isLogsExpanded READ isLogsExpanded WRITE setIsLogsExpanded NOTIFY isLogsExpandedChanged)
    Q_PROPERTY(QStringList inputURLs READ inputURLs WRITE setInputURLs NOTIFY inputURLsChanged)

public:
    explicit OptimizeModuleState(QObject* parent = nullptr);

    const VideoOptimizer::Settings& settings() const { return m_settings; }
    void setSettings(const VideoOptimizer::Settings& settings);
    // Edits the settings in place: one read-modify-write of the whole record, one change.
    void updateSettings(const std::function<void(VideoOptimizer::Settings&)>& edit);

    // The run state's log lines and inputs under this mode's names.
    const QStringList& logs() const { return logLines(); }
    void setLogs(const QStringList& lines) { setLogLines(lines); }
    const QStringList& inputURLs() const { return inputs(); }
    void setInputURLs(const QStringList& paths) { setInputs(paths); }

    // One record per finished input, in finishing order.
    const std::vector<VideoOptimizer::Result>& stats() const { return m_stats; }
    void setStats(const std::vector<VideoOptimizer::Result>& stats);
    bool isSettingsExpanded() const { return m_isSettingsExpanded; }
    void setIsSettingsExpanded(bool expanded);
    bool isLogsExpanded() const { return m_isLogsExpanded; }
    void setIsLogsExpanded(bool expanded);

signals:
    void settingsChanged();
    // With logLinesChanged.
    void logsChanged();
    void statsChanged();
    void isSettingsExpandedChanged();
    void isLogsExpandedChanged();
    // With inputsChanged.
    void inputURLsChanged();

private:
    VideoOptimizer::Settings m_settings;
    std::vector<VideoOptimizer::Result> m_stats;
    bool m_isSettingsExpanded = false;
    bool m_isLogsExpanded = false;
};

}  // namespace kivo
