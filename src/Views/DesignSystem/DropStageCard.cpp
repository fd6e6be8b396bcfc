/*
 * Paints a card that blends between a tall empty stage and a compact active one, driven by a plain
 * state value and five animated numbers. setState() compares the old and new state and gives the
 * drag, face and phase springs their targets, while two endless loops drive the halo, the rail and
 * the processing symbol. A change in a number requests a repaint, limited to a small area where
 * only the icon or symbol moves. paintEvent() then reads the current numbers, draws the cached
 * frame and lays the two stages over each other at opposite opacities.
 */
#include "Views/DesignSystem/DropStageCard.h"

#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/SharedStateBadge.h"
#include "Views/DesignSystem/SymbolCatalog.h"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr double kCornerRadius = 30;
constexpr int kEmptyMinimumHeight = 300;
constexpr int kActiveMinimumHeight = 150;
}  // namespace

// --- derived values --------------------------------------------------------------------------

SharedTaskPhase DropStageCardState::phase() const {
    // The order sets the priority: a drag or incoming files win even while the queue is
    // processing, and processing wins over a waiting queue. A detail line without any files still
    // counts as queued, in step with showsActiveStage().
    if (isTargeted || isReceiving) return SharedTaskPhase::receiving;
    if (isProcessing) return SharedTaskPhase::running;
    if (queueCount > 0) return SharedTaskPhase::queued;
    if (detail) return SharedTaskPhase::queued;
    return SharedTaskPhase::empty;
}

QString DropStageCardState::emptyHeadline() const {
    // Receiving is tested before targeting, so a drop still hovering while its files arrive reads
    // "Receiving files".
    if (isReceiving) return QStringLiteral("Receiving files");
    if (isTargeted) return QStringLiteral("Drop now");
    return title;
}

QString DropStageCardState::emptySubline() const {
    return isReceiving ? QStringLiteral("Preparing your queue") : subtitle;
}

QStringList DropStageCardState::shownChips() const {
    if (isReceiving) return {};
    return chips.mid(0, 3);
}

QString DropStageCardState::activeHeadline() const {
    if (isReceiving) return QStringLiteral("Adding to queue");
    if (isProcessing) return QStringLiteral("Processing queue");
    return QStringLiteral("Queue ready");
}

QString DropStageCardState::activeSymbol() const {
    return isProcessing ? QStringLiteral("waveform.path.ecg") : icon;
}

QString DropStageCardState::activeHint() const {
    return isTargeted ? QStringLiteral("Release to add more") : QStringLiteral("Drop more videos anytime");
}

QString DropStageCardState::targetSymbol() const {
    return isTargeted ? QStringLiteral("plus") : QStringLiteral("tray.and.arrow.down");
}

std::optional<QString> DropStageCardState::countBadge() const {
    if (queueCount < 1) return std::nullopt;
    return QString::number(queueCount);
}

// Swings between 0.10 and 0.26 around 0.18, which is also its value at phase 0 and so under
// reduced motion.
double DropStageCardState::haloAlpha(double pulsePhase) { return 0.18 + 0.08 * std::sin(pulsePhase); }

double DropStageCardState::railBarScale(int index, double pulsePhase) {
    // Between 0.70 and 1.00. Each bar runs one radian ahead of the one before it, so the bars
    // swell one after another as a wave instead of all together.
    return 0.85 + 0.15 * std::sin(pulsePhase + index);
}

// Repeats every three bars as 0.25, 0.43, 0.61, so the seventh bar (index 6) is back at 0.25.
double DropStageCardState::railBarOpacity(int index) { return 0.25 + 0.18 * (index % 3); }

// --- widget ----------------------------------------------------------------------------------

