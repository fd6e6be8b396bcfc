/*
 * Builds a scroll area with header, rail, body and closing stretch once, then replaces only the
 * body. Changes arrive through the mode and compact setters, a pick on the rail, or the `changed`
 * signals of three run states. A mode or state change passes through syncTab first, which lets the
 * follower move the tab; the body is compared or rebuilt only afterwards, because rebuildBody
 * reads the tab from the follower. bodyTab_ remembers which tab the present body was made for, so
 * progress can update an activity card in place.
 */
#include "Views/Inspector/InspectorColumn.h"

#include "Library/ModuleInspectorStates.h"
#include "Models/AppChromeState.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/InspectorPhaseRail.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Inspector/InspectorActivityCard.h"
#include "Views/Inspector/InspectorSetupCards.h"

#include <QAbstractButton>
#include <QLinearGradient>
#include <QScrollBar>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kivo {

namespace {

// Narrows the column's states to the three that InspectorRuntime is given; the encode state goes
// to the setup card instead.
InspectorModuleStates readOnly(const ModuleInspectorStates& states) {
    return {states.watermark, states.optimize, states.introOutro};
}

// The hide button: the symbol alone, in the secondary colour, no frame.
class PlainSymbolButton : public QAbstractButton {
public:
    PlainSymbolButton(QString symbol, double symbolSize, QWidget* parent)
        : QAbstractButton(parent), symbol_(std::move(symbol)), symbolSize_(symbolSize) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        // Leaves three points around the symbol: a size of 18 gives a 24 by 24 button.
        const int side = int(symbolSize_) + 6;
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = isDown() ? withOpacity(VedeTheme::textSecondary(), 0.6) : VedeTheme::textSecondary();
        SymbolCatalog::draw(painter, QRectF(rect()), symbol_, colour, symbolSize_);
    }

private:
    QString symbol_;
    double symbolSize_;
};

// Over the scrolling content, the column's own surface fades the rows into its top and bottom
// edges where more lies beyond them, so a row cut by an edge reads as "scroll for more" without a
// scroll bar. It takes no clicks.
class EdgeFades : public QWidget {
public:
    static constexpr int depth = 18;

    EdgeFades(QScrollArea* area, QWidget* parent) : QWidget(parent), area_(area) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The bar is hidden by policy but still carries position and range, so it tells whether
        // rows lie beyond an edge.
        const QScrollBar* bar = area_->verticalScrollBar();
        QPainter painter(this);
        const QColor surface = VedeTheme::surfacePrimary();
        // The gradient runs down the band, 0 at its top and 1 at its bottom. The opaque end lies
        // on the outer edge: stop 0 for the top band, stop 1 for the bottom one.
        auto fade = [&](QRect band, bool toTop) {
            QLinearGradient g(band.topLeft(), band.bottomLeft());
            g.setColorAt(toTop ? 1 : 0, withOpacity(surface, 0));
            g.setColorAt(toTop ? 0 : 1, surface);
            painter.fillRect(band, g);
        };
        // Content that fits has equal minimum and maximum, so neither test holds and no fade is
        // drawn.
        if (bar->value() > bar->minimum()) fade(QRect(0, 0, width(), depth), true);
        if (bar->value() < bar->maximum()) fade(QRect(0, height() - depth, width(), depth), false);
    }

private:
    QScrollArea* area_;
};

}  // namespace

// The mode's symbol in white on a 30-point circle of its accent.
class ModeBadge : public QWidget {
public:
    explicit ModeBadge(QWidget* parent) : QWidget(parent) { setFixedSize(30, 30); }
    void setMode(AppMode mode) {
        mode_ = mode;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        DesignPainting::fillCircle(painter, QRectF(rect()), KivoV2::accent(mode_), Qt::transparent);
        SymbolCatalog::draw(painter, QRectF(rect()), icon(mode_), Qt::white, 13);
    }

private:
    AppMode mode_ = AppMode::join;
};

