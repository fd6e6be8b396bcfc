#pragma once

// The clip list card of the Join screen: the header (clip count, lead clip's order, layout
// pills, sort and clear) above the scrolling list of clip rows. Rows follow the library in
// place: a live move only moves rows, and a committed order (every clip a new id) rebinds the
// rows by position, so the row a drag started from lives on until the drag ends.

#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/VedeSurface.h"
#include "Views/Modes/Join/VideoRow.h"

#include <QAbstractButton>
#include <QPointer>
#include <QScrollArea>

#include <vector>

class QVariantAnimation;

namespace kivo {

class JoinModeController;

// A chip of the design system whose title and value change with the list, a point wider and
// taller than its capsule.
class JoinChipLabel : public TinyChipView {
    Q_OBJECT
public:
    explicit JoinChipLabel(QWidget* parent = nullptr) : TinyChipView(QString(), QString(), parent) {}
    QSize sizeHint() const override { return TinyChipView::sizeHint() + QSize(1, 1); }
};

// A pill of the layout picker.
class JoinLayoutPill : public QAbstractButton {
    Q_OBJECT
public:
    explicit JoinLayoutPill(const QString& title, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool selected_ = false;
};

// A 34-point square symbol button on a raised rounded background.
class JoinSquareButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit JoinSquareButton(const QString& symbol, QWidget* parent = nullptr);
    QString symbol() const { return symbol_; }
    QSize sizeHint() const override { return {34, 34}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
};

class JoinClipList : public QScrollArea {
    Q_OBJECT
public:
    JoinClipList(JoinModeController& controller, QWidget* parent = nullptr);

    // The rows in list order.
    const std::vector<VideoRow*>& rows() const { return rows_; }
    // Follows the library (called on every change of its clips).
    void sync();
    // Where row `index` stands once its move ends.
    static int rowTop(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void bindRow(VideoRow* row);
    void startDrag(VideoRow* row);
    void placeRows(bool animated);

    JoinModeController& controller_;
    QWidget* content_;
    std::vector<VideoRow*> rows_;
    // Row positions while the list moves: from -> to, driven by one animation.
    std::vector<std::pair<double, double>> motion_;
    QVariantAnimation* animation_;
    int shownWidth_ = 0;
};

class JoinClipsStage : public VedeSurface {
    Q_OBJECT
public:
    JoinClipsStage(JoinModeController& controller, QWidget* parent = nullptr);
    JoinClipList* list() const { return list_; }
    JoinChipLabel* clipsChip() const { return clipsChip_; }
    JoinChipLabel* leadChip() const { return leadChip_; }
    const std::vector<JoinLayoutPill*>& layoutPills() const { return pills_; }
    JoinSquareButton* sortButton() const { return sort_; }
    JoinSquareButton* clearButton() const { return clear_; }
    void sync();

private:
    JoinModeController& controller_;
    JoinChipLabel* clipsChip_;
    JoinChipLabel* leadChip_;
    std::vector<JoinLayoutPill*> pills_;
    JoinSquareButton* sort_;
    JoinSquareButton* clear_;
    JoinClipList* list_;
};

}  // namespace kivo