DropStageCard::DropStageCard(DropStageCardState state, QWidget* parent)
    : QWidget(parent),
      state_(std::move(state)),
      previousPhase_(state_.phase()),
      pulse_(new AnimatedValue(0, this)),
      activity_(new AnimatedValue(0, this)),
      drop_(new AnimatedValue(state_.shouldAnimateDrop() ? 1 : 0, this)),
      face_(new AnimatedValue(state_.showsActiveStage() ? 1 : 0, this)),
      phaseBlend_(new AnimatedValue(1, this)) {
    phaseBlend_->onChange = [this] { update(); };
    // The frame's outline gets stronger with the drag look, so the cached layer is stale at each
    // step of this spring.
    drop_->onChange = [this] {
        frameLayer_.invalidate();
        update();
    };
    // The pulse and the activity run as long as the card is shown: each repaints only what it
    // moves.
    pulse_->onChange = [this] { pulseChanged(); };
    // The symbol changes only while processing and shows only once the active face has begun to
    // come in; otherwise the tick costs no repaint.
    activity_->onChange = [this] {
        if (state_.isProcessing && face_->value() > 0.001) update(activeSymbolArea());
    };
    // The size hints are computed from the face value, so the layout has to be told at every step
    // for the card to grow or shrink smoothly; the shadow follows the card's rectangle.
    face_->onChange = [this] {
        updateGeometry();
        ShadowCasting::shadowsChanged(this);
        update();
    };
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    ShadowCasting::watch(this);
}

// Each watched value has its own spring: the drag and receiving flags 0.36 s (0.88), the queue
// count 0.42 s (0.84), the phase 0.38 s (0.86). Under reduced motion every change applies at
// once.
void DropStageCard::setState(DropStageCardState state) {
    if (state == state_) return;  // the same look: nothing to move or repaint
    // A hidden card takes its new look without a transition, so it does not come on screen halfway
    // through one.
    const bool animated = !motionReduced() && isVisible();
    if (state.accent != state_.accent) frameLayer_.invalidate();
    // These comparisons need both states, so they must stay ahead of the move below, after which
    // `state` no longer holds its values.
    const bool countChanged = state.queueCount != state_.queueCount;
    const SharedTaskPhase oldPhase = state_.phase();
    const bool phaseChanged = state.phase() != oldPhase;
    const bool processingChanged = state.isProcessing != state_.isProcessing;
    state_ = std::move(state);
    drop_->setTarget(state_.shouldAnimateDrop() ? 1 : 0, Motion::spring(0.36, 0.88), animated);
    // One spring serves the face even when several values change together: a new queue count picks
    // the count's spring, anything else the phase's.
    const Motion::Curve faceSpring = countChanged ? Motion::spring(0.42, 0.84) : Motion::spring(0.38, 0.86);
    face_->setTarget(state_.showsActiveStage() ? 1 : 0, faceSpring, animated);
    if (phaseChanged) {
        previousPhase_ = oldPhase;
        // The blend restarts from 0 even if an earlier one was still running; the badge then fades
        // from the phase just left, not from the one before it.
        phaseBlend_->jumpTo(0);
        phaseBlend_->setTarget(1, Motion::spring(0.38, 0.86), animated);
    }
    // The activity loop runs only while processing, so it has to be started or stopped here. This
    // restarts the halo from 0 too. A hidden card skips it because showEvent() starts the loops.
    if (processingChanged && isVisible()) startPulse();
    ShadowCasting::shadowsChanged(this);
    update();
}

int DropStageCard::heightFor(double face, bool minimum) const {
    const double empty = minimum ? kEmptyMinimumHeight : kEmptyMinimumHeight + 40;
    const double active = kActiveMinimumHeight;
    // Interpolates from the empty to the active height: the minimum goes from 300 to 150 and the
    // hint from 340 to 150, so at face 0.5 they are 225 and 245. The clamp keeps a spring that
    // overshoots from pushing the height past either end.
    return int(std::lround(empty + (active - empty) * std::clamp(face, 0.0, 1.0)));
}

QSize DropStageCard::sizeHint() const { return {600, heightFor(face_->value(), false)}; }

QSize DropStageCard::minimumSizeHint() const { return {300, heightFor(face_->value(), true)}; }

std::vector<ShadowSpec> DropStageCard::shadows() const {
    return {{DesignPainting::roundedRect(QRectF(rect()), kCornerRadius), blackAt(0.34), 22, QPointF(0, 12)}};
}

void DropStageCard::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startPulse();
}

void DropStageCard::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    pulse_->jumpTo(0);
    activity_->jumpTo(0);
}

