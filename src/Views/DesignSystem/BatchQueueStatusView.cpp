#include "Views/DesignSystem/BatchQueueStatusView.h"

#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/SharedStateBadge.h"
#include "Views/DesignSystem/SymbolCatalog.h"

#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {
constexpr double kPadding = 12;
constexpr double kSpacing = 11;
constexpr double kHeaderHeight = 34;
constexpr double kBarHeight = 7;
constexpr double kCompletionHeight = 16;
constexpr double kRailHeight = 12;
constexpr int kRailLimit = 12;
constexpr double kTwoPi = 6.283185307179586;
}  // namespace

int BatchQueueStatusState::shownPosition() const {
    if (total < 1) return 0;
    return std::min(std::max(current, 1), total);
}

int BatchQueueStatusState::remaining() const { return std::max(0, total - shownPosition()); }

double BatchQueueStatusState::clampedProgress() const {
    if (!(progress > 0)) return 0;  // also NaN
    return std::min(progress, 1.0);
}

int BatchQueueStatusState::percentage() const { return int(std::round(clampedProgress() * 100.0)); }

bool BatchQueueStatusState::isDone() const { return !isReceiving && !isProcessing && progress >= 1 && total >= 1; }

SharedTaskPhase BatchQueueStatusState::phase() const {
    if (isReceiving) return SharedTaskPhase::receiving;
    if (isProcessing) return SharedTaskPhase::running;
    if (hasFailed()) return SharedTaskPhase::failed;
    if (isDone()) return SharedTaskPhase::completed;
    if (total > 0) return SharedTaskPhase::queued;
    return SharedTaskPhase::empty;
}

QString BatchQueueStatusState::titleLine() const { return isReceiving ? QStringLiteral("Receiving files") : status; }

QString BatchQueueStatusState::fileLine() const {
    if (currentFile) return *currentFile;
    return total < 1 ? QStringLiteral("Drop videos to begin") : QStringLiteral("Queue ready");
}

std::optional<std::pair<QString, QString>> BatchQueueStatusState::chips() const {
    if (total < 1) return std::nullopt;
    return std::make_pair(QString::number(shownPosition()) + u'/' + QString::number(total),
                          QString::number(remaining()) + QStringLiteral(" left"));
}

std::optional<QString> BatchQueueStatusState::completionText() const {
    if (!isCompleted()) return std::nullopt;
    if (total == 1) return QStringLiteral("Export completed");
    return QStringLiteral("All ") + QString::number(total) + QStringLiteral(" items completed");
}

BatchQueueStatusState::Bar BatchQueueStatusState::barAt(int i, int s, bool isProcessing) {
    if (isProcessing) return i < s - 1 ? Bar::done : (i == s - 1 ? Bar::active : Bar::waiting);
    return i < s ? Bar::done : Bar::waiting;
}

BatchQueueStatusState::Bar BatchQueueStatusState::barFor(int index, int position) const {
    const Bar bar = barAt(index, position, isProcessing);
    return bar == Bar::done && failedFiles.contains(index) ? Bar::failed : bar;
}

int BatchQueueStatusState::watchedPosition() const {
    return std::min(std::max(total, 1), std::max(current, total > 0 ? 1 : 0));
}

std::vector<BatchQueueStatusState::Bar> BatchQueueStatusState::railBars() const {
    std::vector<Bar> bars;
    if (!showsRail()) return bars;
    const int s = shownPosition();
    for (int i = 0; i < std::min(total, kRailLimit); ++i) bars.push_back(barFor(i, s));
    return bars;
}

std::optional<QString> BatchQueueStatusState::railOverflow() const {
    if (!showsRail() || total <= kRailLimit) return std::nullopt;
    return u'+' + QString::number(total - kRailLimit);
}

QString BatchQueueStatusState::stateSymbol() const {
    if (isReceiving) return QStringLiteral("tray.and.arrow.down.fill");
    if (isProcessing) return QStringLiteral("waveform.path.ecg");
    if (phase() == SharedTaskPhase::failed) return QStringLiteral("exclamationmark.circle.fill");
    return QStringLiteral("checkmark.circle.fill");
}

