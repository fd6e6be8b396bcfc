/*
 * Paints one clip card of the Join list and turns pointer and drag events into signals. The
 * setters store what the card shows and ask for a repaint; paintEvent() then works out the
 * geometry afresh from the widget's width. Hover lives in two places: hovering_ flips at once and
 * decides which buttons take clicks, while hover_ follows as an animated value that drives the
 * growth, the shadow and the buttons' reveal. A press is remembered in pressPoint_ and
 * pressedButton_, and the later move or release reads them to tell a drag, a button action and a
 * plain click apart.
 */
#include "Views/Modes/Join/VideoRow.h"

#include "Modes/Join/JoinPresenters.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/FileDropAction.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace kivo {

namespace {

constexpr double buttonSize = 24;
constexpr double buttonGap = 14;      // between the parts of the row
constexpr double rotationGap = 6;     // between the two rotation buttons
constexpr double padX = 12;
constexpr double padY = 10;
constexpr QSizeF thumbnailSize(80, 52);

// The switch has no default, so a compiler can warn when a new action lacks a symbol. The empty
// string at the end is reached only by a value outside the enum.
QString symbolOf(VideoRow::Action action) {
    switch (action) {
    case VideoRow::Action::preview: return QStringLiteral("play.rectangle");
    case VideoRow::Action::trim: return QStringLiteral("scissors");
    case VideoRow::Action::rotateLeft: return QStringLiteral("rotate.left");
    case VideoRow::Action::rotateRight: return QStringLiteral("rotate.right");
    case VideoRow::Action::remove: return QStringLiteral("xmark");
    }
    return {};
}

// The translucent fill standing in for the thin material.
QColor thinMaterial() { return withOpacity(VedeTheme::surfaceRaised(), 0.78); }

}  // namespace

QString VideoRow::clipMimeType() { return QStringLiteral("application/x-kivovideo-clip-id"); }

// The caller owns the result until it hands it on, for instance to a QDrag. The id is written as
// UTF-8 text without braces, which draggedClip() reads back.
QMimeData* VideoRow::clipDragData(const QUuid& clip) {
    auto* mime = new QMimeData;
    mime->setData(clipMimeType(), clip.toString(QUuid::WithoutBraces).toUtf8());
    return mime;
}

// Gives nothing for null data, for a drag without this type, and for text that does not parse as
// an id. Parsing failure shows as a null id, so a clip whose own id is null could never be
// recognised here.
std::optional<QUuid> VideoRow::draggedClip(const QMimeData* mime) {
    if (!mime || !mime->hasFormat(clipMimeType())) return std::nullopt;
    const QUuid id = QUuid::fromString(QString::fromUtf8(mime->data(clipMimeType())).trimmed());
    if (id.isNull()) return std::nullopt;
    return id;
}

// acceptsClip is asked only once a valid clip id has been read, so it never sees a foreign drag.
bool VideoRow::takesDrag(const QMimeData* mime) const {
    const std::optional<QUuid> clip = draggedClip(mime);
    return clip && (!acceptsClip || acceptsClip(*clip));
}

// Mouse tracking makes move events arrive with no button down, which mouseMoveEvent() needs to
// notice a pointer already over the row. hover_ is a child of the row, so the callback that
// captures this does not outlive it by more than the row's own teardown.
VideoRow::VideoRow(QWidget* parent) : QWidget(parent), hover_(new AnimatedValue(0, this)) {
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
    setAcceptDrops(true);
    hover_->onChange = [this] { update(); };
}

// Thumbnails are compared by cache key, not by pixels: copies sharing one image count as the same,
// while an equal picture loaded again counts as new and repaints. The folder is derived from the
// item, so it is compared in its derived form. A new shown field must be added both to the
// comparison and to the assignments, or its change goes unseen.
void VideoRow::setItem(const VideoItem& item) {
    const bool same = id_ == item.id && name_ == item.displayName && detectedOrder_ == item.detectedOrder &&
                      rotation_ == item.rotation && duration_ == item.duration && aspect_ == item.aspectKind &&
                      thumbnail_.cacheKey() == item.thumbnail.cacheKey() &&
                      folder_ == VideoRowPresenter::folderName(item);
    if (same) return;
    id_ = item.id;
    name_ = item.displayName;
    folder_ = VideoRowPresenter::folderName(item);
    detectedOrder_ = item.detectedOrder;
    rotation_ = item.rotation;
    duration_ = item.duration;
    aspect_ = item.aspectKind;
    thumbnail_ = item.thumbnail;
    update();
}