// Each time the card comes on screen the halo phase restarts at 0 and runs 0 -> 2 pi in 1.6 s,
// forever; under reduced motion it stays at 0.
void DropStageCard::startPulse() {
    pulse_->jumpTo(0);
    activity_->jumpTo(0);
    if (motionReduced()) return;
    // Everything fed by the loops is a sine or cosine of the value, so wrapping from 2 pi to 0
    // shows no jump.
    pulse_->loop(kTwoPi, Motion::linear(1.6));
    if (state_.isProcessing) activity_->loop(kTwoPi, Motion::linear(1.2));
}

void DropStageCard::pulseChanged() {
    // The limits match those in paintEvent() and paintEmptyStage(), so a part that is still being
    // painted also keeps being repainted.
    if (drop_->value() > 0.001) {
        update();  // the receiving rail and the active stage's wash pulse with a drag
    } else if (face_->value() < 0.999) {
        update(emptyIconArea());  // the empty stage's icon breathes
    }
    // The active stage at rest shows nothing of the pulse.
}

QPointF DropStageCard::emptyIconCentre(const QRectF& frame) const {
    const QStringList chips = state_.shownChips();
    // Content block: icon 98.28, 15, headline 28, 5, subline 16, (15, chips 31).
    const double blockHeight = 98.28 + 15 + 28 + 5 + 16 + (chips.isEmpty() ? 0 : 15 + 31);
    // Centres the block vertically but never starts it less than 67 points down, leaving room for
    // the badge at the top. A 300-point card without chips gets (300 - 162.28) / 2 = 68.86; with
    // chips the block is 208.28 high, 45.86 would be too little, and 67 applies.
    const double top = frame.top() + std::max(18 + 25 + 24.0, (frame.height() - blockHeight) / 2);
    return {frame.center().x(), top + 49.14};
}

QRect DropStageCard::emptyIconArea() const {
    // The tile at its largest (6 % up with a drag) and its glow: blur 24 and two points, 8 down.
    const QPointF centre = emptyIconCentre(QRectF(rect()));
    const double w = 63 * 1.06 + 27;
    const double h = 49.14 * 1.06 + 27;
    // The 8 extra points go only to the bottom, where the glow is shifted. Rounding outwards keeps
    // partly covered edge pixels inside the repainted area.
    return QRectF(centre.x() - w, centre.y() - h, 2 * w, 2 * h + 8).toAlignedRect().intersected(rect());
}

QRect DropStageCard::activeSymbolArea() const {
    const QRectF content = QRectF(rect()).adjusted(24, 20, -24, -20);
    // Must stay the same centre as the fan in paintActiveStage(), 83 points from the card's left
    // edge, or the pulsing symbol would be repainted only in part.
    const QPointF fanCentre(content.left() + 59, content.center().y());
    // The symbol's glyph (27 points) with room to spare.
    return QRectF(fanCentre.x() - 24, fanCentre.y() - 24, 48, 48).toAlignedRect();
}

void DropStageCard::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(rect());
    // Springs may run past their targets; the clamp keeps opacities and colours derived from the
    // value within range.
    const double d = std::clamp(drop_->value(), 0.0, 1.0);
    // The outline's opacity goes from 0.14 at rest to 0.42 under a full drag. Whatever this
    // drawing reads must invalidate the layer when it changes, as the accent and the drag value
    // do, or the old picture stays.
    frameLayer_.draw(painter, *this, [&](QPainter& layer) {
        DesignPainting::fillRounded(layer, frame, kCornerRadius, VedeTheme::surfaceSecondary(),
                                    withOpacity(state_.accent, 0.14 + 0.28 * d));
    });
    const double halo = DropStageCardState::haloAlpha(pulse_->value());
    const double f = std::clamp(face_->value(), 0.0, 1.0);
    painter.save();
    // The rounded edge clips only in the four corners; away from them a plain rectangle clips the
    // same (and lets the pictures below be copied rather than masked).
    const QRectF dirty(event->rect());
    const double r = kCornerRadius;
    // Tests the 30-point square at each corner against the bounding rectangle of the repaint. The
    // icon's repaint on a 600 by 300 card spans about x 206 to 394 and y 38 to 206, touches none
    // of them and takes the plain clip.
    const bool nearCorner = dirty.intersects(QRectF(0, 0, r, r)) || dirty.intersects(QRectF(frame.width() - r, 0, r, r)) ||
                            dirty.intersects(QRectF(0, frame.height() - r, r, r)) ||
                            dirty.intersects(QRectF(frame.width() - r, frame.height() - r, r, r));
    if (nearCorner) {
        painter.setClipPath(DesignPainting::roundedRect(frame, kCornerRadius));
    } else {
        painter.setClipRect(frame);
    }
    // Near either end only one stage is painted. In between both are, for example each at half
    // opacity when the face is 0.5.
    if (f < 0.999) {
        painter.save();
        // setOpacity() replaces the painter's value instead of multiplying it. The functions
        // called from here therefore scale painter.opacity() by their own factor; setting a bare
        // value would undo this fade.
        painter.setOpacity(1 - f);
        paintEmptyStage(painter, frame, halo);
        painter.restore();
    }
    if (f > 0.001) {
        painter.save();
        painter.setOpacity(f);
        paintActiveStage(painter, frame, halo);
        painter.restore();
    }
    painter.restore();
}