// ---------------------------------------------------------------------------------------------

BatchQueueStatusView::BatchQueueStatusView(BatchQueueStatusState state, QWidget* parent)
    : QWidget(parent),
      state_(std::move(state)),
      shownProgress_(new AnimatedValue(state_.clampedProgress(), this)),
      pop_(new AnimatedValue(0, this)),
      activity_(new AnimatedValue(0, this)),
      position_(new AnimatedValue(state_.watchedPosition(), this)),
      total_(new AnimatedValue(std::max(state_.total, 0), this)),
      completionRow_(new AnimatedValue(state_.isCompleted() ? 1 : 0, this)),
      completionText_(state_.completionText().value_or(QString())) {
    for (AnimatedValue* value : {pop_, position_, total_}) {
        value->onChange = [this] { update(); };
    }
    // The two that move all the time repaint their own part only.
    activity_->onChange = [this] { update(iconArea()); };
    shownProgress_->onChange = [this] { update(barArea()); };
    completionRow_->onChange = [this] {
        updateGeometry();
        update();
    };
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The progress eases out over 0.22 s; the position and the batch size follow springs of 0.28 s
// (0.88); the completion row slides in from the bottom edge with the progress's ease. Under
// reduced motion all of these apply at once, and the pop-up appears at once, but its closing
// ease always runs.
namespace {

// True when the two states differ at most in their progress, and not in anything it decides
// beyond the percentage and the bar.
bool differOnlyInProgress(const BatchQueueStatusState& a, const BatchQueueStatusState& b) {
    return a.status == b.status && a.currentFile == b.currentFile && a.current == b.current && a.total == b.total &&
           a.isProcessing == b.isProcessing && a.isReceiving == b.isReceiving &&
           a.showsQueueRail == b.showsQueueRail && a.accent == b.accent && a.failedCount == b.failedCount &&
           a.failedFiles == b.failedFiles && a.isDone() == b.isDone();
}

}  // namespace

QRect BatchQueueStatusView::iconArea() const {
    return QRectF(kPadding, kPadding, 34, 34).toAlignedRect().adjusted(-1, -1, 1, 1);
}

QRect BatchQueueStatusView::percentArea() const {
    return QRectF(width() - kPadding - 38, kPadding, 38, kHeaderHeight).toAlignedRect().adjusted(-1, -1, 1, 1);
}

QRect BatchQueueStatusView::barArea() const {
    // The bar's glow spreads its blur radius and two points more.
    const double top = kPadding + kHeaderHeight + kSpacing;
    return QRectF(0, top - 10, width(), kBarHeight + 20).toAlignedRect();
}

void BatchQueueStatusView::setState(BatchQueueStatusState state) {
    const double oldProgress = state_.progress;
    const bool railChanged = state.showsRail() != state_.showsRail();
    const bool progressOnly = differOnlyInProgress(state_, state);
    if (state.accent != state_.accent || state.isProcessing != state_.isProcessing) background_.invalidate();
    state_ = std::move(state);
    const bool animated = !motionReduced();
    shownProgress_->setTarget(state_.clampedProgress(), Motion::easeOut(0.22), animated);
    position_->setTarget(state_.watchedPosition(), Motion::spring(0.28, 0.88), animated);
    total_->setTarget(std::max(state_.total, 0), Motion::spring(0.28, 0.88), animated);
    if (const auto text = state_.completionText()) completionText_ = *text;
    completionRow_->setTarget(state_.isCompleted() ? 1 : 0, Motion::easeOut(0.22), animated);
    // A batch with a failed file pops up no check mark, and one showing goes at once.
    if (state_.failedCount > 0) {
        completionPulse_ = false;
        pop_->jumpTo(0);
    } else if (BatchQueueStatusState::crossesCompletion(oldProgress, state_.progress)) {
        completionPulse_ = true;
        pop_->setTarget(1, Motion::spring(0.3, 0.62), animated);
        // Each crossing schedules its own reset, which eases out in every case.
        Motion::after(this, 1.35, [this] {
            completionPulse_ = false;
            pop_->setTarget(0, Motion::easeOut(0.3));
        });
    }
    refreshActivity();
    if (railChanged) updateGeometry();
    if (progressOnly) {
        // A progress tick (many a second while a file runs) changes the percentage and the bar.
        update(percentArea());
        update(barArea());
    } else {
        update();
    }
}

void BatchQueueStatusView::refreshActivity() {
    const bool active = (state_.isProcessing || state_.isReceiving) && isVisible() && !motionReduced();
    if (active && !activity_->isAnimating()) {
        activity_->loop(kTwoPi, Motion::linear(1.2));
    } else if (!active) {
        activity_->jumpTo(0);
    }
}

void BatchQueueStatusView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshActivity();
}

