/*
 * Draws a sheet over its whole area, dimming what lies behind, with a centred panel that holds a
 * section list and a stack of two pages. The controls read the user defaults when they are built
 * and write each change back at once, so there is no apply step. Closing is left to the owner: the
 * close button and Escape only call onDismiss. While visible, the sheet keeps keyboard focus,
 * shortcuts and mouse input to itself; present() remembers the earlier focus and hideEvent gives
 * it back.
 */
#include "Views/Shell/SettingsPanelView.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Shell/TaskCompletionPreferences.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace kivo {

namespace {

QString secondaryStyle() { return QStringLiteral("color: %1;").arg(VedeTheme::textSecondary().name()); }

// The label starts without a parent; the layout it is added to gives it one and with it an owner.
QLabel* label(const QString& text, double size, QFont::Weight weight, bool secondary = false) {
    auto* l = new QLabel(text);
    l->setFont(DesignPainting::font(size, weight));
    l->setStyleSheet(secondary ? secondaryStyle()
                               : QStringLiteral("color: %1;").arg(VedeTheme::textPrimary().name()));
    return l;
}

// A rounded rectangle behind its children.
class RoundedPanel : public QWidget {
public:
    RoundedPanel(double radius, QColor fill, QColor outline, QWidget* parent = nullptr)
        : QWidget(parent), radius_(radius), fill_(std::move(fill)), outline_(std::move(outline)) {}
    void setColours(QColor fill, QColor outline) {
        fill_ = std::move(fill);
        outline_ = std::move(outline);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        DesignPainting::fillRounded(painter, QRectF(rect()), radius_, fill_, outline_);
    }

private:
    double radius_;
    QColor fill_;
    QColor outline_;
};

// One entry of the section list.
class SectionButton : public QAbstractButton {
public:
    SectionButton(QString title, QString subtitle, QString symbol, QWidget* parent = nullptr)
        : QAbstractButton(parent), title_(std::move(title)), subtitle_(std::move(subtitle)), symbol_(std::move(symbol)) {
        setCheckable(true);
        // Keeps the section list out of the Tab round and lets a click on it leave the focus where
        // it was, for example in a suffix field.
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Mirrors what paintEvent draws: 11 above and below, a 16 high title, a gap of 2 and a 13
        // high subtitle, 53 in all. Change both together.
        setFixedHeight(11 * 2 + 16 + 2 + 13);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool selected = isChecked();
        DesignPainting::fillRounded(painter, QRectF(rect()), 16,
                                    selected ? VedeTheme::surfaceRaised() : VedeTheme::surfaceSecondary(),
                                    whiteAt(selected ? 0.22 : 0.1));
        const QRectF content = QRectF(rect()).adjusted(12, 11, -12, -11);
        SymbolCatalog::draw(painter, QRectF(content.left(), content.top(), 20, content.height()), symbol_,
                            VedeTheme::textPrimary(), 13);
        painter.setPen(VedeTheme::textPrimary());
        painter.setFont(DesignPainting::font(12, QFont::DemiBold));
        // The text starts 30 in from the content edge: 20 for the symbol's column and 10 of gap.
        painter.drawText(QRectF(content.left() + 30, content.top(), content.width() - 30, 16),
                         Qt::AlignLeft | Qt::AlignVCenter, title_);
        painter.setPen(VedeTheme::textSecondary());
        painter.setFont(DesignPainting::font(10, QFont::Medium));
        painter.drawText(QRectF(content.left() + 30, content.top() + 18, content.width() - 30, 13),
                         Qt::AlignLeft | Qt::AlignVCenter, subtitle_);
    }

private:
    QString title_;
    QString subtitle_;
    QString symbol_;
};

class CloseButton : public QAbstractButton {
public:
    explicit CloseButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setFixedSize(28, 28);
        setCursor(Qt::PointingHandCursor);
        // Reachable with Tab, but a mouse click does not move the focus here.
        setFocusPolicy(Qt::TabFocus);
        setToolTip(QStringLiteral("Close"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        DesignPainting::fillCircle(painter, QRectF(rect()), whiteAt(0.08), whiteAt(0.16));
        SymbolCatalog::draw(painter, QRectF(rect()), QStringLiteral("xmark"), VedeTheme::textPrimary(), 11);
    }
};

QString toggleStyle() {
    // The indicator's radius of 9 is half its height of 18, which gives the switch round ends. The
    // border colour is written with its alpha, since the plain name() form would drop it and leave
    // solid white.
    return QStringLiteral(
               "QCheckBox { color: %1; spacing: 10px; }"
               "QCheckBox::indicator { width: 34px; height: 18px; border-radius: 9px; background: %2; border: 1px solid %3; }"
               "QCheckBox::indicator:checked { background: %4; }")
        .arg(VedeTheme::textPrimary().name(), VedeTheme::surfaceRaised().name(), whiteAt(0.16).name(QColor::HexArgb),
             VedeTheme::blue().name());
}

}  // namespace

// One row here yields a title, a field and a reset button on the suffix page. The key is both the
// place in the user defaults and the name by which suffixField and resetButton find the controls,
// so it must be unique.
const std::vector<SettingsPanelView::SuffixRow>& SettingsPanelView::suffixRows() {
    static const std::vector<SuffixRow> rows{
        {QStringLiteral("Join"), QStringLiteral("kivoVideo.join.exportSuffix"), QStringLiteral("e.g. team-a")},
        {QStringLiteral("Cut"), QStringLiteral("kivoVideo.cut.exportSuffix"), QStringLiteral("e.g. rough-cut")},
        {QStringLiteral("Thumb"), QStringLiteral("kivoVideo.thumb.exportSuffix"), QStringLiteral("e.g. preview-set")},
        {QStringLiteral("Encode"), QStringLiteral("kivoVideo.encode.exportSuffix"), QStringLiteral("e.g. encoded-v2")},
        {QStringLiteral("Optimize"), QStringLiteral("kivoVideo.optimize.exportSuffix"),
         QStringLiteral("e.g. optimized-share")},
        {QStringLiteral("Watermark"), QStringLiteral("kivoVideo.watermark.exportSuffix"), QStringLiteral("e.g. branded")},
        {QStringLiteral("Hidden WM"), QStringLiteral("kivoVideo.watermarkHidden.exportSuffix"),
         QStringLiteral("e.g. hidden-branded")},
    };
    return rows;
}

SettingsPanelView::SettingsPanelView(UserDefaults& defaults, QWidget* parent) : QWidget(parent), defaults_(defaults) {
    // Lets the sheet itself hold the focus, which present() and the handler below rely on, and
    // makes it one of the stops in the Tab round.
    setFocusPolicy(Qt::StrongFocus);
    // Focus that leaves for the window behind (a click that got through, code that moved it)
    // comes straight back while the sheet is up.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // Focus is left alone when the sheet is hidden, when no widget has it, when it is on the
        // sheet or inside it, and when it went to another window such as a dialog. What remains is
        // a widget of this same window outside the sheet.
        if (!isVisible() || !now || now == this || isAncestorOf(now) || now->window() != window()) return;
        setFocus(Qt::OtherFocusReason);
    });
    // No layout manages the panel; resizeEvent places it, and paintEvent draws its background from
    // the geometry set there.
    panel_ = new QWidget(this);
    panel_->setAttribute(Qt::WA_StyledBackground, false);
    auto* row = new QHBoxLayout(panel_);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(16);
    row->addWidget(buildSidebar());
    row->addWidget(buildContent(), 1);
    // Has to come after both build calls, as it uses the section buttons from the first and the
    // page stack from the second.
    selectSection(Section::suffixes);
}