// The follower starts on the mode's derived phase. The header and rail must exist before
// updateHeader and syncTab use them, and rebuildBody comes last because it reads the tab and
// places the card by the rail's position.
InspectorColumn::InspectorColumn(ModuleInspectorStates& states, AppChromeState& chromeState, UserDefaults& defaults,
                                 DesktopServices& services, const QString& selectedModeRaw, QWidget* parent)
    : QWidget(parent),
      states_(states),
      chrome_(chromeState),
      defaults_(defaults),
      services_(services),
      modeRaw_(selectedModeRaw),
      follower_(selectedModeRaw, InspectorRuntime::selectedInspectorPhase(selectedModeRaw, readOnly(states))) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setAutoFillBackground(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(false);
    // A click on a card's control leaves the keyboard where it was (the Join list keeps its keys).
    scroll_->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll_);
    // A child of the column, not of the scrolled content, so the bands stay at the edges while
    // rows move beneath them. No layout holds it, so its geometry is set by hand here and in
    // resizeEvent.
    fades_ = new EdgeFades(scroll_, this);
    const auto refreshFades = [this] {
        fades_->setGeometry(scroll_->geometry());
        fades_->raise();
        fades_->update();
    };
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, refreshFades);
    // Swapping the body can change the range without any scrolling, and with it the need for a
    // fade.
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, refreshFades);

    auto* content = new QWidget;
    stack_ = new QVBoxLayout(content);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(16);
    buildHeader(stack_);
    rail_ = new InspectorPhaseRail(content);
    connect(rail_, &InspectorPhaseRail::selectionChanged, this, [this](InspectorPhase phase) { selectTab(phase); });
    stack_->addWidget(rail_);
    stack_->addStretch(1);
    scroll_->setWidget(content);
    // The surface behind shows through (setWidget turns the fill on).
    content->setAutoFillBackground(false);

    // The column shows no log lines: a change of them alone (a running batch adds thousands) is
    // skipped. A field's own signal comes just before `changed`.
    for (ModeRunState* state : std::initializer_list<ModeRunState*>{&states_.watermark, &states_.optimize, &states_.introOutro}) {
        connect(state, &ModeRunState::logLinesChanged, this, [this] { logLinesOnly_ = true; });
        // std::exchange reads and clears the flag in one step, so a skipped log change can't
        // swallow the next real one. The three states can share the flag as long as each pair of
        // signals arrives together.
        connect(state, &ModeRunState::changed, this, [this] {
            if (!std::exchange(logLinesOnly_, false)) statesChanged();
        });
    }

    updateHeader();
    syncTab();
    rebuildBody();
}

InspectorColumn::~InspectorColumn() = default;

void InspectorColumn::buildHeader(QVBoxLayout* stack) {
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    auto* group = new QHBoxLayout;
    group->setSpacing(9);
    badge_ = new ModeBadge(this);
    group->addWidget(badge_, 0, Qt::AlignVCenter);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    group->addWidget(title_, 0, Qt::AlignVCenter);
    header->addLayout(group);
    header->addStretch(1);
    hideButton_ = new PlainSymbolButton(QStringLiteral("chevron.right.circle.fill"), 18, this);
    hideButton_->setToolTip(QStringLiteral("Hide inspector"));
    // Only the chrome state is written; the column does not hide itself.
    connect(hideButton_, &QAbstractButton::clicked, this, [this] { chrome_.setInspectorVisible(false); });
    header->addWidget(hideButton_, 0, Qt::AlignTop);
    // Joining the content's layout also reparents the badge, title and button from the column to
    // the content widget, so they scroll with the rest.
    stack->addLayout(header);
}

void InspectorColumn::updateHeader() {
    const AppMode mode = InspectorRuntime::selectedMode(modeRaw_);
    badge_->setMode(mode);
    title_->setText(title(mode));
    title_->setFont(DesignPainting::font(compact_ ? 15 : 17, QFont::Bold));
    stack_->setSpacing(compact_ ? 12 : 16);
    rail_->setAccent(KivoV2::accent(mode));
}

InspectorPhase InspectorColumn::selectedInspectorPhase() const {
    return InspectorRuntime::selectedInspectorPhase(modeRaw_, readOnly(states_));
}