void BatchQueueStatusView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    activity_->jumpTo(0);
}

int BatchQueueStatusView::contentHeight() const {
    double h = kPadding * 2 + kHeaderHeight + kSpacing + kBarHeight;
    h += (kSpacing + kCompletionHeight) * std::clamp(completionRow_->value(), 0.0, 1.0);
    if (state_.showsRail()) h += kSpacing + kRailHeight;
    return int(std::ceil(h));
}

QSize BatchQueueStatusView::sizeHint() const { return {560, contentHeight()}; }
QSize BatchQueueStatusView::minimumSizeHint() const { return {360, contentHeight()}; }

// The card is painted top to bottom in the steps below; every step sets the pen, brush and font
// it draws with.
void BatchQueueStatusView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const CardGeometry card = cardGeometry();
    paintCard(painter, card);
    paintStateIcon(painter, card);
    const double textRight = paintHeaderTrailing(painter, card);
    paintHeaderLines(painter, card, textRight);
    double y = paintProgressBar(painter, card);
    y = paintCompletionRow(painter, card, y);
    if (state_.showsRail()) paintQueueRail(painter, card, y + kSpacing);
    paintCompletionPop(painter, card);
}

BatchQueueStatusView::CardGeometry BatchQueueStatusView::cardGeometry() const {
    CardGeometry card;
    card.frame = QRectF(rect());
    card.content = card.frame.adjusted(kPadding, kPadding, -kPadding, -kPadding);
    card.icon = QRectF(card.content.left(), card.content.top(), 34, 34);
    card.iconFill = state_.isProcessing ? withOpacity(state_.accent, 0.18) : whiteAt(0.1);
    return card;
}

// The card and the icon's circle, kept as a picture (the icon repaints on every frame).
void BatchQueueStatusView::paintCard(QPainter& painter, const CardGeometry& card) {
    background_.draw(painter, *this, [&](QPainter& layer) {
        DesignPainting::fillRounded(layer, card.frame, 18, VedeTheme::surfaceSecondary(),
                                    withOpacity(state_.accent, state_.isProcessing ? 0.24 : 0.1));
        layer.setPen(Qt::NoPen);
        layer.setBrush(card.iconFill);
        layer.drawEllipse(card.icon);
    });
}

// The state symbol; it breathes while the batch runs or files arrive.
void BatchQueueStatusView::paintStateIcon(QPainter& painter, const CardGeometry& card) const {
    const bool busy = state_.isProcessing || state_.isReceiving;
    painter.setPen(Qt::NoPen);
    painter.setBrush(card.iconFill);
    painter.save();
    if (busy) painter.setOpacity(0.6 + 0.4 * (0.5 + 0.5 * std::cos(activity_->value())));
    SymbolCatalog::draw(painter, card.icon, state_.stateSymbol(), busy ? state_.accent : VedeTheme::textSecondary(), 14);
    painter.restore();
}