QWidget* SettingsPanelView::buildSidebar() {
    auto* sidebar = new RoundedPanel(22, VedeTheme::surfacePrimary(), whiteAt(0.08));
    // A column of 228 plus the 16 margin on either side, 260 in all.
    sidebar->setFixedWidth(228 + 32);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    column->addWidget(label(QStringLiteral("Settings"), 15, QFont::DemiBold));
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(8);
    const struct {
        Section section;
        const char* title;
        const char* subtitle;
        const char* symbol;
    } entries[] = {{Section::completion, "General", "Alerts and app behavior", "checkmark.circle"},
                   {Section::suffixes, "Suffixes", "Export naming", "text.badge.star"}};
    for (const auto& e : entries) {
        auto* button = new SectionButton(QString::fromLatin1(e.title), QString::fromLatin1(e.subtitle),
                                         QString::fromLatin1(e.symbol));
        connect(button, &QAbstractButton::clicked, this, [this, s = e.section] { selectSection(s); });
        sectionButtons_.emplace_back(e.section, button);
        buttons->addWidget(button);
    }
    column->addLayout(buttons);
    column->addStretch();
    return sidebar;
}

QWidget* SettingsPanelView::buildContent() {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // Makes the content follow the viewport's width, so the wrapping note can reflow. The hidden
    // scroll bars below do not stop the wheel from scrolling.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The gradient painted by the sheet's paintEvent has to show through the scroll area and its
    // content.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 20, 20, 20);
    column->setSpacing(16);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    titles->addWidget(label(QStringLiteral("Kivo video"), 22, QFont::DemiBold));
    titles->addWidget(label(QStringLiteral("Native Linux video tools in one app."), 13, QFont::Medium, true));
    header->addLayout(titles);
    header->addStretch();
    auto* close = new CloseButton;
    // onDismiss is looked up at the time of the click, so the owner may set it after construction.
    // With none set the click does nothing.
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (onDismiss) onDismiss();
    });
    close_ = close;
    header->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(header);
    column->addSpacing(4);

    sections_ = new QStackedWidget;
    // The order fixes the page indexes, General at 0 and the suffixes at 1, which selectSection
    // depends on.
    sections_->addWidget(buildGeneral());
    sections_->addWidget(buildSuffixes());
    column->addWidget(sections_);
    column->addStretch();
    scroll->setWidget(content);
    // QScrollArea::setWidget turns automatic background filling on for its widget, so this must
    // come after it or an opaque background would cover the gradient.
    content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

