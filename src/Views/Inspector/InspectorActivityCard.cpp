/*
 * Builds a card that shows a task's progress or its result. The phase and mode are fixed at
 * construction and decide the titles and whether the badge pulses; everything that changes later
 * arrives through setSnapshot, which fills the widgets and ends in showOutcome for the colours and
 * symbol. Badge and bar are small painted widgets that repaint only when a value differs. The
 * shown... methods read the widgets back, not the snapshot, so they report what is on display.
 */
#include "Views/Inspector/InspectorActivityCard.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Inspector/InspectorRows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>
#include <numbers>

namespace kivo {

namespace {

// name() without a format leaves out the alpha, so this suits opaque colours only.
QString secondaryStyle() { return QStringLiteral("color: %1").arg(VedeTheme::textSecondary().name()); }
QString colourStyle(const QColor& colour) { return QStringLiteral("color: %1").arg(colour.name()); }

}  // namespace

// A 34-point circle of the accent at 0.14 with the phase's symbol; the symbol breathes while the
// mode is running.
class ActivityBadge : public QWidget {
public:
    ActivityBadge(QString symbol, QColor circle, QColor symbolColour, bool pulsing, QWidget* parent)
        : QWidget(parent),
          symbol_(std::move(symbol)),
          circle_(std::move(circle)),
          symbolColour_(std::move(symbolColour)),
          pulse_(new AnimatedValue(0, this)) {
        setFixedSize(34, 34);
        pulse_->onChange = [this] { update(); };
        // The loop is started here and nowhere else, so a badge built without pulsing stays still.
        // Its value then remains 0, which paints the symbol at full strength.
        if (pulsing) pulse_->loop(1.0, Motion::linear(1.1));
    }

    const QString& symbol() const { return symbol_; }
    bool isPulsing() const { return pulse_->isAnimating(); }
    // The circle keeps the colour it was built with; only the symbol and its colour follow the
    // outcome.
    void setSymbol(const QString& symbol, const QColor& colour) {
        if (symbol == symbol_ && colour == symbolColour_) return;
        symbol_ = symbol;
        symbolColour_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The circle is kept as a picture: the symbol breathes on every frame.
        circleLayer_.draw(painter, *this, [this](QPainter& layer) {
            DesignPainting::fillCircle(layer, QRectF(rect()), circle_, Qt::transparent);
        });
        // One breath per loop: full strength at its ends, 0.45 in the middle.
        const double breath = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * pulse_->value());
        // A quarter of the way through the loop the breath is 0.5 and the opacity 0.725. The
        // cosine is the same at 0 and 1, so the loop restarts without a visible jump.
        painter.setOpacity(1.0 - 0.55 * breath);
        SymbolCatalog::draw(painter, QRectF(rect()), symbol_, symbolColour_, 14);
    }

private:
    QString symbol_;
    QColor circle_;
    QColor symbolColour_;
    AnimatedValue* pulse_;
    DesignPainting::PaintLayer circleLayer_;
};