// The header's trailing side, from the right edge: percentage, "left" and position chips, phase
// badge. Returns where the two text lines must end.
double BatchQueueStatusView::paintHeaderTrailing(QPainter& painter, const CardGeometry& card) const {
    const QRectF& content = card.content;
    double trailing = content.right();
    const QFont percentFont = DesignPainting::font(11, QFont::Bold);
    painter.setFont(percentFont);
    painter.setPen(state_.isProcessing ? state_.accent : VedeTheme::textSecondary());
    painter.drawText(QRectF(trailing - 38, content.top(), 38, 34), Qt::AlignRight | Qt::AlignVCenter,
                     state_.percentText());
    trailing -= 38 + 11;
    if (const auto chips = state_.chips()) {
        for (const QString& chip : {chips->second, chips->first}) {
            const QSizeF size = TinyChip::size({}, chip);
            trailing -= size.width();
            TinyChip::paint(painter, QPointF(trailing, content.top() + (34 - size.height()) / 2), {}, chip,
                            VedeTheme::textPrimary());
            trailing -= 11;
        }
    }
    const SharedTaskPhase phase = state_.phase();
    const QSizeF badge = SharedStateBadge::size(phase);
    trailing -= badge.width();
    SharedStateBadge::paint(painter, QPointF(trailing, content.top() + (34 - badge.height()) / 2), phase,
                            state_.accent);
    return trailing - 8;
}

// The status line and the file line beside the icon, elided before `textRight`.
void BatchQueueStatusView::paintHeaderLines(QPainter& painter, const CardGeometry& card, double textRight) const {
    const double textLeft = card.icon.right() + 11;
    const double textWidth = std::max(0.0, textRight - textLeft);
    painter.setFont(DesignPainting::font(13, QFont::DemiBold));
    painter.setPen(VedeTheme::textPrimary());
    DesignPainting::drawElidedText(painter, QRectF(textLeft, card.content.top(), textWidth, 17), state_.titleLine(),
                                   Qt::AlignLeft | Qt::AlignVCenter);
    painter.setFont(DesignPainting::font(11, QFont::Medium));
    painter.setPen(VedeTheme::textSecondary());
    DesignPainting::drawElidedText(painter, QRectF(textLeft, card.content.top() + 20, textWidth, 14),
                                   state_.fileLine(), Qt::AlignLeft | Qt::AlignVCenter);
}

// The track and, over it, the shown progress with its glow. Returns the bar's bottom edge.
double BatchQueueStatusView::paintProgressBar(QPainter& painter, const CardGeometry& card) const {
    const QRectF& content = card.content;
    const double y = content.top() + kHeaderHeight + kSpacing;
    const QRectF track(content.left(), y, content.width(), kBarHeight);
    DesignPainting::fillCapsule(painter, track, whiteAt(0.08), QColor(Qt::transparent));
    const double fillWidth = content.width() * shownProgress_->value();
    if (fillWidth > 0.5) {
        const bool done = state_.isCompleted();
        const QColor& accent = state_.accent;
        const QRectF bar(content.left(), y, std::max(fillWidth, kBarHeight), kBarHeight);
        DesignPainting::drawShadow(painter, DesignPainting::capsule(bar),
                                   withOpacity(done ? KivoV2::mint() : accent, 0.36), 7);
        QLinearGradient g(bar.topLeft(), bar.topRight());
        g.setColorAt(0, done ? KivoV2::mint() : accent);
        g.setColorAt(1, done ? KivoV2::cyan() : withOpacity(accent, 0.62));
        DesignPainting::fillCapsule(painter, bar, g, QColor(Qt::transparent));
    }
    return y + kBarHeight;
}