// The order of the list does not matter and a repeated action shows once, because buttonLayout()
// only asks whether an action is in it.
void VideoRow::setOfferedActions(std::vector<Action> actions) {
    offered_ = std::move(actions);
    update();
}

void VideoRow::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

// hovering_ changes before the animation has moved, so the buttons take clicks from the first
// moment of a hover and stop as soon as it ends.
void VideoRow::setHovering(bool hovering) {
    if (hovering_ == hovering) return;
    hovering_ = hovering;
    hover_->setTarget(hovering ? 1 : 0, Motion::spring(0.28, 0.86), !motionReduced());
    // Needed beside the animation's own repaints: the room left for the details depends on
    // hovering_ itself, not on the animated value.
    update();
}

// The hover value is not clamped here, so a spring that runs past 1 briefly grows the card past
// 1.01.
double VideoRow::scale() const { return 1.0 + 0.01 * hover_->value(); }

QSize VideoRow::sizeHint() const { return {560, cardHeight + rowSpacing}; }

// A row 560 wide gives a card from x = 6 to 554, 548 wide. The lower bound of 0 keeps a row
// narrower than its two margins from getting a negative width.
QRectF VideoRow::cardRect() const {
    return QRectF(sideMargin, 0, std::max(0, width() - 2 * sideMargin), cardHeight);
}

// Clamped because paintEvent() uses it as an opacity and as a scale factor, where a spring's
// overshoot past 0 or 1 has no place.
double VideoRow::buttonReveal() const { return std::clamp(hover_->value(), 0.0, 1.0); }

// Hit testing goes through this list, so buttons that are still fading out after the pointer left
// no longer take a press.
std::vector<std::pair<VideoRow::Action, QRectF>> VideoRow::shownButtons() const {
    if (!hovering_) return {};
    return buttonLayout();
}

// Keeps the buttons in the picture after hovering ends until the reveal has all but reached 0; the
// small threshold spares drawing an invisible tail of the animation.
std::vector<std::pair<VideoRow::Action, QRectF>> VideoRow::paintedButtons() const {
    if (!hovering_ && buttonReveal() <= 0.001) return {};
    return buttonLayout();
}

// Lays the offered buttons out from the card's right edge leftwards, so a missing one leaves no
// hole. In a row 560 wide with all five offered, the start is 554 - 12 = 542: remove spans 518 to
// 542, rotate right 480 to 504, rotate left 450 to 474, trim 412 to 436 and preview 374 to 398.
std::vector<std::pair<VideoRow::Action, QRectF>> VideoRow::buttonLayout() const {
    std::vector<std::pair<Action, QRectF>> shown;
    auto offered = [this](Action a) { return std::find(offered_.begin(), offered_.end(), a) != offered_.end(); };
    const QRectF card = cardRect();
    const double top = card.center().y() - buttonSize / 2;
    double right = card.right() - padX;
    auto place = [&](Action action, double gapAfter) {
        right -= buttonSize;
        // Placed from right to left but inserted at the front, so the result reads left to right
        // and its first entry is the leftmost button, which paintEvent() relies on.
        shown.insert(shown.begin(), {action, QRectF(right, top, buttonSize, buttonSize)});
        right -= gapAfter;
    };
    if (offered(Action::remove)) place(Action::remove, buttonGap);
    const bool left = offered(Action::rotateLeft);
    const bool rightTurn = offered(Action::rotateRight);
    // The narrow gap applies only when rotate left follows; a lone rotate button is spaced like
    // the others.
    if (rightTurn) place(Action::rotateRight, left ? rotationGap : buttonGap);
    if (left) place(Action::rotateLeft, buttonGap);
    if (offered(Action::trim)) place(Action::trim, buttonGap);
    if (offered(Action::preview)) place(Action::preview, buttonGap);
    return shown;
}

// Each button takes presses 2 points beyond its rectangle. The narrowest gap is 6, so the enlarged
// rectangles stay 2 apart and a point matches one button at most.
std::optional<VideoRow::Action> VideoRow::buttonAt(QPointF point) const {
    for (const auto& [action, rect] : shownButtons()) {
        if (rect.adjusted(-2, -2, 2, 2).contains(point)) return action;
    }
    return std::nullopt;
}

void VideoRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double h = hover_->value();
    const QRectF card = cardRect();
    // The hovered card grows by 1 % about its centre.
    painter.translate(card.center());
    painter.scale(scale(), scale());
    painter.translate(-card.center());

    const QPainterPath shape = DesignPainting::roundedRect(card, 22);
    // From rest to full hover the shadow's opacity goes from 0.06 to 0.12 and its size from 12 to
    // 18.
    DesignPainting::drawShadow(painter, shape, blackAt(0.06 + 0.06 * h), 12 + 6 * h, QPointF(0, 8));
    // Selection replaces the hover outline altogether; an unselected card's outline goes from 0.12
    // to 0.30 white as the hover comes in.
    const QColor outline = selected_ ? withOpacity(KivoV2::accent(AppMode::join), 0.55) : whiteAt(0.12 + 0.18 * h);
    DesignPainting::fillRounded(painter, card, 22, thinMaterial(), outline);

    const QRectF thumb(card.left() + padX, card.center().y() - thumbnailSize.height() / 2, thumbnailSize.width(),
                       thumbnailSize.height());
    paintThumbnail(painter, thumb);

    // The buttons scale from nothing about their centres and fade in while the grip fades out;
    // leaving, they shrink and fade out while the grip comes back. The details make room for the
    // buttons the row shows once the change is over.
    const std::vector<std::pair<Action, QRectF>> buttons = paintedButtons();
    const double reveal = buttonReveal();
    double trailing = card.right() - padX;
    const QRectF grip(trailing - buttonSize, card.center().y() - buttonSize / 2, buttonSize, buttonSize);
    if (buttons.empty() || reveal < 1) {
        // The grip: a sign that the row can be dragged.
        painter.save();
        // With no actions offered there are no buttons to give way to, so the grip stays opaque
        // even at a full reveal.
        painter.setOpacity(buttons.empty() ? 1.0 : 1.0 - reveal);
        SymbolCatalog::draw(painter, grip, QStringLiteral("line.3.horizontal"), VedeTheme::textMuted(), 13);
        painter.restore();
    }
    for (const auto& [action, rect] : buttons) {
        // On the first frame of a hover the buttons are listed while the reveal is still 0.
        // Scaling by 0 would collapse the painter's transform, so nothing is drawn then.
        if (reveal <= 0) break;
        painter.save();
        painter.setOpacity(reveal);
        painter.translate(rect.center());
        painter.scale(reveal, reveal);
        painter.translate(-rect.center());
        DesignPainting::fillCircle(painter, rect, thinMaterial(), whiteAt(0.18));
        SymbolCatalog::draw(painter, rect, symbolOf(action), VedeTheme::textPrimary(), 11);
        painter.restore();
    }
    const std::vector<std::pair<Action, QRectF>> settled = shownButtons();
    // Taken from the settled buttons, not the painted ones, so the text is laid out once per hover
    // change and does not reflow on each frame. In a row 560 wide the details start at 112 and get
    // 384 points beside the grip, or 240 with all five buttons. In a narrow row this width can go
    // below 0, which paintDetails() checks.
    trailing = settled.empty() ? grip.left() : settled.front().second.left();
    paintDetails(painter, QRectF(thumb.right() + buttonGap, card.top(), trailing - 8 - buttonGap - thumb.right() - buttonGap,
                                 card.height()));
}

