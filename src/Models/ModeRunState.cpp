/*
 * Changes the run state and tells listeners about it. The setters hand field, value and signal to
 * one shared helper, assign(), while appendLogLine() edits the log itself and sends the same two
 * signals.
 */
#include "Models/ModeRunState.h"

#include "Models/ModuleStateField.h"

namespace kivo {

using ModuleStateField::assign;
using Self = ModeRunState;

ModeRunState::ModeRunState(QString initialStatus, QObject* parent)
    : QObject(parent), m_statusText(std::move(initialStatus)) {}

void Self::setStatusText(const QString& text) { assign(this, m_statusText, text, &Self::statusTextChanged); }
void Self::setStageText(const std::optional<QString>& text) { assign(this, m_stageText, text, &Self::stageTextChanged); }
void Self::setRouteText(const std::optional<QString>& text) { assign(this, m_routeText, text, &Self::routeTextChanged); }
void Self::setLogLines(const QStringList& lines) { assign(this, m_logLines, lines, &Self::logLinesChanged); }
void Self::setProgress(double progress) { assign(this, m_progress, progress, &Self::progressChanged); }
void Self::setIsProcessing(bool processing) { assign(this, m_isProcessing, processing, &Self::isProcessingChanged); }
void Self::setErrorMessage(const std::optional<QString>& message) { assign(this, m_errorMessage, message, &Self::errorMessageChanged); }
void Self::setFailedCount(int count) { assign(this, m_failedCount, count, &Self::failedCountChanged); }
void Self::setInputs(const QStringList& paths) { assign(this, m_inputs, paths, &Self::inputsChanged); }

// Works through the setters one at a time, so a directly connected listener can run midway and
// see, for example, empty inputs while isProcessing() is still true.
void Self::startAfresh(const QString& status) {
    setInputs({});
    setStatusText(status);
    setStageText(std::nullopt);
    setRouteText(std::nullopt);
    setLogLines({});
    setProgress(0);
    setIsProcessing(false);
    setErrorMessage(std::nullopt);
    setFailedCount(0);
}

void Self::appendLogLine(const QString& line, int keep) {
    // In place: a long log grows without being copied on every line.
    m_logLines.append(line);
    // With keep 3 and four lines, the range ends three before the end and the oldest line goes. A
    // keep of 0 or less trims nothing.
    if (keep > 0 && m_logLines.size() > keep) m_logLines.erase(m_logLines.begin(), m_logLines.end() - keep);
    // Sent for every appended line, even an empty one, in the setters' order: the field's own
    // signal first, then changed().
    emit logLinesChanged();
    emit changed();
}

}  // namespace kivo
