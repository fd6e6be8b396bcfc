#pragma once

// The Intro/Outro mode's long-lived state, shared by its mode view and the inspector: the run
// state (ModeRunState) with the overlay settings both edit, the logo, the results and the section
// expansion on top. GUI thread only; persists nothing.

#include "Models/IntroOutroOverlayResult.h"
#include "Models/IntroOutroOverlaySettings.h"
#include "Models/ModeRunState.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace kivo {

class IntroOutroModuleState final : public ModeRunState {
    Q_OBJECT
    Q_PROPERTY(QString logoSourcePath READ logoSourcePath WRITE setLogoSourcePath NOTIFY logoSourcePathChanged)
    Q_PROPERTY(QStringList inputURLs READ inputURLs WRITE setInputURLs NOTIFY inputURLsChanged)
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

    // The run state's inputs and log lines under this mode's names.
    const QStringList& inputURLs() const { return inputs(); }
    void setInputURLs(const QStringList& paths) { setInputs(paths); }
    const QStringList& logs() const { return logLines(); }
    void setLogs(const QStringList& lines) { setLogLines(lines); }

    // One record per finished input, in finishing order.
    const std::vector<IntroOutroOverlayResult>& results() const { return m_results; }
    void setResults(const std::vector<IntroOutroOverlayResult>& results);
    bool isSettingsExpanded() const { return m_isSettingsExpanded; }
    void setIsSettingsExpanded(bool expanded);

signals:
    void settingsChanged();
    void logoSourcePathChanged();
    // With inputsChanged.
    void inputURLsChanged();
    // With logLinesChanged.
    void logsChanged();
    void resultsChanged();
    void isSettingsExpandedChanged();

private:
    IntroOutroOverlaySettings m_settings;
    QString m_logoSourcePath;
    std::vector<IntroOutroOverlayResult> m_results;
    bool m_isSettingsExpanded = true;
};

}  // namespace kivo