QWidget* SettingsPanelView::buildGeneral() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    // Returns the panel together with its layout, so the caller can fill the one and add the other
    // to the page.
    auto card = [](int spacing) {
        auto* c = new RoundedPanel(18, whiteAt(0.04), whiteAt(0.08));
        auto* l = new QVBoxLayout(c);
        l->setContentsMargins(14, 14, 14, 14);
        l->setSpacing(spacing);
        return std::make_pair(c, l);
    };
    auto addToggle = [this](QVBoxLayout* layout, const QString& text, const QString& key) {
        auto* box = new QCheckBox(text);
        box->setFont(DesignPainting::font(13, QFont::Medium));
        box->setStyleSheet(toggleStyle());
        // A key that was never stored shows as on. The state is set before the signal is
        // connected, so building the page does not write that fallback into the user defaults.
        box->setChecked(defaults_.boolValue(key, true));
        connect(box, &QCheckBox::toggled, this, [this, key](bool on) { defaults_.setValue(key, on); });
        toggles_.emplace_back(key, box);
        layout->addWidget(box);
    };

    auto [completion, completionLayout] = card(12);
    completionLayout->addWidget(label(QStringLiteral("Task completion"), 13, QFont::DemiBold));
    addToggle(completionLayout, QStringLiteral("Play a sound when a task finishes"),
              TaskCompletionPreferences::soundEnabledKey);
    addToggle(completionLayout, QStringLiteral("Reveal the output in the file manager"),
              TaskCompletionPreferences::revealInFinderEnabledKey);
    column->addWidget(completion);

    auto [adult, adultLayout] = card(12);
    adultLayout->addWidget(label(QStringLiteral("Adult mode"), 13, QFont::DemiBold));
    addToggle(adultLayout, QStringLiteral("Prefer human-first frame selection"), adultModeKey);
    auto* note = label(QStringLiteral("Strongly prefers frames with people or clearly visible subjects, and falls back "
                                      "softly when a video is sparse."),
                       11, QFont::Medium, true);
    // Without wrapping, this long text would ask for its full length on a single line.
    note->setWordWrap(true);
    adultLayout->addWidget(note);
    column->addWidget(adult);

    auto [guidance, guidanceLayout] = card(10);
    const std::pair<const char*, const char*> hints[] = {
        {"folder", "Folder button reveals the latest source or export folder."},
        {"square.grid.2x2", "Join / Cut / Thumb stay in one shared shell."},
        {"arrow.down.doc", "Use drag and drop to load media directly into each mode."}};
    for (const auto& [symbol, text] : hints) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* icon = new QLabel;
        icon->setPixmap(SymbolCatalog::icon(QString::fromLatin1(symbol), VedeTheme::textSecondary(), 16).pixmap(16, 16));
        row->addWidget(icon);
        row->addWidget(label(QString::fromUtf8(text), 13, QFont::Medium, true), 1);
        guidanceLayout->addLayout(row);
    }
    column->addWidget(guidance);
    return page;
}

