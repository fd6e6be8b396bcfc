#pragma once

// The compact status card of a batch mode: state icon, status and file lines, the phase badge,
// position and "left" chips, the percentage, a progress bar, a completion row once the batch is
// done and a rail of one bar per file (done, failed, active or waiting). A check mark pops up for
// 1.35 s when progress crosses 1, unless a file of the batch failed.

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/InspectorPhase.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QList>
#include <QWidget>

#include <optional>

namespace kivo {

struct BatchQueueStatusState {
    QString status;
    std::optional<QString> currentFile;
    int current = 0;
    int total = 0;
    double progress = 0;
    bool isProcessing = false;
    bool isReceiving = false;
    bool showsQueueRail = true;
    QColor accent = KivoV2::cobalt();
    // Files of the batch that failed (the run's own count, kept until the next run starts). A
    // batch that ended with any is not a success: the card shows the failed phase and no
    // completion row, pop-up or done colours.
    int failedCount = 0;
    // The positions (from 0) of the batch's files that failed: their rail bars are drawn failed.
    QList<int> failedFiles;

    enum class Bar { done, active, waiting, failed };

    // min(max(current, 1), total) for a batch of at least one file.
    int shownPosition() const;
    int remaining() const;
    double clampedProgress() const;
    // Rounded half away from zero.
    int percentage() const;
    // The batch has ended (not receiving, not running, progress at 1, at least one file).
    bool isDone() const;
    // Ended with every file completed: the only state with the completion marks.
    bool isCompleted() const { return isDone() && failedCount <= 0; }
    // Nothing runs or arrives, and a file of the last run failed: the failed phase, whatever the
    // batch's size and progress (Smart Optimize counts no files once its batch has ended).
    bool hasFailed() const { return !isReceiving && !isProcessing && failedCount > 0; }
    SharedTaskPhase phase() const;
    QString titleLine() const;
    QString fileLine() const;
    // "3/5" and "2 left"; none for an empty batch.
    std::optional<std::pair<QString, QString>> chips() const;
    QString percentText() const { return QString::number(percentage()) + u'%'; }
    // "Export completed" or "All <n> items completed"; none until completed.
    std::optional<QString> completionText() const;
    bool showsRail() const { return showsQueueRail && total >= 2; }
    // One bar per file for the first 12 files.
    std::vector<Bar> railBars() const;
    // Bar `index` when the shown position is `position`.
    static Bar barAt(int index, int position, bool isProcessing);
    // As barAt, with a closed file that failed drawn failed instead of done.
    Bar barFor(int index, int position) const;
    // The position the status card's spring follows: the shown position for a batch of at least
    // one file, 0 for an empty one.
    int watchedPosition() const;
    // "+<n>" beyond 12 files.
    std::optional<QString> railOverflow() const;
    QString stateSymbol() const;

    // A completion pop-up starts only on an upward crossing of 1.
    static bool crossesCompletion(double oldProgress, double newProgress) { return oldProgress < 1 && newProgress >= 1; }
};

class BatchQueueStatusView : public QWidget {
    Q_OBJECT
public:
    explicit BatchQueueStatusView(BatchQueueStatusState state = {}, QWidget* parent = nullptr);

    const BatchQueueStatusState& state() const { return state_; }
    void setState(BatchQueueStatusState state);
    bool isShowingCompletionPulse() const { return completionPulse_; }
    // The pop-up's scale and opacity (0 gone, 1 shown).
    double completionPopAmount() const { return pop_->value(); }
    // The rail's position and size as the springs show them.
    double shownRailPosition() const { return position_->value(); }
    double shownRailTotal() const { return total_->value(); }
    // How far the completion row has come in (0 to 1) from the bottom edge.
    double completionRowAmount() const { return completionRow_->value(); }
    double shownProgress() const { return shownProgress_->value(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Where the card's parts sit for the current size.
    struct CardGeometry {
        QRectF frame;    // the whole card
        QRectF content;  // inside the padding
        QRectF icon;     // the state icon's circle
        QBrush iconFill;
    };
    CardGeometry cardGeometry() const;
    // The steps of paintEvent, top to bottom.
    void paintCard(QPainter& painter, const CardGeometry& card);
    void paintStateIcon(QPainter& painter, const CardGeometry& card) const;
    double paintHeaderTrailing(QPainter& painter, const CardGeometry& card) const;
    void paintHeaderLines(QPainter& painter, const CardGeometry& card, double textRight) const;
    double paintProgressBar(QPainter& painter, const CardGeometry& card) const;
    double paintCompletionRow(QPainter& painter, const CardGeometry& card, double y) const;
    void paintQueueRail(QPainter& painter, const CardGeometry& card, double top) const;
    void paintCompletionPop(QPainter& painter, const CardGeometry& card) const;

    int contentHeight() const;
    void refreshActivity();
    // The parts that move on their own: the state icon (its symbol breathes while busy), the
    // percentage and the progress bar with its glow.
    QRect iconArea() const;
    QRect percentArea() const;
    QRect barArea() const;

    BatchQueueStatusState state_;
    bool completionPulse_ = false;
    AnimatedValue* shownProgress_;
    AnimatedValue* pop_;
    AnimatedValue* activity_;
    AnimatedValue* position_;
    AnimatedValue* total_;
    AnimatedValue* completionRow_;
    QString completionText_;  // kept while the row leaves
    DesignPainting::PaintLayer background_;  // the card and the icon's circle
};

}  // namespace kivo