// Fills the rounded well and centres the picture in it, 3 points in from the edge. The clip keeps
// the picture's corners inside the rounding, and the save and restore stop it from reaching later
// drawing. Without a thumbnail only the gradient is drawn.
void VideoRow::paintWell(QPainter& painter, const QRectF& frame) {
    painter.save();
    const QPainterPath clip = DesignPainting::roundedRect(frame, 14);
    painter.setClipPath(clip);
    QLinearGradient gradient(frame.topLeft(), frame.bottomRight());
    gradient.setColorAt(0, withOpacity(VedeTheme::textSecondary(), 0.14));
    gradient.setColorAt(1, withOpacity(VedeTheme::textSecondary(), 0.06));
    painter.fillPath(clip, gradient);
    const QRectF inner = frame.adjusted(3, 3, -3, -3);
    if (!thumbnail_.isNull()) {
        // Scaled once per image (the list repaints often while a drag moves rows).
        const QSize target = thumbnail_.size().scaled(inner.size().toSize() * devicePixelRatioF(), Qt::KeepAspectRatio);
        if (scaledKey_ != thumbnail_.cacheKey() || scaledThumbnail_.size() != target) {
            scaledThumbnail_ = QPixmap::fromImage(thumbnail_.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            // The pixmap holds device pixels. Giving it the ratio makes it draw at its size in
            // points, which the centring below reads back.
            scaledThumbnail_.setDevicePixelRatio(devicePixelRatioF());
            scaledKey_ = thumbnail_.cacheKey();
        }
        const QSizeF shown = scaledThumbnail_.deviceIndependentSize();
        painter.drawPixmap(QPointF(inner.center().x() - shown.width() / 2, inner.center().y() - shown.height() / 2),
                           scaledThumbnail_);
    }
    painter.restore();
}

void VideoRow::paintThumbnail(QPainter& painter, const QRectF& frame) {
    // The rounded well with its picture is kept as a picture of its own while the row is not
    // scaled (its clipped fill would otherwise wait for Qt's painting threads on every repaint).
    if (painter.worldTransform().type() <= QTransform::TxTranslate) {
        const double dpr = devicePixelRatioF();
        // One spare pixel each way beyond the rounded size: the 80 by 52 frame becomes 81 by 53 at
        // a ratio of 1 and 161 by 105 at 2.
        const QSize pixels = (frame.size() * dpr).toSize() + QSize(1, 1);
        const qint64 key = thumbnail_.isNull() ? 0 : thumbnail_.cacheKey();
        // The kept picture is made again when the thumbnail, the frame's size or the screen's
        // pixel ratio changes, the last for instance when the window moves to another screen.
        if (well_.isNull() || wellKey_ != key || well_.size() != pixels || well_.devicePixelRatio() != dpr) {
            well_ = QPixmap(pixels);
            well_.setDevicePixelRatio(dpr);
            well_.fill(Qt::transparent);
            // This painter ends with the block, before well_ is drawn below; a pixmap should not
            // be drawn from while a painter is still active on it.
            QPainter layer(&well_);
            layer.setRenderHints(painter.renderHints());
            paintWell(layer, QRectF(QPointF(0, 0), frame.size()));
            wellKey_ = key;
        }
        painter.drawPixmap(frame.topLeft(), well_);
    } else {
        paintWell(painter, frame);
    }
    if (thumbnail_.isNull()) {
        SymbolCatalog::draw(painter, frame.adjusted(3, 3, -3, -3), QStringLiteral("film"), VedeTheme::textSecondary(), 18);
    }
    // The badge is anchored 6 points inside the top right corner, so a longer label grows to the
    // left. Its width is the text plus 6 points on either side.
    if (aspect_) {
        const QString badge = label(*aspect_);
        const QFont font = DesignPainting::font(9, QFont::Bold);
        const double w = DesignPainting::textWidth(font, badge) + 12;
        const QRectF pill(frame.right() - 6 - w, frame.top() + 6, w, 9 + 6 + 2);
        DesignPainting::fillCapsule(painter, pill, thinMaterial(), QColor(Qt::transparent));
        painter.setFont(font);
        painter.setPen(VedeTheme::textPrimary());
        painter.drawText(pill, Qt::AlignCenter, badge);
    }
}

// Centres a block of 18 + 6 + 31 = 55 points in the card: at a height of 76 the name starts at
// 10.5 and the chips at 34.5. The chips come first in their line and the folder takes what they
// leave.
void VideoRow::paintDetails(QPainter& painter, const QRectF& area) {
    if (area.width() <= 0) return;
    constexpr double nameHeight = 18;
    constexpr double chipHeight = 31;
    const double top = area.center().y() - (nameHeight + 6 + chipHeight) / 2;
    painter.setFont(DesignPainting::font(14, QFont::DemiBold));
    painter.setPen(VedeTheme::textPrimary());
    DesignPainting::drawElidedText(painter, QRectF(area.left(), top, area.width(), nameHeight), name_,
                                   Qt::AlignLeft | Qt::AlignVCenter);

    // A temporary item rebuilt from the stored fields, because the presenter's chip functions take
    // an item and the row keeps none.
    VideoItem shown(QString(), name_, QString(), std::nullopt, detectedOrder_, {}, 0, rotation_, aspect_, duration_);
    std::vector<ChipText> chips{VideoRowPresenter::orderChip(shown)};
    if (auto chip = VideoRowPresenter::rotationChip(shown)) chips.push_back(*chip);
    if (auto chip = VideoRowPresenter::durationChip(shown)) chips.push_back(*chip);
    double x = area.left();
    const double chipTop = top + nameHeight + 6;
    painter.save();
    painter.setClipRect(area);
    for (const ChipText& chip : chips) {
        const QSizeF size = TinyChip::size(chip.title, chip.value);
        // The first chip that does not fit ends the line, so a later, narrower one never jumps
        // ahead of it. The folder then gets the rest: in an area from 112 to 496, chips 60 and 80
        // wide move x to 180 and then 268, leaving 228.
        if (x + size.width() > area.right()) break;
        TinyChip::paint(painter, QPointF(x, chipTop), chip.title, chip.value, VedeTheme::textPrimary());
        x += size.width() + 8;
    }
    // The gap added after the last chip can carry x past the right edge, which leaves no room for
    // the folder.
    if (x < area.right()) {
        painter.setFont(DesignPainting::font(11, QFont::Medium));
        painter.setPen(VedeTheme::textSecondary());
        DesignPainting::drawElidedText(painter, QRectF(x, chipTop, area.right() - x, chipHeight), folder_,
                                       Qt::AlignLeft | Qt::AlignVCenter);
    }
    painter.restore();
}

void VideoRow::enterEvent(QEnterEvent* event) {
    setHovering(true);
    QWidget::enterEvent(event);
}

void VideoRow::leaveEvent(QEvent* event) {
    setHovering(false);
    QWidget::leaveEvent(event);
}

// Records the press without emitting anything, since only the next move or release shows what it
// was. Accepting the event keeps it from going on to the parent widget.
void VideoRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressPoint_ = event->position();
    pressedButton_ = buttonAt(event->position());
    event->accept();
}

