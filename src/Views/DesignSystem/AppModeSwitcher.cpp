/*
 * Draws a row of mode tabs and keeps one of them selected. A click on another tab and a call to
 * setSelection both go through choose, which stores the mode and gives every tab a new target;
 * only the click also emits the signal. Each tab owns an animated value between 0 and 1, and its
 * changes trigger the repaints that blend the fill and border. The tabs are created once in the
 * constructor, and the size hints are summed from them.
 */
#include "Views/DesignSystem/AppModeSwitcher.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {

// Shared by sizeHint and paintEvent, so the measured width matches the drawn text.
QFont tabFont() { return DesignPainting::font(13, QFont::DemiBold); }

// One mode's tab: its symbol and title, on a raised rounded fill while selected. The change of
// selection runs on the switcher's spring (0.28 s, 0.88).
class ModeTabButton : public QAbstractButton {
public:
    ModeTabButton(AppMode mode, bool selected, QWidget* parent)
        : QAbstractButton(parent), mode_(mode), selected_(new AnimatedValue(selected ? 1 : 0, this)) {
        selected_->onChange = [this] { update(); };
        setFocusPolicy(Qt::TabFocus);
        setText(kivo::title(mode));
        setToolTip(QStringLiteral("Switch to %1").arg(kivo::title(mode)));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setMinimumHeight(40);
    }

    AppMode mode() const { return mode_; }
    void setSelected(bool selected, bool animated) {
        selected_->setTarget(selected ? 1 : 0, Motion::spring(0.28, 0.88), animated);
    }

    QSize sizeHint() const override {
        // Symbol 13, gap 7, the title, and 24 for both sides together. paintEvent subtracts the
        // same numbers, so they must change together.
        return {int(std::ceil(13 + 7 + DesignPainting::textWidth(tabFont(), text()) + 24)), 40};
    }
    // Leaves out the title: a tab may shrink to 44 wide, and its text is then elided.
    QSize minimumSizeHint() const override { return {13 + 7 + 24, 40}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A spring can run past its target, so the value is clamped before it is used for
        // opacities.
        const double s = std::clamp(selected_->value(), 0.0, 1.0);
        const QRectF r(rect());
        DesignPainting::fillRounded(painter, r, 18, withOpacity(VedeTheme::surfaceRaised(), s),
                                    whiteAt(0.08 + 0.16 * s));
        const QColor fg = s > 0.5 ? VedeTheme::textPrimary() : VedeTheme::textSecondary();
        const QFont font = tabFont();
        // Symbol and title are centred as one group. In a tab 120 wide, 76 is left for text; a
        // title of 50 makes a group of 70 starting at x = 25, with the text at 45. A longer title
        // is cut to the available width.
        const double available = r.width() - 24 - 13 - 7;
        const double textW = std::min(available, DesignPainting::textWidth(font, text()));
        const double groupW = 13 + 7 + textW;
        const double x = r.center().x() - groupW / 2;
        SymbolCatalog::draw(painter, QRectF(x, 0, 13, r.height()), kivo::icon(mode_), fg, 13);
        painter.setFont(font);
        painter.setPen(fg);
        DesignPainting::drawElidedText(painter, QRectF(x + 20, 0, textW + 1, r.height()),
                                       text(), Qt::AlignLeft | Qt::AlignVCenter);
    }
    // The rounded rectangle is the hit area.
    bool hitButton(const QPoint& pos) const override {
        return DesignPainting::roundedRect(QRectF(rect()), 18).contains(QPointF(pos));
    }

private:
    AppMode mode_;
    AnimatedValue* selected_;
};

}  // namespace

AppModeSwitcher::AppModeSwitcher(AppMode selection, QWidget* parent) : QWidget(parent), selection_(selection) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 6, 6, 6);
    row->setSpacing(6);
    for (AppMode mode : allAppModes()) {
        auto* tab = new ModeTabButton(mode, mode == selection_, this);
        connect(tab, &QAbstractButton::clicked, this, [this, mode] {
            if (mode == selection_) return;
            // The selection is stored before the signal goes out, so a receiver reads the new
            // mode, and one that calls setSelection with it returns at once instead of looping.
            choose(mode, true);
            emit selectionChanged(mode);
        });
        row->addWidget(tab);
        tabs_.push_back(tab);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void AppModeSwitcher::setSelection(AppMode mode) {
    if (mode != selection_) choose(mode, true);
}

void AppModeSwitcher::choose(AppMode mode, bool animated) {
    selection_ = mode;
    for (QAbstractButton* tab : tabs_) {
        // The cast holds because the constructor is the only place that fills tabs_, and it adds
        // nothing but ModeTabButton.
        auto* t = static_cast<ModeTabButton*>(tab);
        t->setSelected(t->mode() == mode, animated);
    }
}

QSize AppModeSwitcher::sizeHint() const {
    // Two margins of 6 plus a gap of 6 between neighbours: nine tabs give 12 + 48 = 60 before
    // their own widths. The height of 52 is a tab's 40 plus the margins.
    int w = 12 + 6 * (int(tabs_.size()) - 1);
    for (QAbstractButton* tab : tabs_) w += tab->sizeHint().width();
    return {w, 52};
}

QSize AppModeSwitcher::minimumSizeHint() const {
    int w = 12 + 6 * (int(tabs_.size()) - 1);
    for (QAbstractButton* tab : tabs_) w += tab->minimumSizeHint().width();
    return {w, 52};
}

void AppModeSwitcher::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DesignPainting::fillRounded(painter, QRectF(rect()), 20, VedeTheme::surfaceSecondary(), whiteAt(0.14));
}

}  // namespace kivo