QWidget* SettingsPanelView::buildSuffixes() {
    auto* card = new RoundedPanel(18, whiteAt(0.04), whiteAt(0.08));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(12);
    column->addWidget(label(QStringLiteral("Export file suffix"), 13, QFont::DemiBold));
    auto* rows = new QVBoxLayout;
    rows->setSpacing(10);
    const QString fieldStyle =
        QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 10px; padding: 0 10px; color: %3; }")
            .arg(whiteAt(0.06).name(QColor::HexArgb), whiteAt(0.12).name(QColor::HexArgb),
                 VedeTheme::textPrimary().name());
    for (const SuffixRow& r : suffixRows()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* title = label(r.title, 11, QFont::DemiBold, true);
        title->setFixedWidth(92);
        row->addWidget(title);
        // Reads the stored suffix once, when the page is built; a later change to the defaults
        // made elsewhere does not reach the field.
        auto* field = new QLineEdit(defaults_.string(r.key));
        field->setPlaceholderText(r.placeholder);
        field->setFont(DesignPainting::font(13, QFont::Medium));
        field->setMinimumWidth(220);
        field->setMinimumHeight(30);
        field->setStyleSheet(fieldStyle);
        // textEdited fires for the user's typing and not for setText, so the constructor's text
        // and the reset below do not pass through here.
        connect(field, &QLineEdit::textEdited, this, [this, key = r.key](const QString& text) {
            defaults_.setValue(key, text);
        });
        row->addWidget(field, 1);
        auto* reset = new QPushButton(QStringLiteral("Reset"));
        reset->setFlat(true);
        reset->setCursor(Qt::PointingHandCursor);
        reset->setFocusPolicy(Qt::TabFocus);
        reset->setFont(DesignPainting::font(11, QFont::DemiBold));
        reset->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding-left: 2px; }")
                                 .arg(VedeTheme::textPrimary().name()));
        // Clearing the field does not trigger the handler above, so the reset has to store the
        // empty text itself. Dropping either line would leave the field and the stored value
        // different.
        connect(reset, &QPushButton::clicked, this, [this, field, key = r.key] {
            field->setText(QString());
            defaults_.setValue(key, QString());
        });
        row->addWidget(reset);
        // A layout cannot be given a minimum height, so a widget carries the row and keeps it at
        // least 32 high.
        auto* holder = new QWidget;
        holder->setMinimumHeight(32);
        holder->setLayout(row);
        // A layout installed on a widget takes the style's default margins unless they are set,
        // which would make the rows taller and indent them.
        row->setContentsMargins(0, 0, 0, 0);
        rows->addWidget(holder);
        fields_.emplace_back(r.key, field);
        resets_.emplace_back(r.key, reset);
    }
    column->addLayout(rows);
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->addWidget(card);
    // The stack gives both pages the same area, so the stretch takes up spare height and keeps the
    // card at the top.
    pageLayout->addStretch();
    return page;
}

void SettingsPanelView::selectSection(Section section) {
    section_ = section;
    sections_->setCurrentIndex(section == Section::completion ? 0 : 1);
    // A click on a checkable button toggles it before clicked is emitted. Clicking the section
    // already shown would therefore uncheck its button; setting all the buttons again here
    // restores it and unchecks the other.
    for (auto& [s, button] : sectionButtons_) static_cast<QAbstractButton*>(button)->setChecked(s == section);
}

// Looks the field up by its defaults key, such as "kivoVideo.cut.exportSuffix", not by the visible
// title. An unknown key gives null.
QLineEdit* SettingsPanelView::suffixField(const QString& key) const {
    for (const auto& [k, f] : fields_) {
        if (k == key) return f;
    }
    return nullptr;
}

QWidget* SettingsPanelView::resetButton(const QString& key) const {
    for (const auto& [k, b] : resets_) {
        if (k == key) return b;
    }
    return nullptr;
}

// Knows the keys passed to addToggle while the General page was built, and returns null for
// others.
QCheckBox* SettingsPanelView::toggle(const QString& key) const {
    for (const auto& [k, t] : toggles_) {
        if (k == key) return t;
    }
    return nullptr;
}