// The phase badge, crossing over from the previous phase while the phase spring runs.
void DropStageCard::paintBadge(QPainter& painter, QPointF topLeft, bool trailing) {
    const double b = std::clamp(phaseBlend_->value(), 0.0, 1.0);
    const SharedTaskPhase phase = state_.phase();
    // `topLeft` belongs to the current phase's badge. For a trailing badge the previous one is
    // shifted so that the right edges line up: with widths 80 and 60 it starts 20 points further
    // right.
    const double width = SharedStateBadge::size(phase).width();
    auto place = [&](SharedTaskPhase p) {
        return trailing ? QPointF(topLeft.x() + width - SharedStateBadge::size(p).width(), topLeft.y()) : topLeft;
    };
    if (b < 0.999 && previousPhase_ != phase) {
        painter.save();
        painter.setOpacity(painter.opacity() * (1 - b));
        SharedStateBadge::paint(painter, place(previousPhase_), previousPhase_, state_.accent);
        painter.restore();
    }
    painter.save();
    // With equal phases, as after construction, there is nothing to cross from and the badge is
    // drawn at full strength whatever the blend says.
    painter.setOpacity(painter.opacity() * (previousPhase_ != phase ? b : 1.0));
    SharedStateBadge::paint(painter, place(phase), phase, state_.accent);
    painter.restore();
}

namespace {

// The symbol of the empty stage's icon in a gradient from the accent to cyan, 60 points square
// at twice the resolution.
QImage iconGlyph(const QColor& accent, const QString& icon) {
    QImage glyph(QSize(60, 60) * 2, QImage::Format_ARGB32_Premultiplied);
    glyph.setDevicePixelRatio(2);
    // A new QImage holds undefined pixels, and the masking below depends on everything outside the
    // symbol being transparent.
    glyph.fill(Qt::transparent);
    QPainter p(&glyph);
    p.setRenderHint(QPainter::Antialiasing);
    SymbolCatalog::draw(p, QRectF(0, 0, 60, 60), icon, Qt::white, 38);
    // SourceIn keeps the alpha already in the image and takes the colour from the gradient, so the
    // white symbol acts only as a mask.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    QLinearGradient g(QPointF(0, 0), QPointF(60, 60));
    g.setColorAt(0, accent);
    g.setColorAt(1, KivoV2::cyan());
    p.fillRect(QRectF(0, 0, 60, 60), g);
    return glyph;
}

// The empty stage's icon tile with its glow around `centre`, for a drag look `d` (0 to 1).
void paintIconTile(QPainter& painter, QPointF centre, double d, const QColor& accent) {
    const QRectF tile(centre.x() - 63, centre.y() - 49.14, 126, 98.28);
    // A full drag doubles both the glow (0.15 to 0.30) and the accent in the tile's first corner
    // (0.12 to 0.24).
    DesignPainting::drawShadow(painter, DesignPainting::roundedRect(tile, 28), withOpacity(accent, 0.15 + 0.15 * d), 24,
                               QPointF(0, 8));
    QLinearGradient fill(tile.topLeft(), tile.bottomRight());
    fill.setColorAt(0, withOpacity(accent, 0.12 + 0.12 * d));
    fill.setColorAt(0.5, withOpacity(KivoV2::cyan(), 0.08));
    fill.setColorAt(1, whiteAt(0.12));
    DesignPainting::fillRounded(painter, tile, 28, fill, whiteAt(0.4));
}

void paintIconGlyph(QPainter& painter, QPointF centre, const QImage& glyph) {
    painter.drawImage(QRectF(centre.x() - 30, centre.y() - 30, 60, 60), glyph);
}

// The resting icon's picture spans the tile and its glow around the centre (whole points).
constexpr double kIconHalfWidth = 90;
// Half the tile plus 27 points for the glow: 63 + 27 = 90, and 49.14 + 27 = 76.14, rounded up to
// 77.
constexpr double kIconHalfHeight = 77;

}  // namespace