void VideoRow::mouseMoveEvent(QMouseEvent* event) {
    // Catches a pointer that moves inside the row while it does not count as hovered, for example
    // after setHovering(false) was called from outside.
    if (!hovering_ && rect().contains(event->position().toPoint())) setHovering(true);
    // A press that began on a button never turns into a drag, however far the pointer goes.
    if (!pressPoint_ || pressedButton_ || !(event->buttons() & Qt::LeftButton)) return;
    if ((event->position() - *pressPoint_).manhattanLength() < QApplication::startDragDistance()) return;
    // Cleared before the signal, so further moves do not start a second drag and the release is
    // not taken for a click. A slot that runs a drag's own event loop also finds no press pending.
    pressPoint_.reset();
    emit dragStarted();
}

// Without a remembered press, because a drag began or the press was not taken here, the release
// goes to the base class.
void VideoRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressPoint_) return QWidget::mouseReleaseEvent(event);
    // The press state is copied and cleared before any signal, so a slot that leads to new events
    // on this row does not meet the old press.
    const std::optional<Action> pressed = pressedButton_;
    pressPoint_.reset();
    pressedButton_.reset();
    if (pressed) {
        // The release must be over the button that was pressed. Sliding off it cancels the action,
        // and it does not become a click on the row either.
        if (buttonAt(event->position()) == pressed) emit actionTriggered(*pressed);
        return;
    }
    emit clicked();
}

// A clip drag of this list is taken as a copy too: a row never answers "moved", so no drag
// source is ever told to remove what it dragged. Any other drag is left to the widgets around
// the row: the one that takes its enter (the Join screen, for files) gets its moves, its drop
// and its leave.
void VideoRow::dragEnterEvent(QDragEnterEvent* event) {
    if (!takesDrag(event->mimeData()) || !FileDropAction::acceptAsCopy(event)) return event->ignore();
    emit dragEnteredRow();
}

// Checked again on each move, because acceptsClip can be replaced or change its answer during a
// drag.
void VideoRow::dragMoveEvent(QDragMoveEvent* event) {
    if (!takesDrag(event->mimeData())) return event->ignore();
    FileDropAction::acceptAsCopy(event);
}

// The signal carries no id, so the receiver has to know from its own state which clip is being
// dragged.
void VideoRow::dropEvent(QDropEvent* event) {
    if (!takesDrag(event->mimeData())) return event->ignore();
    if (!FileDropAction::acceptAsCopy(event)) return;
    emit droppedOnRow();
}

}  // namespace kivo
