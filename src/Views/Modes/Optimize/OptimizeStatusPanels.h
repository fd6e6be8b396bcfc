#pragma once

// The two panels below Smart Optimize's drop card: the results panel (once a file has finished:
// header with the queue chip and, while the log box is open, the stage and route badges; the
// batch status card; the queue dock; the log toggle and box; one row per result) and the compact
// status panel (status with the stage line and the item and route badges, a tinted progress bar
// while a batch runs, the queue dock, the log toggle and box). They show what they are given and
// keep no state of the mode; the toggle and the dock's retry call back.

#include "Engines/Optimize/VideoOptimizerTypes.h"
#include "Modes/Optimize/OptimizePresenters.h"
#include "Views/DesignSystem/BatchQueueStatusView.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/DesignSystem/VedeSurface.h"
#include "Views/DesignSystem/WrappedTextLines.h"
#include "Views/Modes/Shared/BatchResultRow.h"

#include <QAbstractButton>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace kivo {

// The colours of every badge and of the compact progress bar, taken from the route label.
struct OptimizeBadgeColours {
    QColor foreground;
    QColor fill;
    QColor border;

    static OptimizeBadgeColours of(OptimizePresenters::RouteTone tone);
};

// What both panels show (read from the controller).
struct OptimizePanelState {
    QString statusText;
    std::optional<QString> stageText;
    std::optional<QString> routeText;
    std::optional<QString> currentItemText;
    double displayedProgress = 0;
    bool isProcessing = false;
    QStringList logs;
    std::optional<QString> failedURL;
    // Why it failed, in words.
    QString failedReason;
    // Files that failed since the session began (the status card's failed count).
    int failedCount = 0;
    bool isLogsExpanded = false;
    QString queueChipLabel;
    std::vector<VideoOptimizer::Result> stats;
    int currentIndex = 0;
    std::optional<QString> currentFile;
    int total = 0;
    std::optional<QString> errorMessage;
    OptimizePresenters::RouteTone tone = OptimizePresenters::RouteTone::standard;
};

// A capsule badge: the title in the tone's foreground on its fill, edged with its border.
class OptimizeRouteBadge : public QWidget {
    Q_OBJECT
public:
    explicit OptimizeRouteBadge(QWidget* parent = nullptr);
    void setBadge(const QString& title, const OptimizeBadgeColours& colours);
    const QString& title() const { return title_; }
    const OptimizeBadgeColours& colours() const { return colours_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    OptimizeBadgeColours colours_;
};

// A value-only chip (the capsule label with an empty title) whose value can change.
class OptimizeValueChip : public QWidget {
    Q_OBJECT
public:
    explicit OptimizeValueChip(QWidget* parent = nullptr);
    void setValue(const QString& value);
    const QString& value() const { return value_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString value_;
};

// A thin linear progress bar in one colour.
class OptimizeProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit OptimizeProgressBar(QWidget* parent = nullptr);
    void setProgress(double value, const QColor& colour);
    double value() const { return value_; }
    const QColor& colour() const { return colour_; }
    QSize sizeHint() const override { return {120, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double value_ = 0;
    QColor colour_;
};

// "Technical details" with the log count and a chevron; flips the log box.
class OptimizeLogToggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit OptimizeLogToggle(QWidget* parent = nullptr);
    void setState(int logCount, bool expanded);
    QString countText() const;
    QString chevronSymbol() const { return expanded_ ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int count_ = 0;
    bool expanded_ = false;
};

// "Pipeline" with a status word, over the last ten log lines in a dark scroll box.
class OptimizeLogBox : public QWidget {
    Q_OBJECT
public:
    explicit OptimizeLogBox(QWidget* parent = nullptr);
    void setState(const QStringList& logs, const QString& statusWord, bool isProcessing);
    QStringList shownLines() const { return shown_; }
    QString statusWord() const;
    QScrollArea* scrollArea() const { return scroll_; }

private:
    QLabel* status_;
    QScrollArea* scroll_;
    QWidget* lines_;
    QVBoxLayout* linesLayout_;
    QStringList shown_;
    bool followsNewest_ = true;
};

// One finished file: name and saving, the sizes and time, the codecs and bit rates.
class OptimizeResultRow : public BatchResultRow {
    Q_OBJECT
public:
    explicit OptimizeResultRow(const VideoOptimizer::Result& result, QWidget* parent = nullptr);
    const VideoOptimizer::Result& result() const { return result_; }

private:
    VideoOptimizer::Result result_;
};

// What both panels share: the queue dock, the error line, the log toggle and box.
class OptimizePanelBase : public VedeSurface {
    Q_OBJECT
public:
    QueueActionDock* dock() const { return dock_; }
    OptimizeLogToggle* logToggle() const { return toggle_; }
    OptimizeLogBox* logBox() const { return logBox_; }
    QLabel* errorLabel() const { return error_; }

signals:
    void logsToggled();

protected:
    OptimizePanelBase(VedeSurfaceStyle style, QueueActionDock::ItemsBinding items, QueueActionDock::Retry retry,
                      QWidget* parent);
    void applyShared(const OptimizePanelState& state, bool showsLogBox, const QString& statusWord);

    QueueActionDock* dock_;
    OptimizeLogToggle* toggle_;
    OptimizeLogBox* logBox_;
    FailureLabel* error_;
};

class OptimizeResultsPanel : public OptimizePanelBase {
    Q_OBJECT
public:
    OptimizeResultsPanel(QueueActionDock::ItemsBinding items, QueueActionDock::Retry retry, QWidget* parent = nullptr);
    void setState(const OptimizePanelState& state);

    QLabel* subtitle() const { return subtitle_; }
    OptimizeValueChip* queueChip() const { return queueChip_; }
    OptimizeRouteBadge* stageBadge() const { return stageBadge_; }
    OptimizeRouteBadge* routeBadge() const { return routeBadge_; }
    BatchQueueStatusView* statusView() const { return status_; }
    std::vector<OptimizeResultRow*> rows() const;

private:
    QLabel* subtitle_;
    OptimizeValueChip* queueChip_;
    OptimizeRouteBadge* stageBadge_;
    OptimizeRouteBadge* routeBadge_;
    BatchQueueStatusView* status_;
    QWidget* rowsHost_;
    QVBoxLayout* rowsLayout_;
    std::vector<VideoOptimizer::Result> shownStats_;
};

class OptimizeCompactPanel : public OptimizePanelBase {
    Q_OBJECT
public:
    OptimizeCompactPanel(QueueActionDock::ItemsBinding items, QueueActionDock::Retry retry, QWidget* parent = nullptr);
    void setState(const OptimizePanelState& state);

    QLabel* statusLabel() const { return status_; }
    ElidedTextLine* stageLine() const { return stageLine_; }
    OptimizeRouteBadge* itemBadge() const { return itemBadge_; }
    OptimizeRouteBadge* routeBadge() const { return routeBadge_; }
    OptimizeValueChip* logChip() const { return logChip_; }
    QWidget* progressRow() const { return progressRow_; }
    OptimizeProgressBar* progressBar() const { return bar_; }
    QLabel* percentLabel() const { return percent_; }

private:
    QLabel* status_;
    ElidedTextLine* stageLine_;
    OptimizeRouteBadge* itemBadge_;
    OptimizeRouteBadge* routeBadge_;
    OptimizeValueChip* logChip_;
    QWidget* progressRow_;
    OptimizeProgressBar* bar_;
    QLabel* percent_;
};

}  // namespace kivo
