#pragma once

// The Intro/Outro screen: the drop card with the overlay chips (On/Off, seconds, size, position),
// and below it the results of the last batch, or else the compact status panel (status, route or
// stage line, the progress while a batch runs, the log count). It has no settings of its own: the
// inspector edits them on the shared module state. It shows its own IntroOutroController, which
// outlives it while a batch runs.

#include "Modes/IntroOutro/IntroOutroController.h"
#include "Views/DesignSystem/VedeSurface.h"
#include "Views/Modes/Shared/BatchModeView.h"

#include <QList>

class QLabel;
class QVBoxLayout;

namespace kivo {

class BatchResultRow;
class ElidedTextLine;
class OptimizeProgressBar;
class OptimizeValueChip;

// Status, second line, progress bar with its percentage (while a batch runs) and the log count.
class IntroOutroCompactPanel : public VedeSurface {
    Q_OBJECT
public:
    explicit IntroOutroCompactPanel(QWidget* parent = nullptr);
    void setState(const IntroOutroController& controller);
    QString statusText() const;
    QString secondLine() const;
    QString percentText() const;
    bool showsProgress() const;

private:
    QLabel* status_;
    ElidedTextLine* secondLine_;
    QWidget* progressRow_;
    OptimizeProgressBar* bar_;
    QLabel* percent_;
    OptimizeValueChip* logCount_;
};

// "Overlay results" with one row per result, then one per failed file (its name, "Failed" and
// why).
class IntroOutroResultsPanel : public VedeSurface {
    Q_OBJECT
public:
    explicit IntroOutroResultsPanel(QWidget* parent = nullptr);
    void setResults(const std::vector<IntroOutroOverlayResult>& results,
                    const std::vector<IntroOutroController::Failure>& failures = {});
    int rowCount() const { return static_cast<int>(shown_.size() + shownFailures_.size()); }
    // The rows' widgets, results first.
    QList<BatchResultRow*> rows() const;

private:
    QVBoxLayout* rows_;
    std::vector<IntroOutroOverlayResult> shown_;
    std::vector<IntroOutroController::Failure> shownFailures_;
};

class IntroOutroModeView : public BatchModeView {
    Q_OBJECT
public:
    // Takes ownership of the controller (see BatchModeView).
    explicit IntroOutroModeView(IntroOutroController* controller, QWidget* parent = nullptr);

    IntroOutroController* controller() const;
    IntroOutroResultsPanel* resultsPanel() const { return results_; }
    IntroOutroCompactPanel* compactPanel() const { return compact_; }

protected:
    // Many fields change per engine event: one repaint per turn of the loop.
    void refresh() override;

private:
    IntroOutroResultsPanel* results_;
    IntroOutroCompactPanel* compact_;
};

}  // namespace kivo
