/*
 * Paints a media player's current frame, turned and fitted, on black. Each new frame asks for a
 * repaint, and painting turns the painter about the centre of the fitted rectangle. The widget's
 * size and the turn also limit the size of the decoded frames, so that limit is renewed whenever
 * either changes.
 */
#include "Views/Modes/Join/RotatedPlayerView.h"

#include "Platform/Media/MediaPlayer.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {
// Every value but none counts as a quarter turn, with width and height swapped; a half turn would
// not fit this test.
bool isQuarterTurn(VideoItem::Rotation rotation) { return rotation != VideoItem::Rotation::none; }
}  // namespace

RotatedPlayerView::RotatedPlayerView(QWidget* parent) : QWidget(parent), player_(new MediaPlayer(this)) {
    // Qt does not clear the background with this set, so paintEvent() has to cover the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(player_, &MediaPlayer::frameChanged, this, qOverload<>(&QWidget::update));
    updateFrameBox();
}

RotatedPlayerView::~RotatedPlayerView() = default;

void RotatedPlayerView::load(const QString& url, VideoItem::Rotation rotation) {
    const bool turnChanged = rotation != rotation_;
    rotation_ = rotation;
    if (turnChanged) updateFrameBox();
    if (player_->source() != url) {
        player_->setSource(url);
        player_->play();
    }
    update();
}

void RotatedPlayerView::unload() {
    player_->stop();
    update();
}

// A 1920 x 1080 frame turned into 860 x 540 counts as 1080 x 1920; the scale is min(0.796, 0.281),
// giving 303.75 x 540. Small pictures are scaled up. Empty input gives an empty rectangle.
QRectF RotatedPlayerView::pictureRect(const QSizeF& frameSize, VideoItem::Rotation rotation, const QRectF& bounds) {
    if (frameSize.isEmpty() || bounds.isEmpty()) return {};
    const QSizeF shown = isQuarterTurn(rotation) ? frameSize.transposed() : frameSize;
    const double scale = std::min(bounds.width() / shown.width(), bounds.height() / shown.height());
    const QSizeF fitted(shown.width() * scale, shown.height() * scale);
    return QRectF(bounds.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

void RotatedPlayerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const Frame& frame = player_->currentFrame();
    if (frame.isNull()) return;
    const QRectF target = pictureRect(QSizeF(frame.size()), rotation_, QRectF(rect()));
    if (target.isEmpty()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(target.center());
    // Qt's y axis points down, so a positive angle turns clockwise on screen: left (-90) is a
    // quarter turn counter-clockwise, right (+90) clockwise.
    painter.rotate(rawValue(rotation_));
    // The painter is already turned, so the sides are swapped back: a 303.75 x 540 target is drawn
    // as 540 x 303.75.
    const QSizeF drawn = isQuarterTurn(rotation_) ? target.size().transposed() : target.size();
    painter.drawImage(QRectF(QPointF(-drawn.width() / 2, -drawn.height() / 2), drawn), frame.image());
}

void RotatedPlayerView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateFrameBox();
}

void RotatedPlayerView::updateFrameBox() {
    // Decode no larger than the picture is shown (in device pixels), before the turn.
    const double ratio = devicePixelRatioF();
    QSize box(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio)));
    if (isQuarterTurn(rotation_)) box.transpose();
    player_->setMaximumFrameSize(box.width() > 16 && box.height() > 16 ? box : QSize());
}

}  // namespace kivo
