#pragma once

// The run state every mode shows: its status line, the engine's current stage and route, the
// log lines, the progress of the current run, whether a run is going on, the last error, how many
// files of the run failed and the inputs it works on. A mode's own settings and results sit on
// top of it (the watermark, optimize and intro/outro module states are thin layers over it). GUI
// thread only; persists nothing.
//
// A setter stores a changed value, then emits that field's own signal and then `changed`; an
// equal value is not stored again and sends nothing.

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace kivo {

class ModeRunState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statusText READ statusText WRITE setStatusText NOTIFY statusTextChanged)
    Q_PROPERTY(QStringList logLines READ logLines WRITE setLogLines NOTIFY logLinesChanged)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing WRITE setIsProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(QStringList inputs READ inputs WRITE setInputs NOTIFY inputsChanged)

public:
    explicit ModeRunState(QString initialStatus = {}, QObject* parent = nullptr);

    const QString& statusText() const { return m_statusText; }
    void setStatusText(const QString& text);
    const std::optional<QString>& stageText() const { return m_stageText; }
    void setStageText(const std::optional<QString>& text);
    const std::optional<QString>& routeText() const { return m_routeText; }
    void setRouteText(const std::optional<QString>& text);
    const QStringList& logLines() const { return m_logLines; }
    void setLogLines(const QStringList& lines);
    // Appends one line, keeping at most `keep` (0: all) of the newest.
    void appendLogLine(const QString& line, int keep = 0);
    // The raw progress of the current run, 0...1.
    double progress() const { return m_progress; }
    void setProgress(double progress);
    bool isProcessing() const { return m_isProcessing; }
    void setIsProcessing(bool processing);
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const std::optional<QString>& message);
    // The files of the current (or last) run that failed: the run's own count, kept until the
    // next run starts. Whether a run had a failure is read here, never from the error message,
    // which the next file's start may clear.
    int failedCount() const { return m_failedCount; }
    void setFailedCount(int count);
    // The queued or current input files.
    const QStringList& inputs() const { return m_inputs; }
    void setInputs(const QStringList& paths);
    // A new run starts from nothing: no inputs, stage, route, log, progress, error or failed
    // file, not processing, and `status`.
    void startAfresh(const QString& status);

signals:
    // After any field changed (after that field's own signal).
    void changed();
    void statusTextChanged();
    void stageTextChanged();
    void routeTextChanged();
    void logLinesChanged();
    void progressChanged();
    void isProcessingChanged();
    void errorMessageChanged();
    void failedCountChanged();
    void inputsChanged();

private:
    QString m_statusText;
    std::optional<QString> m_stageText;
    std::optional<QString> m_routeText;
    QStringList m_logLines;
    double m_progress = 0;
    bool m_isProcessing = false;
    std::optional<QString> m_errorMessage;
    int m_failedCount = 0;
    QStringList m_inputs;
};

}  // namespace kivo