// The linear progress bar: a 4-point capsule track with the tinted share filled.
class ActivityProgressBar : public QWidget {
public:
    ActivityProgressBar(QColor tint, QWidget* parent) : QWidget(parent), tint_(std::move(tint)) {
        setFixedHeight(4);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setValue(double value) {
        if (value == value_) return;
        value_ = value;
        update();
    }
    double value() const { return value_; }
    void setTint(const QColor& tint) {
        if (tint == tint_) return;
        tint_ = tint;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF track(rect());
        DesignPainting::fillCapsule(painter, track, whiteAt(0.12), Qt::transparent);
        // At zero or below only the track is drawn; without this the minimum width below would
        // show a dot of progress.
        if (value_ <= 0) return;
        QRectF fill = track;
        // The filled part is never narrower than the bar is high, so that its ends stay round:
        // 0.01 of a 200-point track would be 2 points and is drawn as 4. Values above 1 fill the
        // track and go no further.
        fill.setWidth(std::max(track.height(), track.width() * std::min(value_, 1.0)));
        DesignPainting::fillCapsule(painter, fill, tint_, Qt::transparent);
    }

private:
    QColor tint_;
    double value_ = 0;
};

QString InspectorActivityCard::titleFor(InspectorPhase phase) {
    return phase == InspectorPhase::running ? QStringLiteral("Live activity") : QStringLiteral("Latest result");
}

QString InspectorActivityCard::subtitleFor(InspectorPhase phase) {
    return phase == InspectorPhase::running ? QStringLiteral("Progress only. Technical logs stay hidden.")
                                            : QStringLiteral("A concise completion summary.");
}

// Tests for done, whereas the title and subtitle test for running; a phase that is neither would
// read "Latest result" with "Current" below it.
QString InspectorActivityCard::detailTitleFor(InspectorPhase phase) {
    return phase == InspectorPhase::done ? QStringLiteral("Output") : QStringLiteral("Current");
}

// The failed flag matters only in the done phase; before that the tint is the mode's accent
// whatever the flag says.
QColor InspectorActivityCard::tintFor(InspectorPhase phase, AppMode mode, bool failed) {
    if (phase != InspectorPhase::done) return KivoV2::accent(mode);
    // Not the accent either: a green accent (Smart Optimize, Intro/Outro) would read as done.
    return failed ? VedeTheme::danger() : KivoV2::mint();
}

QString InspectorActivityCard::symbolFor(InspectorPhase phase, bool failed) {
    if (phase == InspectorPhase::running) return QStringLiteral("waveform.path.ecg");
    return failed ? QStringLiteral("exclamationmark") : QStringLiteral("checkmark");
}

InspectorActivityCard::InspectorActivityCard(AppMode mode, InspectorPhase phase, bool isCompact,
                                             const InspectorRuntimeSnapshot& snapshot, QWidget* parent)
    : InspectorSectionCard(titleFor(phase), subtitleFor(phase), isCompact, parent),
      mode_(mode),
      phase_(phase),
      compact_(isCompact) {
    // The order of these steps is the order of the rows from top to bottom. Each widget has the
    // card as its parent, which deletes it.
    buildStatusRow();
    bar_ = new ActivityProgressBar(tintFor(phase_, mode_), this);
    bodyLayout()->addWidget(bar_);
    detailRow_ = new InspectorSummaryRow(detailTitleFor(phase_), QString(), this);
    bodyLayout()->addWidget(detailRow_);
    noResult_ = new QLabel(QStringLiteral("No completed task yet"), this);
    noResult_->setFont(DesignPainting::font(11, QFont::Medium));
    noResult_->setStyleSheet(secondaryStyle());
    bodyLayout()->addWidget(noResult_);
    // Must come last, since it writes to the status, percentage, bar, detail row and no-result
    // line, all of which have to exist by then.
    setSnapshot(snapshot);
}

void InspectorActivityCard::buildStatusRow() {
    const bool running = phase_ == InspectorPhase::running;
    const QColor tint = tintFor(phase_, mode_);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    // The circle takes the mode's accent even when the phase is done, while the symbol takes the
    // phase's tint. No snapshot has been applied yet, so both start as for a task that did not
    // fail.
    badge_ = new ActivityBadge(symbolFor(phase_), withOpacity(KivoV2::accent(mode_), 0.14), tint, running, this);
    row->addWidget(badge_, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    status_ = new QLabel(this);
    status_->setFont(DesignPainting::font(12, QFont::DemiBold));
    status_->setWordWrap(true);
    // At most two lines.
    status_->setMaximumHeight(2 * QFontMetrics(status_->font()).lineSpacing());
    // Ignoring the width hint keeps a long status from widening the card; it wraps instead, and
    // the tooltip set in setSnapshot holds the whole text.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(status_);
    auto* modeTitle = new QLabel(title(mode_), this);
    modeTitle->setFont(DesignPainting::font(10, QFont::Medium));
    modeTitle->setStyleSheet(secondaryStyle());
    texts->addWidget(modeTitle);
    row->addLayout(texts, 1);

    percent_ = new QLabel(this);
    percent_->setFont(DesignPainting::font(12, QFont::Bold));
    percent_->setStyleSheet(colourStyle(tint));
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Room for "100%" so the digits do not shift the row while they count up.
    percent_->setMinimumWidth(int(std::ceil(DesignPainting::textWidth(percent_->font(), QStringLiteral("100%")))));
    row->addWidget(percent_, 0, Qt::AlignVCenter);
    bodyLayout()->addLayout(row);
}

void InspectorActivityCard::setSnapshot(const InspectorRuntimeSnapshot& snapshot) {
    // Stored before anything else, because showOutcome reads the failed flag from the member.
    snapshot_ = snapshot;
    status_->setText(snapshot_.status);
    status_->setToolTip(snapshot_.status);
    percent_->setText(InspectorRuntime::percentText(snapshot_.progress));
    bar_->setValue(snapshot_.progress);
    // The file in hand or last finished, only when there is one.
    detailRow_->setValue(snapshot_.detail.value_or(QString()));
    detailRow_->setVisible(snapshot_.detail.has_value());
    // In the done phase a progress of exactly 0 stands for no finished task. A task that stopped
    // at, say, 0.4 does not bring up this line.
    noResult_->setVisible(phase_ == InspectorPhase::done && snapshot_.progress == 0);
    showOutcome();
}

void InspectorActivityCard::showOutcome() {
    // A failure reported while the task is still running is held back, so the badge keeps its
    // running symbol until the card is in another phase.
    const bool failed = phase_ != InspectorPhase::running && snapshot_.failed;
    const QColor tint = tintFor(phase_, mode_, failed);
    badge_->setSymbol(symbolFor(phase_, failed), tint);
    bar_->setTint(tint);
    // A new style sheet restyles the label: only when it changed.
    if (percent_->styleSheet() != colourStyle(tint)) percent_->setStyleSheet(colourStyle(tint));
}

QString InspectorActivityCard::shownStatus() const { return status_->text(); }
QString InspectorActivityCard::shownPercent() const { return percent_->text(); }
double InspectorActivityCard::shownProgress() const { return bar_->value(); }
// isHidden() tells whether the line itself was hidden. isVisible() would also be false while the
// card is not yet on screen and give the wrong answer there.
bool InspectorActivityCard::showsNoResultLine() const { return !noResult_->isHidden(); }
bool InspectorActivityCard::isBadgePulsing() const { return badge_->isPulsing(); }
QString InspectorActivityCard::badgeSymbol() const { return badge_->symbol(); }

// Tells a missing detail from an empty one: setSnapshot hides the row only when there is none, so
// an empty detail comes back as an empty string and not as nullopt.
std::optional<QString> InspectorActivityCard::shownDetail() const {
    if (detailRow_->isHidden()) return std::nullopt;
    return detailRow_->value();
}

}  // namespace kivo