void DropStageCard::paintRestingIcon(QPainter& painter, QPointF centre) {
    // Drawn into the picture at the same place within a pixel as on the card, then copied to whole
    // pixels: the same pixels as drawing it on the card.
    const double dpr = devicePixelRatioF();
    const QPointF device = centre * dpr;
    const QPointF whole(std::floor(device.x()), std::floor(device.y()));
    // The fraction of a pixel left after rounding down, in points. At ratio 1 a centre at y 116.14
    // gives whole 116 and phase 0.14: the tile is drawn at 77.14 in the picture, which is placed
    // at 116 - 77 = 39, and 39 + 77.14 is 116.14 again.
    const QPointF phase = (device - whole) / dpr;
    // Holds everything the picture depends on. The position enters only as its fraction, so moving
    // the icon by whole pixels reuses the picture.
    const QString key = QStringLiteral("%1:%2:%3:%4:%5")
                            .arg(state_.icon)
                            .arg(state_.accent.rgba())
                            .arg(dpr)
                            .arg(phase.x())
                            .arg(phase.y());
    if (key != restingIconKey_ || restingIcon_.isNull()) {
        // The extra point in each direction makes room for the fraction, and 8 more below for the
        // shifted glow.
        const QSizeF size(2 * kIconHalfWidth + 1, 2 * kIconHalfHeight + 9);
        restingIcon_ = QPixmap((size * dpr).toSize());
        restingIcon_.setDevicePixelRatio(dpr);
        restingIcon_.fill(Qt::transparent);
        QPainter p(&restingIcon_);
        p.setRenderHint(QPainter::Antialiasing);
        paintIconTile(p, QPointF(kIconHalfWidth, kIconHalfHeight) + phase, 0, state_.accent);
        restingIconKey_ = key;
        iconGlyph_ = iconGlyph(state_.accent, state_.icon);
    }
    painter.drawPixmap(whole / dpr - QPointF(kIconHalfWidth, kIconHalfHeight), restingIcon_);
    paintIconGlyph(painter, centre, iconGlyph_);
}

void DropStageCard::paintStageIcon(QPainter& painter, QPointF centre, double halo) {
    const double d = std::clamp(drop_->value(), 0.0, 1.0);
    painter.save();
    // The breathing is slight: a halo of 0.10 to 0.26 gives a factor of about 0.93 to 0.94.
    painter.setOpacity(painter.opacity() * (0.92 + 0.08 * halo));
    // Any trace of a drag changes the tile's scale and colours, so the kept picture fits only at
    // exactly 0 and the icon is drawn afresh on the other frames.
    if (d <= 0) {
        // At rest the icon only breathes: its picture is copied at the pulse's strength.
        paintRestingIcon(painter, centre);
        painter.restore();
        return;
    }
    const double scale = 1.0 + 0.06 * d;
    // Moving the centre to the origin and back makes the icon grow around its own middle;
    // emptyIconArea() relies on this for its bounds.
    painter.translate(centre);
    painter.scale(scale, scale);
    painter.translate(-centre);
    paintIconTile(painter, centre, d, state_.accent);
    paintIconGlyph(painter, centre, iconGlyph(state_.accent, state_.icon));
    painter.restore();
}