QWidget* SettingsPanelView::sectionButton(Section section) const {
    for (const auto& [s, b] : sectionButtons_) {
        if (s == section) return b;
    }
    return nullptr;
}

void SettingsPanelView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Ideal 1040 x 700, at least 940 x 640, within the window.
    const int w = std::max(940, std::min(1040, width() - 40));
    const int h = std::max(640, std::min(700, height() - 40));
    // At 1000 x 720 the panel is 960 x 680, placed at 20, 20. At 1200 x 900 it stops at 1040 x
    // 700, placed at 80, 100. Below a width of 980 or a height of 680 the minimum wins over the
    // margin of 20.
    panel_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

void SettingsPanelView::present() {
    QWidget* current = QApplication::focusWidget();
    // Focus already inside the sheet is not recorded, so calling this again while it is up keeps
    // the widget remembered the first time. Recording must come before setFocus below, which
    // changes the focus widget.
    if (current && current != this && !isAncestorOf(current)) focusBefore_ = current;
    raise();
    setFocus(Qt::OtherFocusReason);
}

void SettingsPanelView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The sheet no longer counts as visible when its hide event arrives, so the focusChanged
    // handler does not pull this focus back. A remembered widget that has been hidden meanwhile is
    // passed over.
    if (focusBefore_ && focusBefore_->isVisible()) focusBefore_->setFocus(Qt::OtherFocusReason);
}

bool SettingsPanelView::event(QEvent* event) {
    // A key that would start one of the window's shortcuts while the focus is in the sheet comes
    // here as a key press instead, so no command of the window runs behind the sheet.
    if (event->type() == QEvent::ShortcutOverride) {
        // The event climbs from the focused control through its parents until one accepts it, so
        // the sheet gets what its controls left. Accepting makes Qt deliver the key as an ordinary
        // press, which ends in keyPressEvent if no control uses it.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void SettingsPanelView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Returns without hiding anything; the sheet stays up unless the callback closes it.
        if (onDismiss) onDismiss();
        return;
    }
    // Keys the sheet's controls leave alone stop here rather than reach the window.
    event->accept();
}

// Clicks and scrolls on the sheet (the dimmed window included) go no further.
void SettingsPanelView::mousePressEvent(QMouseEvent* event) { event->accept(); }
// QWidget's own handlers ignore these events, and an ignored mouse event passes on to the parent
// widget. Accepting it ends the journey here.
void SettingsPanelView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void SettingsPanelView::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void SettingsPanelView::wheelEvent(QWheelEvent* event) { event->accept(); }

// Tab and Backtab go round the sheet's own controls.
bool SettingsPanelView::focusNextPrevChild(bool next) {
    QWidget* start = QApplication::focusWidget();
    // With the focus outside the sheet, or nowhere, the search starts from the sheet itself.
    if (!start || (start != this && !isAncestorOf(start))) start = this;
    QWidget* w = start;
    for (;;) {
        // The focus chain is a ring through all the window's widgets, so the walk also crosses
        // those behind the sheet and the filter below skips them. It skips the fields of the page
        // not shown as well, since they are not visible. From the last control inside, Tab thus
        // comes round to the sheet and its first control.
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        // Back at the start means that no other widget qualified, and the focus stays where it is.
        if (!w || w == start) break;
        if ((w == this || isAncestorOf(w)) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    // Reporting success even without a move keeps Qt from looking for a Tab target beyond the
    // sheet.
    return true;
}

void SettingsPanelView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Painted from back to front: the dimming over the whole area, then the panel's shadow, then
    // its fill. The child widgets are drawn on top afterwards.
    painter.fillRect(rect(), blackAt(0.45));
    const QRectF frame(panel_->geometry());
    // Shares the frame and the radius of 24 with the fill below, so the shadow follows the panel's
    // outline.
    DesignPainting::drawShadow(painter, DesignPainting::roundedRect(frame, 24), blackAt(0.5), 30, QPointF(0, 14));
    QLinearGradient fill(frame.topLeft(), frame.bottomRight());
    fill.setColorAt(0, QColor::fromRgbF(0.1f, 0.08f, 0.08f));
    fill.setColorAt(1, QColor::fromRgbF(0.07f, 0.07f, 0.09f));
    DesignPainting::fillRounded(painter, frame, 24, fill, whiteAt(0.1));
}

}  // namespace kivo
