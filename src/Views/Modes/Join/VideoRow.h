#pragma once

// One clip of the Join list: the thumbnail with its aspect badge, the name, the order, turn and
// duration chips and the folder, and, while the pointer is over it, round buttons (preview,
// trim, rotate left and right, remove) in place of the grip. The row edits nothing: its buttons
// and its drag report to whoever placed it. A button whose action is not offered never shows.
// The whole row is the drag source of its clip and a drop target for a dragged clip of this
// list only: any other drag (files from a file manager, text) goes on to the widgets around it.

#include "Models/VideoItem.h"

#include <QMimeData>
#include <QPixmap>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace kivo {

class AnimatedValue;

class VideoRow : public QWidget {
    Q_OBJECT
public:
    // The buttons a row can offer.
    enum class Action { preview, trim, rotateLeft, rotateRight, remove };

    // The clip's card is this tall; below it the row keeps room for its shadow and the list's
    // spacing.
    static constexpr int cardHeight = 76;
    static constexpr int rowSpacing = 10;
    static constexpr int sideMargin = 6;

    explicit VideoRow(QWidget* parent = nullptr);

    // A row's drag carries its clip's id under a type of this app's own and nothing else (a row
    // dropped outside the app gives no text or file to whatever is there); a drag without that
    // type is never a clip drag, whatever text it has.
    static QString clipMimeType();
    static QMimeData* clipDragData(const QUuid& clip);
    static std::optional<QUuid> draggedClip(const QMimeData* mime);
    // Which clip drags this row takes (set by the list: the clip whose drag is under way). With
    // none set, it takes every clip drag.
    std::function<bool(const QUuid& clip)> acceptsClip;

    // Repaints only when something shown changed.
    void setItem(const VideoItem& item);
    const QUuid& itemID() const { return id_; }
    void setOfferedActions(std::vector<Action> actions);
    void setSelected(bool selected);

    bool isHovering() const { return hovering_; }
    void setHovering(bool hovering);
    // The buttons shown now, left to right, with their rectangles.
    std::vector<std::pair<Action, QRectF>> shownButtons() const;
    // 1.01 while hovered, 1 otherwise (animated).
    double scale() const;
    // How far the round buttons have come in: 0 gone (the grip shows), 1 in full. They scale from
    // nothing and fade in with the hover spring, and shrink and fade out the same way.
    double buttonReveal() const;
    // The buttons drawn now, while they come or go (shownButtons() are those that take clicks).
    std::vector<std::pair<Action, QRectF>> paintedButtons() const;

    QSize sizeHint() const override;

signals:
    void actionTriggered(kivo::VideoRow::Action action);
    void clicked();
    // The pointer moved far enough with the button down: the row's drag begins.
    void dragStarted();
    // A drag of a clip entered this row; a drag was dropped on it.
    void dragEnteredRow();
    void droppedOnRow();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    bool takesDrag(const QMimeData* mime) const;
    std::vector<std::pair<Action, QRectF>> buttonLayout() const;
    QRectF cardRect() const;
    void paintThumbnail(QPainter& painter, const QRectF& frame);
    void paintWell(QPainter& painter, const QRectF& frame);
    void paintDetails(QPainter& painter, const QRectF& area);
    std::optional<Action> buttonAt(QPointF point) const;

    QUuid id_;
    QString name_;
    QString folder_;
    std::optional<std::int64_t> detectedOrder_;
    VideoItem::Rotation rotation_ = VideoItem::Rotation::none;
    std::optional<double> duration_;
    std::optional<VideoItem::AspectKind> aspect_;
    QImage thumbnail_;
    QPixmap scaledThumbnail_;
    qint64 scaledKey_ = -1;
    QPixmap well_;  // the thumbnail's rounded well with its picture
    qint64 wellKey_ = -1;
    std::vector<Action> offered_;
    bool hovering_ = false;
    bool selected_ = false;
    AnimatedValue* hover_;
    std::optional<QPointF> pressPoint_;
    std::optional<Action> pressedButton_;
};

}  // namespace kivo