void DropStageCard::paintEmptyStage(QPainter& painter, const QRectF& frame, double halo) {
    paintBadge(painter, frame.topLeft() + QPointF(20, 18), false);

    const QStringList chips = state_.shownChips();
    const QPointF iconCentre = emptyIconCentre(frame);
    const double top = iconCentre.y() - 49.14;
    const double cx = frame.center().x();
    paintStageIcon(painter, iconCentre, halo);
    // These steps repeat the heights summed in emptyIconCentre() and must change with them. With
    // chips on a 300-point card the headline starts at 180.28, the subline at 213.28 and the chips
    // at 244.28, ending at 275.28.
    double y = top + 98.28 + 15;
    painter.setPen(VedeTheme::textPrimary());
    painter.setFont(DesignPainting::font(22, QFont::Bold));
    painter.drawText(QRectF(frame.left() + 20, y, frame.width() - 40, 28), Qt::AlignCenter, state_.emptyHeadline());
    y += 28 + 5;
    painter.setFont(DesignPainting::font(12, QFont::Medium));
    painter.setPen(VedeTheme::textSecondary());
    DesignPainting::drawElidedText(painter, QRectF(frame.left() + 20, y, frame.width() - 40, 16),
                                   state_.emptySubline(), Qt::AlignCenter);
    y += 16 + 15;
    if (!chips.isEmpty()) {
        // The row is measured before drawing so that it can be centred; n chips have n - 1 gaps of
        // 8 points.
        double total = 8.0 * (chips.size() - 1);
        for (const QString& chip : chips) total += TinyChip::size({}, chip).width();
        double x = cx - total / 2;
        for (const QString& chip : chips) {
            TinyChip::paint(painter, QPointF(x, y), {}, chip, VedeTheme::textPrimary());
            x += TinyChip::size({}, chip).width() + 8;
        }
    }
    if (drop_->value() > 0.001) {
        // The receiving rail along the bottom edge, fading in and out with the drag look.
        painter.save();
        painter.setOpacity(painter.opacity() * std::clamp(drop_->value(), 0.0, 1.0));
        const double phaseValue = pulse_->value();
        const double left = frame.left() + 28;
        // Seven bars and six 6-point gaps share the width within 28-point margins: a 600-point
        // card gives (600 - 56 - 36) / 7, about 72.6 points a bar.
        const double width = (frame.width() - 56 - 6 * 6) / 7.0;
        const double barY = frame.bottom() - 16 - 4;
        for (int i = 0; i < 7; ++i) {
            const double sx = DropStageCardState::railBarScale(i, phaseValue);
            const double x = left + i * (width + 6);
            // Half of the lost width is added on the left, so a bar shrinks towards its own middle
            // and its slot stays put.
            const QRectF bar(x + width * (1 - sx) / 2, barY, width * sx, 4);
            DesignPainting::fillCapsule(painter, bar, withOpacity(state_.accent, DropStageCardState::railBarOpacity(i)),
                                        QColor(Qt::transparent));
        }
        painter.restore();
    }
}

