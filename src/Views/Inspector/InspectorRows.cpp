/*
 * Builds the inspector's rows out of Qt widgets. Constructors place a title beside or above a
 * control and, for rows the user can edit, connect the control's signal to the row's own, so edits
 * travel outward while setters carry values inward. Most getters read the child widgets directly,
 * so a value shown on screen and a value read back are the same string or state. Pills and glass
 * buttons size or paint themselves, and their size hints must agree with the arithmetic in their
 * resize and paint code. Where setting a value could report back as an edit, the code blocks
 * signals or relies on signals that only a user action fires.
 */
#include "Views/Inspector/InspectorRows.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/InspectorSectionCard.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeSwitch.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/DesignSystem/WrappedTextLines.h"
#include "Views/Shell/DesktopServices.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kivo {

namespace {

// Shared by the menu and number rows so their controls line up: with the row spacing of 10, the
// control starts at x = 96 whatever the title says.
constexpr int titleColumnWidth = 86;
// Used for the gaps across a row and down a column alike. The fit test, the size hints and
// resizeEvent all count with it, so they agree on when the pills stack.
constexpr int pillSpacing = 8;

// HexArgb keeps the alpha channel, which the default colour name drops: white with alpha 128 gives
// "color: #80ffffff;".
QString colourStyle(const QColor& colour) { return QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)); }

// 12-point semibold; secondary colour unless `primary`.
QLabel* rowTitleLabel(const QString& text, bool primary = false) {
    // Created without a parent; adding the label to a widget's layout gives it one, and with it an
    // owner.
    auto* label = new QLabel(text);
    label->setFont(DesignPainting::font(12, QFont::DemiBold));
    label->setStyleSheet(colourStyle(primary ? VedeTheme::textPrimary() : VedeTheme::textSecondary()));
    return label;
}

// Title for rows whose control sits to the right. The width is fixed so that controls in
// neighbouring rows share one left edge.
QLabel* fixedTitleLabel(const QString& text) {
    QLabel* label = rowTitleLabel(text);
    label->setFixedWidth(titleColumnWidth);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A long title takes more lines, never more width.
    label->setWordWrap(true);
    return label;
}

