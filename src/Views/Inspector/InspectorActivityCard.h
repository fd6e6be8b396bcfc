#pragma once

// The inspector's card for the running and done tabs: what the selected mode is doing now, or
// what it last finished. A status row with a pulsing badge and the percentage, a progress bar,
// the file in hand ("Current") or last finished ("Output"), and a hint when nothing has finished.
// It shows only the status line of a run, never its logs or errors.

#include "Models/AppMode.h"
#include "Views/DesignSystem/InspectorPhase.h"
#include "Views/DesignSystem/InspectorSectionCard.h"
#include "Views/Inspector/InspectorRuntime.h"

#include <QColor>

#include <optional>

class QLabel;

namespace kivo {

class ActivityBadge;
class ActivityProgressBar;
class InspectorSummaryRow;

class InspectorActivityCard : public InspectorSectionCard {
    Q_OBJECT
public:
    // `phase` is the tab the card stands for (running or done; setup reads as done).
    InspectorActivityCard(AppMode mode, InspectorPhase phase, bool isCompact, const InspectorRuntimeSnapshot& snapshot,
                          QWidget* parent = nullptr);

    // Shows a new snapshot of the mode's run.
    void setSnapshot(const InspectorRuntimeSnapshot& snapshot);
    const InspectorRuntimeSnapshot& snapshot() const { return snapshot_; }

    InspectorPhase phase() const { return phase_; }
    bool isCompact() const { return compact_; }

    // "Live activity" while running, else "Latest result"; and the subtitles that go with them.
    static QString titleFor(InspectorPhase phase);
    static QString subtitleFor(InspectorPhase phase);
    // "Current" while running, else "Output".
    static QString detailTitleFor(InspectorPhase phase);
    // Mint once done, else the mode's accent; done after a run with a failed file, the danger
    // colour (never mint, nor a green accent that reads as done).
    static QColor tintFor(InspectorPhase phase, AppMode mode, bool failed = false);
    // "waveform.path.ecg" while running; "checkmark" once done, "exclamationmark" after a failure.
    static QString symbolFor(InspectorPhase phase, bool failed = false);

    // What the card shows, for tests.
    QString shownStatus() const;
    QString shownPercent() const;
    double shownProgress() const;
    // The detail row's value, none when the row is absent.
    std::optional<QString> shownDetail() const;
    bool showsNoResultLine() const;
    bool isBadgePulsing() const;
    QString badgeSymbol() const;

private:
    void buildStatusRow();
    // The badge, bar and percentage take the colour and symbol of the snapshot's outcome.
    void showOutcome();

    AppMode mode_;
    InspectorPhase phase_;
    bool compact_;
    InspectorRuntimeSnapshot snapshot_;
    ActivityBadge* badge_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* percent_ = nullptr;
    ActivityProgressBar* bar_ = nullptr;
    InspectorSummaryRow* detailRow_ = nullptr;
    QLabel* noResult_ = nullptr;
};

}  // namespace kivo