void DropStageCard::paintActiveStage(QPainter& painter, const QRectF& frame, double halo) {
    const double d = std::clamp(drop_->value(), 0.0, 1.0);
    QLinearGradient wash(frame.topLeft(), frame.topRight());
    // At rest the wash is a steady 0.06 and takes on the halo only as the drag comes in.
    // pulseChanged() depends on this when it skips the repaint for a resting active stage.
    wash.setColorAt(0, withOpacity(state_.accent, 0.06 + (halo - 0.06) * d));
    wash.setColorAt(1, withOpacity(state_.accent, 0));
    painter.fillRect(frame, wash);

    const QRectF content = frame.adjusted(24, 20, -24, -20);
    // The fan of three tiles with the symbol on top.
    const QPointF fanCentre(content.left() + 59, content.center().y());
    for (int i = 0; i < 3; ++i) {
        painter.save();
        // The tiles sit at (-7, 6), (0, 3) and (7, 0) from the centre, turned by -4.5, 0 and 4.5
        // degrees, the last on top. Translating before rotating turns each around its own middle.
        painter.translate(fanCentre + QPointF((i - 1) * 7.0, (2 - i) * 3.0));
        painter.rotate((i - 1) * 4.5);
        QRectF tile(-48, -36, 96, 72);
        QLinearGradient g(tile.topLeft(), tile.bottomRight());
        g.setColorAt(0, withOpacity(state_.accent, 0.24));
        g.setColorAt(0.5, withOpacity(KivoV2::cyan(), 0.1));
        g.setColorAt(1, whiteAt(0.14));
        DesignPainting::fillRounded(painter, tile, 17, g, whiteAt(0.34));
        painter.restore();
    }
    double symbolOpacity = 1.0;
    // Runs between 1.0 and 0.65. The activity starts at 0, where the cosine is 1, so the symbol
    // begins at full strength and stays there under reduced motion.
    if (state_.isProcessing) symbolOpacity = 0.65 + 0.35 * (0.5 + 0.5 * std::cos(activity_->value()));
    painter.save();
    painter.setOpacity(painter.opacity() * symbolOpacity);
    SymbolCatalog::draw(painter, QRectF(fanCentre.x() - 30, fanCentre.y() - 30, 60, 60), state_.activeSymbol(),
                        state_.accent, 27);
    painter.restore();

    // Texts.
    const SharedTaskPhase phase = state_.phase();
    const QSizeF badge = SharedStateBadge::size(phase);
    const double textLeft = content.left() + 118 + 20;
    // The trailing column is at least as wide as the 46-point drop target. With an 80-point badge
    // on a 600-point card the text gets 576 - 80 - 10 - 162 = 324 points.
    const double trailingWidth = std::max(badge.width(), 46.0);
    const double textWidth = content.right() - trailingWidth - 10 - textLeft;
    // The three lines and their gaps make 69 points, centred in the content. The offsets used
    // below follow from the same numbers: 22 + 7 = 29 for the second line and 29 + 18 + 7 = 54 for
    // the third.
    const double blockTop = content.center().y() - (22 + 7 + 18 + 7 + 15) / 2.0;
    QFont headline = DesignPainting::font(17, QFont::Bold);
    painter.setFont(headline);
    painter.setPen(VedeTheme::textPrimary());
    const QString head = state_.activeHeadline();
    const double headWidth = DesignPainting::textWidth(headline, head);
    painter.drawText(QRectF(textLeft, blockTop, headWidth + 2, 22), Qt::AlignLeft | Qt::AlignVCenter, head);
    // There is no pill when only a detail line brought up the active stage.
    if (const auto count = state_.countBadge()) {
        const QFont badgeFont = DesignPainting::font(11, QFont::Bold);
        // Starts 8 points after the measured headline, with 8 points of padding on both sides of
        // the number; 2 points down centres its 18 points in the 22-point line.
        const QRectF pill(textLeft + headWidth + 8, blockTop + 2, DesignPainting::textWidth(badgeFont, *count) + 16, 18);
        DesignPainting::fillCapsule(painter, pill, state_.accent, QColor(Qt::transparent));
        painter.setFont(badgeFont);
        painter.setPen(Qt::white);
        painter.drawText(pill, Qt::AlignCenter, *count);
    }
    painter.setFont(DesignPainting::font(13, QFont::DemiBold));
    painter.setPen(VedeTheme::textPrimary());
    DesignPainting::drawElidedText(painter, QRectF(textLeft, blockTop + 29, textWidth, 18), state_.activeLine(),
                                   Qt::AlignLeft | Qt::AlignVCenter);
    painter.setFont(DesignPainting::font(11, QFont::Medium));
    painter.setPen(VedeTheme::textSecondary());
    DesignPainting::drawElidedText(painter, QRectF(textLeft, blockTop + 54, textWidth, 15), state_.activeHint(),
                                   Qt::AlignLeft | Qt::AlignVCenter);

    // Badge and the round drop target, trailing.
    const double trailingBlock = badge.height() + 10 + 46;
    const double trailingTop = content.center().y() - trailingBlock / 2;
    paintBadge(painter, QPointF(content.right() - badge.width(), trailingTop), true);
    const double targetScale = 1.0 + 0.08 * d;
    const QPointF targetCentre(content.right() - badge.width() / 2, trailingTop + badge.height() + 10 + 23);
    // Only the circle grows with a drag, from 46 to 49.68 points around a fixed centre; the layout
    // and the symbol keep their size.
    const double diameter = 46 * targetScale;
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(state_.accent, 0.1 + 0.12 * d));
    painter.drawEllipse(targetCentre, diameter / 2, diameter / 2);
    SymbolCatalog::draw(painter, QRectF(targetCentre.x() - 23, targetCentre.y() - 23, 46, 46), state_.targetSymbol(),
                        state_.accent, 16);
}

}  // namespace kivo