// "Export completed" (or "All <n> items completed") and "100%", moving in from the bottom edge
// while fading in and leaving the same way. Takes the top of the space above it and returns the
// bottom of the space it takes (as much as it has come in).
double BatchQueueStatusView::paintCompletionRow(QPainter& painter, const CardGeometry& card, double y) const {
    const double row = std::clamp(completionRow_->value(), 0.0, 1.0);
    if (row <= 0.001) return y;
    const QRectF& content = card.content;
    y += kSpacing;
    const double rowTop = y + (1 - row) * kCompletionHeight;
    painter.save();
    painter.setClipRect(QRectF(card.frame.left(), y - kSpacing, card.frame.width(), (kSpacing + kCompletionHeight) * row));
    painter.setOpacity(row);
    SymbolCatalog::draw(painter, QRectF(content.left(), rowTop, 16, kCompletionHeight),
                        QStringLiteral("checkmark.seal.fill"), KivoV2::mint(), 12);
    painter.setFont(DesignPainting::font(11, QFont::DemiBold));
    painter.setPen(VedeTheme::textPrimary());
    painter.drawText(QRectF(content.left() + 24, rowTop, content.width() - 70, kCompletionHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, completionText_);
    painter.setFont(DesignPainting::font(11, QFont::Bold));
    painter.setPen(KivoV2::mint());
    painter.drawText(QRectF(content.right() - 40, rowTop, 40, kCompletionHeight), Qt::AlignRight | Qt::AlignVCenter,
                     QStringLiteral("100%"));
    painter.restore();
    return y + (kSpacing + kCompletionHeight) * row - kSpacing;
}

namespace {

QColor railColour(BatchQueueStatusState::Bar bar, const QColor& accent) {
    switch (bar) {
    case BatchQueueStatusState::Bar::done: return withOpacity(KivoV2::mint(), 0.82);
    case BatchQueueStatusState::Bar::failed: return withOpacity(VedeTheme::danger(), 0.82);
    case BatchQueueStatusState::Bar::active: return withOpacity(accent, 0.92);
    case BatchQueueStatusState::Bar::waiting: break;
    }
    return whiteAt(0.12);
}

QColor mixColours(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

}  // namespace

// One bar per file for the first files, then "+<n>", in the row whose top is `top`. The springs
// move the bar count and the position between whole files: a bar that comes or goes fades, and a
// bar whose state changes blends its colours.
void BatchQueueStatusView::paintQueueRail(QPainter& painter, const CardGeometry& card, double top) const {
    const QRectF& content = card.content;
    const auto overflow = state_.railOverflow();
    const QFont overflowFont = DesignPainting::font(9, QFont::Bold);
    const double overflowWidth = overflow ? DesignPainting::textWidth(overflowFont, *overflow) + 5 : 0;
    const double count = std::clamp(total_->value(), 1.0, double(kRailLimit));
    const int drawn = int(std::ceil(count - 0.001));
    const double barWidth = (content.width() - overflowWidth - 5.0 * (count - 1)) / count;
    const double position = std::max(0.0, position_->value());
    const int lower = int(std::floor(position));
    const double blend = position - lower;
    for (int i = 0; i < drawn; ++i) {
        QColor colour = mixColours(railColour(state_.barFor(i, lower), state_.accent),
                                   railColour(state_.barFor(i, lower + 1), state_.accent), blend);
        if (i == drawn - 1 && count < drawn) colour.setAlphaF(colour.alphaF() * float(count - (drawn - 1)));
        DesignPainting::fillCapsule(painter, QRectF(content.left() + double(i) * (barWidth + 5), top + 4, barWidth, 4),
                                    colour, QColor(Qt::transparent));
    }
    if (overflow) {
        painter.setFont(overflowFont);
        painter.setPen(VedeTheme::textSecondary());
        painter.drawText(QRectF(content.right() - overflowWidth + 5, top, overflowWidth, kRailHeight),
                         Qt::AlignLeft | Qt::AlignVCenter, *overflow);
    }
}

// The completion pop-up at the top trailing corner, scaled about its centre as it comes and goes.
void BatchQueueStatusView::paintCompletionPop(QPainter& painter, const CardGeometry& card) const {
    const double pop = pop_->value();
    if (pop <= 0.001) return;
    const QPointF centre(card.content.right() + 5 - 21, card.content.top() - 8 + 21);
    painter.save();
    painter.setOpacity(std::clamp(pop, 0.0, 1.0));
    painter.translate(centre);
    painter.scale(pop, pop);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(KivoV2::mint(), 0.18));
    painter.drawEllipse(QPointF(0, 0), 21, 21);
    SymbolCatalog::draw(painter, QRectF(-21, -21, 42, 42), QStringLiteral("checkmark.circle.fill"), KivoV2::mint(), 20);
    painter.restore();
}

}  // namespace kivo