// Installs the layout on `owner`, so call it once, on a widget that has no layout yet. The zero
// margins leave outer spacing to whatever holds the row.
QVBoxLayout* titledColumn(QWidget* owner, QLabel* title) {
    auto* column = new QVBoxLayout(owner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(title);
    return column;
}

// The horizontal counterpart of titledColumn, with the same rule of one call per owner. Stretch 0
// keeps the title at its own width and leaves the rest to what the caller adds next.
QHBoxLayout* titledRow(QWidget* owner, QLabel* title) {
    auto* row = new QHBoxLayout(owner);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(title, 0, Qt::AlignVCenter);
    return row;
}

// The thin-material field behind menus and source buttons.
void paintGlassField(QPainter& painter, const QRectF& rect) {
    DesignPainting::fillRounded(painter, rect, 16, withOpacity(VedeTheme::surfaceRaised(), 0.72), whiteAt(0.14));
}

// The pull-down label: the selection's title, space, a chevron.
class GlassMenuButton : public QPushButton {
public:
    explicit GlassMenuButton(QWidget* parent = nullptr) : QPushButton(parent) {
        // Takes whatever width the row has left but never grows beyond the hinted height.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setCursor(Qt::PointingHandCursor);
        // Tab reaches the button, while a click does not move the keyboard focus to it.
        setFocusPolicy(Qt::TabFocus);
    }
    QSize sizeHint() const override {
        // The title plus left inset 12, gap 8, chevron 10 and right inset 12, the same 42 that
        // paintEvent takes away. Rounding up keeps the title whole at this width: 100.2 of text
        // asks for 143.
        const double w = DesignPainting::textWidth(DesignPainting::font(12, QFont::DemiBold), text()) + 12 + 8 + 10 + 12;
        return {int(std::ceil(w)), 38};
    }
    // Lets a narrow column squeeze the button instead of being widened by a long title. At 60
    // wide, 18 remain for the elided text.
    QSize minimumSizeHint() const override { return {60, 38}; }

protected:
    // The base class is not called, so the native button frame and its menu arrow are not drawn;
    // the glass field and chevron replace them.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        paintGlassField(painter, r);
        const QRectF content = r.adjusted(12, 0, -12, 0);
        const QRectF chevron(content.right() - 10, content.top(), 10, content.height());
        SymbolCatalog::draw(painter, chevron, QStringLiteral("chevron.down"), VedeTheme::textSecondary(), 10);
        painter.setFont(DesignPainting::font(12, QFont::DemiBold));
        painter.setPen(VedeTheme::textPrimary());
        // 18 is the chevron's 10 plus the gap of 8, so the elided title stops short of the symbol.
        DesignPainting::drawElidedText(painter, content.adjusted(0, 0, -18, 0), text(), Qt::AlignLeft | Qt::AlignVCenter);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

InspectorSummaryRow::InspectorSummaryRow(const QString& title, const QString& value, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    title_ = rowTitleLabel(title, true);
    value_ = new WrappedTextLines(DesignPainting::font(11, QFont::Medium), VedeTheme::textSecondary(), 2);
    value_->setAlignment(Qt::AlignRight);
    value_->setText(value);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addStretch();
    // Stretch 1 hands the row's spare width to the value, which needs it for wrapping, while the
    // title stays at its hinted width.
    row->addWidget(value_, 1, Qt::AlignVCenter);
}

QString InspectorSummaryRow::title() const { return title_->text(); }
QString InspectorSummaryRow::value() const { return value_->text(); }
void InspectorSummaryRow::setTitle(const QString& title) { title_->setText(title); }
void InspectorSummaryRow::setValue(const QString& value) { value_->setText(value); }

// ---------------------------------------------------------------------------------------------

InspectorPillGroup::InspectorPillGroup(const QStringList& titles, QWidget* parent) : QWidget(parent) {
    // Pills are children of the group but sit in no layout; resizeEvent gives them their geometry.
    // They start unselected until setSelectedIndex runs.
    for (int i = 0; i < titles.size(); ++i) {
        auto* pill = new SelectionPill(titles[i], QString(), false, this);
        // The index is captured by value and equals the title's position in the list. This handler
        // only reports the press and leaves the selection to setSelectedIndex.
        connect(pill, &QAbstractButton::clicked, this, [this, i] { emit pillPressed(i); });
        pills_.push_back(pill);
    }
    // Tells the parent layout to ask for a height at a given width, because narrowing the group
    // can turn one row into a taller column.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Visits every pill, so choosing one also clears the others, and an index outside the range, such
// as -1, clears them all.
void InspectorPillGroup::setSelectedIndex(int index) {
    for (int i = 0; i < count(); ++i) pills_[std::size_t(i)]->setSelected(i == index);
}

int InspectorPillGroup::selectedIndex() const {
    for (int i = 0; i < count(); ++i)
        if (pills_[std::size_t(i)]->isSelected()) return i;
    return -1;
}

// Measured afresh from the size hints on each call, so the layout follows a pill whose hint has
// changed.
std::vector<int> InspectorPillGroup::pillWidths() const {
    std::vector<int> widths;
    for (const SelectionPill* pill : pills_) widths.push_back(pill->sizeHint().width());
    return widths;
}

bool InspectorPillGroup::fitsInOneRow(const std::vector<int>& pillWidths, int width) {
    // Besides counting an empty group as fitting, this keeps the unsigned `size() - 1` below from
    // wrapping around.
    if (pillWidths.empty()) return true;
    // Widths 60, 70 and 80 need 210 plus two gaps of 8, so 226: they fit at exactly 226 and stack
    // at 225.
    const int needed = std::accumulate(pillWidths.begin(), pillWidths.end(), 0) +
                       pillSpacing * int(pillWidths.size() - 1);
    return needed <= width;
}

// Applies the fit test to the current width; resizeEvent uses the same answer to place the pills.
bool InspectorPillGroup::isStacked() const { return !fitsInOneRow(pillWidths(), width()); }

int InspectorPillGroup::heightForWidth(int width) const {
    // `front()` below needs at least one pill.
    if (pills_.empty()) return 0;
    // The first pill's height stands for all of them, here and in resizeEvent. Three pills 32 high
    // take 32 in a row, or 3 * 32 + 2 * 8 = 112 when stacked.
    const int h = pills_.front()->sizeHint().height();
    if (fitsInOneRow(pillWidths(), width)) return h;
    return count() * h + (count() - 1) * pillSpacing;
}

QSize InspectorPillGroup::sizeHint() const {
    const std::vector<int> widths = pillWidths();
    // The lower bound of 0 keeps an empty group from asking for a negative width of one gap.
    const int w = std::accumulate(widths.begin(), widths.end(), 0) + pillSpacing * std::max(0, count() - 1);
    // `w` is exactly what one row needs, so the fit test passes and the preferred height is that
    // of a single row.
    return {w, heightForWidth(w)};
}

QSize InspectorPillGroup::minimumSizeHint() const {
    const std::vector<int> widths = pillWidths();
    // The narrowest useful width is that of the widest pill. Two or more pills no longer fit side
    // by side there, so the height that goes with it is the stacked one.
    const int widest = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
    return {widest, heightForWidth(widest)};
}

void InspectorPillGroup::resizeEvent(QResizeEvent*) {
    if (pills_.empty()) return;
    const int h = pills_.front()->sizeHint().height();
    const int n = count();
    if (!isStacked()) {
        // Each pill its own width plus an equal share of what is left (the rounding remainder
        // to the first pills), so a long title never gets cut while a short one has room.
        const std::vector<int> widths = pillWidths();
        // Cannot be negative here, since the unstacked branch means the widths and gaps already
        // fit.
        const int spare = width() - pillSpacing * (n - 1) - std::accumulate(widths.begin(), widths.end(), 0);
        int x = 0;
        for (int i = 0; i < n; ++i) {
            // At width 240 with pills 60, 70 and 80, spare is 14: each gets 4 and the first two
            // get 1 more, making 65, 75 and 84. With two gaps of 8 that fills 240 exactly.
            const int w = widths[std::size_t(i)] + spare / n + (i < spare % n ? 1 : 0);
            pills_[std::size_t(i)]->setGeometry(x, 0, w, h);
            x += w + pillSpacing;
        }
    } else {
        // Stacked pills span the full width and step down by height plus gap: with a height of 32
        // they start at 0, 40 and 80.
        for (int i = 0; i < n; ++i) pills_[std::size_t(i)]->setGeometry(0, i * (h + pillSpacing), width(), h);
    }
}

// ---------------------------------------------------------------------------------------------

InspectorChoiceRow::InspectorChoiceRow(const QString& title, const QStringList& itemTitles, int selectedIndex,
                                       QWidget* parent)
    : QWidget(parent) {
    title_ = rowTitleLabel(title);
    QVBoxLayout* column = titledColumn(this, title_);
    pills_ = new InspectorPillGroup(itemTitles);
    pills_->setSelectedIndex(selectedIndex);
    column->addWidget(pills_);
    // Forwards the pill's index unchanged. Only pill clicks lead here, so setSelectedIndex can be
    // called from code without reporting a choice.
    connect(pills_, &InspectorPillGroup::pillPressed, this, &InspectorChoiceRow::chosen);
}

QString InspectorChoiceRow::title() const { return title_->text(); }

// ---------------------------------------------------------------------------------------------

namespace {
// Keeps the order of `options`, which is what lets a pill's index serve as an index into options_.
QStringList presetTitles(const std::vector<int>& options) {
    QStringList titles;
    for (int option : options) titles << gridPresetTitle(option);
    return titles;
}

// Turns a value into a pill index; with options 2, 3, 4 the value 3 gives 1. A value not offered
// gives -1, which selects no pill, and of duplicates the first wins.
int indexOf(const std::vector<int>& options, int value) {
    const auto it = std::find(options.begin(), options.end(), value);
    return it == options.end() ? -1 : int(it - options.begin());
}
}  // namespace

// The base class is initialised before options_, so the titles and the index are read while
// `options` is still full. Only then is it moved from, and the body must use options_ instead.
InspectorPresetRow::InspectorPresetRow(const QString& title, std::vector<int> options, int selection, QWidget* parent)
    : InspectorChoiceRow(title, presetTitles(options), indexOf(options, selection), parent),
      options_(std::move(options)) {
    // Translates the pressed index back into its number. There is one pill per option, so the
    // index stays in range as long as options_ keeps its size.
    connect(this, &InspectorChoiceRow::chosen, this, [this](int index) { emit optionChosen(options_.at(std::size_t(index))); });
}

void InspectorPresetRow::setSelection(int value) { setSelectedIndex(indexOf(options_, value)); }

// ---------------------------------------------------------------------------------------------

InspectorMenuRow::InspectorMenuRow(const QString& title, const QStringList& itemTitles, const QString& selectionTitle,
                                   QWidget* parent)
    : QWidget(parent) {
    title_ = fixedTitleLabel(title);
    QHBoxLayout* row = titledRow(this, title_);
    button_ = new GlassMenuButton;
    button_->setText(selectionTitle);
    // setMenu does not take ownership, so the button is made the menu's parent and deletes it.
    menu_ = new QMenu(button_);
    for (int i = 0; i < itemTitles.size(); ++i) {
        QAction* action = menu_->addAction(itemTitles[i]);
        // Reports the item's position only. The label keeps its text until setSelectionTitle is
        // called, so the receiver decides what is shown.
        connect(action, &QAction::triggered, this, [this, i] { emit chosen(i); });
    }
    button_->setMenu(menu_);
    row->addWidget(button_, 1);
}

QString InspectorMenuRow::title() const { return title_->text(); }
QString InspectorMenuRow::selectionTitle() const { return button_->text(); }
void InspectorMenuRow::setSelectionTitle(const QString& title) { button_->setText(title); }

// ---------------------------------------------------------------------------------------------

InspectorNumberRow::InspectorNumberRow(const QString& title, NumberRowFormat format, const QString& suffix,
                                       double value, QWidget* parent)
    : QWidget(parent), format_(format) {
    title_ = fixedTitleLabel(title);
    QHBoxLayout* row = titledRow(this, title_);
    field_ = new QLineEdit;
    field_->setPlaceholderText(QString());
    field_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    field_->setFont(DesignPainting::font(12, QFont::DemiBold));
    field_->setFixedSize(82, 38);
    // Colours are written with their alpha, since the field is translucent. The third placeholder
    // receives a whole "color: ...;" rule, not a bare colour.
    field_->setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 12px;"
                                         " padding: 0 10px; %3 }")
                              .arg(whiteAt(0.10).name(QColor::HexArgb), whiteAt(0.14).name(QColor::HexArgb),
                                   colourStyle(VedeTheme::textPrimary())));
    row->addWidget(field_, 0, Qt::AlignVCenter);
    // Without a unit text no label is made; suffix_ stays null and suffix() answers with an empty
    // string.
    if (!suffix.isEmpty()) {
        suffix_ = rowTitleLabel(suffix);
        row->addWidget(suffix_, 0, Qt::AlignVCenter);
    }
    row->addStretch();
    // Goes through the same formatting as later updates. The new field has no focus, so the typing
    // guard in setValue lets it through.
    setValue(value);
    connect(field_, &QLineEdit::editingFinished, this, [this] {
        // Must come before the signal. After Return the field still has focus, and a receiver that
        // answers with setValue would otherwise hit the typing guard and leave the raw text in
        // place of the stored value.
        field_->setModified(false);
        emit committed(field_->text());
    });
}

QString InspectorNumberRow::title() const { return title_->text(); }
QString InspectorNumberRow::suffix() const { return suffix_ ? suffix_->text() : QString(); }

void InspectorNumberRow::setValue(double value) {
    // Text the user is typing stays until it is committed.
    if (field_->hasFocus() && field_->isModified()) return;
    const QString text = formatNumberRowValue(value, format_);
    // Setting equal text again would still move the cursor and clear the undo history, so it is
    // skipped.
    if (field_->text() != text) field_->setText(text);
}

// ---------------------------------------------------------------------------------------------

InspectorToggleRow::InspectorToggleRow(const QString& title, bool isOn, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    title_ = rowTitleLabel(title, true);
    switch_ = new VedeSwitch;
    switch_->setChecked(isOn);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addStretch();
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    // `clicked` comes from activating the switch, not from setChecked, so setOn stays silent. Its
    // argument is the new checked state, which `switched` passes on.
    connect(switch_, &QAbstractButton::clicked, this, &InspectorToggleRow::switched);
}

QString InspectorToggleRow::title() const { return title_->text(); }
bool InspectorToggleRow::isOn() const { return switch_->isChecked(); }
void InspectorToggleRow::setOn(bool on) { switch_->setChecked(on); }

// ---------------------------------------------------------------------------------------------

InspectorSourceButton::InspectorSourceButton(const QString& value, const QString& actionTitle, QWidget* parent)
    : QAbstractButton(parent), actionTitle_(actionTitle) {
    // The value is kept as the button's own text, where sizeHint, painting and the row's value()
    // all read it.
    setText(value);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

QSize InspectorSourceButton::sizeHint() const {
    // From left to right: inset 12, symbol 14, gap 10, value, gap 10, action text, inset 12. The
    // action is measured in its smaller font.
    const double w = 12 + 14 + 10 + DesignPainting::textWidth(DesignPainting::font(12, QFont::DemiBold), text()) +
                     10 + DesignPainting::textWidth(DesignPainting::font(11, QFont::DemiBold), actionTitle_) + 12;
    return {int(std::ceil(w)), 11 + 16 + 11};
}

void InspectorSourceButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    paintGlassField(painter, r);
    const QRectF content = r.adjusted(12, 0, -12, 0);
    SymbolCatalog::draw(painter, QRectF(content.left(), content.top(), 14, content.height()), QStringLiteral("photo"),
                        VedeTheme::textPrimary(), 12);
    const QFont actionFont = DesignPainting::font(11, QFont::DemiBold);
    // The action text is not elided, so it is measured first and the value gets what is left.
    const double actionWidth = DesignPainting::textWidth(actionFont, actionTitle_) + 1;
    painter.setFont(actionFont);
    painter.setPen(VedeTheme::textSecondary());
    painter.drawText(QRectF(content.right() - actionWidth, content.top(), actionWidth, content.height()),
                     Qt::AlignRight | Qt::AlignVCenter, actionTitle_);
    painter.setFont(DesignPainting::font(12, QFont::DemiBold));
    painter.setPen(VedeTheme::textPrimary());
    // 24 is the symbol's 14 plus a gap of 10. In a button 300 wide with an action width of 41, the
    // content is 276 and the value gets 276 - 24 - 41 - 10 = 201, then elides.
    const QRectF valueRect(content.left() + 24, content.top(), content.width() - 24 - actionWidth - 10, content.height());
    DesignPainting::drawElidedText(painter, valueRect, text(), Qt::AlignLeft | Qt::AlignVCenter);
}

InspectorSourceRow::InspectorSourceRow(const QString& title, const QString& value, const QString& actionTitle,
                                       QWidget* parent)
    : QWidget(parent) {
    title_ = rowTitleLabel(title);
    QVBoxLayout* column = titledColumn(this, title_);
    button_ = new InspectorSourceButton(value, actionTitle);
    column->addWidget(button_);
    // The click's checked flag is dropped, as `activated` takes no argument. The shown value
    // changes only through setValue.
    connect(button_, &QAbstractButton::clicked, this, &InspectorSourceRow::activated);
}

QString InspectorSourceRow::title() const { return title_->text(); }
QString InspectorSourceRow::value() const { return button_->text(); }

void InspectorSourceRow::setValue(const QString& value) {
    button_->setText(value);
    button_->update();
}

// ---------------------------------------------------------------------------------------------

InspectorSliderRow::InspectorSliderRow(const QString& title, const QString& valueText, double value, double minimum,
                                       double maximum, QWidget* parent)
    : VedeSliderCard(title, minimum, maximum, parent), title_(title) {
    // Uses display so the starting value is set as quietly as later ones; the base card has its
    // range by then.
    display(value, valueText);
}

void InspectorSliderRow::display(double value, const QString& valueText) {
    // Mutes the slider until the function returns, so moving it from code is not taken for a drag
    // by the user. It must be in place before setValue.
    const QSignalBlocker quiet(slider());
    setValue(value);
    setValueText(valueText);
    // Remembered here because valueText() answers from this copy, so the text should change
    // through display to keep both in step.
    valueText_ = valueText;
}


// ---------------------------------------------------------------------------------------------

InspectorCluster::InspectorCluster(const QString& title, const QString& subtitle, bool isCompact, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(isCompact ? 10 : 14);
    card_ = new InspectorSectionCard(title, subtitle, isCompact);
    column->addWidget(card_);
}

QVBoxLayout* InspectorCluster::bodyLayout() const { return card_->bodyLayout(); }

// Rows go into the card's body, below one another in the order added. The layout reparents the
// row, so the widget tree then owns it.
void InspectorCluster::addRow(QWidget* row) { card_->bodyLayout()->addWidget(row); }

// ---------------------------------------------------------------------------------------------

void pickImage(DesktopServices& services, QWidget* parent, std::function<void(std::optional<QString>)> completion) {
    // Passed on as an rvalue, so the callback's captured state can be taken over without a copy.
    services.chooseImageFile(parent, std::move(completion));
}

}  // namespace kivo