InspectorRuntimeSnapshot InspectorColumn::inspectorRuntimeSnapshot() const {
    return InspectorRuntime::inspectorRuntimeSnapshot(modeRaw_, readOnly(states_));
}

// The cast gives null for a setup card, so callers can use it to test which kind of body is shown.
InspectorActivityCard* InspectorColumn::activityCard() const { return qobject_cast<InspectorActivityCard*>(body_); }

// Setting the same mode again returns early, so the user's tab pick stands. For a new mode the
// body is rebuilt even if the tab stays the same, since the old card was made for the previous
// mode.
void InspectorColumn::setSelectedModeRaw(const QString& raw) {
    if (raw == modeRaw_) return;
    modeRaw_ = raw;
    updateHeader();
    syncTab();
    rebuildBody();
}

// The tab stays as it is, because size plays no part in the phase. The body is rebuilt because the
// cards take the compact flag when they are made.
void InspectorColumn::setCompact(bool compact) {
    if (compact == compact_) return;
    compact_ = compact;
    updateHeader();
    rebuildBody();
}

// Serves direct calls as well as the rail's signal, which is why it sets the rail too. Picking the
// tab already shown keeps the existing card.
void InspectorColumn::selectTab(InspectorPhase tab) {
    follower_.select(tab);
    rail_->setSelection(tab);
    if (tab != bodyTab_) rebuildBody();
}

// A run started, progressed or finished: the tab may move, and the activity card shows the news.
void InspectorColumn::statesChanged() {
    syncTab();
    // When a run ends, the derived phase goes from running to done, the tab moves and a new card
    // is built. Mere progress leaves the tab alone and hands the card a new snapshot. On the setup
    // tab there is no activity card, so the setup card is left untouched during a run.
    if (tab() != bodyTab_) {
        rebuildBody();
    } else if (auto* card = activityCard()) {
        card->setSnapshot(inspectorRuntimeSnapshot());
    }
}

// The rail is told two things that can differ: the phase the run is in and the tab on show. A user
// may be looking at setup while running stays the active phase.
void InspectorColumn::syncTab() {
    const InspectorPhase derived = selectedInspectorPhase();
    follower_.observe(modeRaw_, derived);
    rail_->setActivePhase(derived);
    rail_->setActiveFailed(inspectorRuntimeSnapshot().failed);
    rail_->setSelection(tab());
}

void InspectorColumn::rebuildBody() {
    if (body_) {
        stack_->removeWidget(body_);
        body_->hide();
        // Deletion waits for the event loop, so a rebuild set off by one of the old card's own
        // signals does not destroy it mid-call. Until then the card still exists, hence its
        // removal from the layout and the hiding first.
        body_->deleteLater();
    }
    bodyTab_ = tab();
    QWidget* content = scroll_->widget();
    if (bodyTab_ == InspectorPhase::setup) {
        body_ = makeSetupCard();
    } else {
        // The card gets the shown tab, not the derived phase, so the done tab can be opened while
        // a run is still going.
        body_ = new InspectorActivityCard(InspectorRuntime::selectedMode(modeRaw_), bodyTab_, compact_,
                                          inspectorRuntimeSnapshot(), content);
    }
    // Under the rail, above the closing stretch.
    stack_->insertWidget(stack_->indexOf(rail_) + 1, body_);
    // Qt does not show a child added to an already visible parent until it is asked to.
    body_->show();
}

void InspectorColumn::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A resize can leave the scroll bar's value and range unchanged, and then neither of its
    // signals would refit the fades.
    fades_->setGeometry(scroll_->geometry());
    fades_->raise();
}

QScrollArea* InspectorColumn::scrollArea() const { return scroll_; }

QWidget* InspectorColumn::makeSetupCard() {
    InspectorContext context{states_.watermark, states_.optimize, states_.introOutro, states_.encode, defaults_,
                             services_};
    return makeModuleInspector(modeRaw_, compact_, context, scroll_->widget());
}

}  // namespace kivo
