#pragma once

// The lower card of the Join screen: the running join (status, file, clip count, percentage,
// bar, cancel), its technical details (the last log lines, live), the waiting joins ("Next",
// move up, move down, remove), the finished ones ("Recent": the last three, the total, retry,
// reveal, remove, clear) and the primary "Join" / "Add to Queue" button. It shows what the
// queue publishes and updates its parts in place: a progress tick repaints the card only.

#include "Modes/Join/JoinPresenters.h"
#include "Views/DesignSystem/VedeSurface.h"

#include <QAbstractButton>
#include <QScrollArea>

#include <vector>

namespace kivo {

class JoinModeController;
class SoftPrimaryButton;

class JoinRunningCard : public QWidget {
    Q_OBJECT
public:
    explicit JoinRunningCard(QWidget* parent = nullptr);
    void setModel(const RunningCardModel& model);
    const RunningCardModel& model() const { return model_; }
    QRectF cancelRect() const;
    // The help text shown for the point `at` (the cancel button's), empty elsewhere.
    QString helpTextAt(QPointF at) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {320, sizeHint().height()}; }

signals:
    void cancelClicked();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    RunningCardModel model_;
};

class JoinJobRow : public QWidget {
    Q_OBJECT
public:
    explicit JoinJobRow(QWidget* parent = nullptr);
    void setModel(const JobRowModel& model);
    const JobRowModel& model() const { return model_; }
    // The buttons left to right; std::nullopt stands for the remove button.
    std::vector<std::pair<std::optional<JobRowAction>, QRectF>> buttons() const;
    // A failed job's row is taller: its reason takes a line of its own.
    QSize sizeHint() const override { return {320, model_.reason.isEmpty() ? 46 : 60}; }

signals:
    void actionClicked(kivo::JobRowAction action);
    void removeClicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    JobRowModel model_;
};

// A titled group of job rows; the rows follow the jobs by id.
class JoinQueueGroup : public QWidget {
    Q_OBJECT
public:
    JoinQueueGroup(const QString& title, bool clearable, QWidget* parent = nullptr);
    void setRows(const std::vector<JobRowModel>& rows, int count);
    const std::vector<JoinJobRow*>& rows() const { return rows_; }
    int count() const { return count_; }
    QAbstractButton* clearButton() const { return clear_; }
    QString shownTitle() const;

signals:
    void actionClicked(const QUuid& id, kivo::JobRowAction action);
    void removeClicked(const QUuid& id);
    void clearClicked();

private:
    QString title_;
    int count_ = 0;
    QWidget* header_;
    QAbstractButton* clear_ = nullptr;
    std::vector<JoinJobRow*> rows_;
};

class JoinTechnicalDetails : public QWidget {
    Q_OBJECT
public:
    explicit JoinTechnicalDetails(QWidget* parent = nullptr);
    void setModel(const TechnicalDetailsModel& model, bool expanded);
    QAbstractButton* toggle() const { return toggle_; }
    bool isExpanded() const { return expanded_; }
    QStringList shownLines() const { return model_.lines; }

signals:
    void toggleClicked();

private:
    TechnicalDetailsModel model_;
    bool expanded_ = false;
    QAbstractButton* toggle_;
    QWidget* headline_;
    QWidget* logArea_;
    QWidget* log_;
};

class JoinQueuePanel : public VedeSurface {
    Q_OBJECT
public:
    explicit JoinQueuePanel(JoinModeController& controller, QWidget* parent = nullptr);
    // Shows the controller's panel model now.
    void sync();

    JoinRunningCard* runningCard() const { return running_; }
    JoinQueueGroup* nextGroup() const { return next_; }
    JoinQueueGroup* recentGroup() const { return recent_; }
    JoinTechnicalDetails* details() const { return details_; }
    SoftPrimaryButton* primaryButton() const { return primary_; }

private:
    JoinModeController& controller_;
    JoinRunningCard* running_;
    JoinQueueGroup* next_;
    JoinQueueGroup* recent_;
    JoinTechnicalDetails* details_;
    SoftPrimaryButton* primary_;
};

}  // namespace kivo
