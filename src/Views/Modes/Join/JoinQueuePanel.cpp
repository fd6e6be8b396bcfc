/*
 * Draws the join queue panel and turns its clicks into controller calls. Data flows down: sync
 * takes a fresh model from the controller and hands its parts to the running card, the two groups
 * and the technical details, which skip work when nothing changed. Clicks flow up as signals, and
 * a row's signal gains its job id in the group before the panel acts on it. The cards and rows are
 * painted by hand, and their hit areas come from the same functions the painting uses. The panel
 * does not listen to the controller itself, so its owner must call sync after a change.
 */
#include "Views/Modes/Join/JoinQueuePanel.h"

#include "Modes/Join/JoinModeController.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/SymbolCatalog.h"

#include <QFontDatabase>
#include <QHelpEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

namespace kivo {

namespace {

// There is no default case, so a compiler that checks enum switches can point out a tint without a
// colour. The final return covers a value outside the list.
QColor tintColour(JobTint tint) {
    switch (tint) {
    case JobTint::secondary: return VedeTheme::textSecondary();
    case JobTint::accent: return KivoV2::accent(AppMode::join);
    case JobTint::mint: return KivoV2::mint();
    case JobTint::red: return VedeTheme::danger();
    case JobTint::orange: return VedeTheme::warning();
    }
    return VedeTheme::textSecondary();
}

// The remove button has no entry here, because it is not a JobRowAction; rows paint its symbol
// directly.
QString actionSymbol(JobRowAction action) {
    switch (action) {
    case JobRowAction::moveUp: return QStringLiteral("chevron.up");
    case JobRowAction::moveDown: return QStringLiteral("chevron.down");
    case JobRowAction::reveal: return QStringLiteral("folder");
    case JobRowAction::retry: return QStringLiteral("arrow.clockwise");
    }
    return {};
}

// A plain text button ("Clear").
class TextButton : public QAbstractButton {
public:
    explicit TextButton(const QString& text, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        // Keeps a click on the button from taking the keyboard focus.
        setFocusPolicy(Qt::NoFocus);
    }
    QSize sizeHint() const override {
        // Rounded up so the text is not cut, plus 6 for air: a text 27.3 wide gives 28 + 6 = 34.
        // The font must match the one in paintEvent, or the measure is wrong.
        return {int(std::ceil(DesignPainting::textWidth(DesignPainting::font(10, QFont::DemiBold), text()))) + 6, 16};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(DesignPainting::font(10, QFont::DemiBold));
        painter.setPen(isDown() ? VedeTheme::textPrimary() : VedeTheme::textSecondary());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

// The header of a queue group: the title in capitals and the count.
class GroupHeaderLabel : public QWidget {
public:
    // The count is kept as a reference, so it must outlive the label; never pass a temporary. The
    // label cannot notice a change, so whoever alters the number must call update().
    GroupHeaderLabel(const QString& title, const int& count) : title_(title), count_(count) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {120, 16}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QFont font = DesignPainting::font(10, QFont::Bold, 0.5);
        painter.setFont(font);
        painter.setPen(VedeTheme::textSecondary());
        const QString shown = JoinQueuePanelPresenter::groupTitle(title_);
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
        // The count starts 8 after the title, so it has to be measured with the very font, letter
        // spacing included, that drew the title.
        const double w = DesignPainting::textWidth(font, shown);
        painter.setFont(DesignPainting::font(10, QFont::Bold));
        painter.drawText(QRectF(w + 8, 0, width() - w - 8, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::number(count_));
    }

private:
    QString title_;
    const int& count_;
};

// The row that opens and closes the technical details.
class DetailsToggle : public QAbstractButton {
public:
    explicit DetailsToggle(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    void set(int count, bool expanded) {
        count_ = count;
        expanded_ = expanded;
        update();
    }
    QSize sizeHint() const override { return {300, 20}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor secondary = VedeTheme::textSecondary();
        SymbolCatalog::draw(painter, QRectF(0, 0, 16, height()), QStringLiteral("terminal"), secondary, 11);
        painter.setFont(DesignPainting::font(11, QFont::DemiBold));
        painter.setPen(secondary);
        // At a width of 300 the title may run from 22 to 242, while the count ends at 276, 8
        // before the chevron's box at 284.
        painter.drawText(QRectF(22, 0, width() - 80, height()), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("Technical details"));
        const QRectF chevron(width() - 16, 0, 16, height());
        SymbolCatalog::draw(painter, chevron, expanded_ ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"),
                            secondary, 11);
        painter.setFont(DesignPainting::font(11, QFont::Medium));
        painter.drawText(QRectF(0, 0, chevron.left() - 8, height()), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(count_));
    }

private:
    int count_ = 0;
    bool expanded_ = false;
};

// The detail line and the "Live" badge.
class DetailsHeadline : public QWidget {
public:
    void setText(const QString& text) {
        text_ = text;
        update();
    }
    QSize sizeHint() const override { return {300, 31}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The badge is measured first and keeps its full width; the text gets the rest less a gap
        // of 8 and is elided. At 300 wide with a 40 wide badge, that leaves 252.
        const QSizeF chip = TinyChip::size(QString(), QStringLiteral("Live"));
        TinyChip::paint(painter, QPointF(width() - chip.width(), 0), QString(), QStringLiteral("Live"),
                        VedeTheme::textPrimary());
        painter.setFont(DesignPainting::font(12, QFont::DemiBold));
        painter.setPen(VedeTheme::textSecondary());
        DesignPainting::drawElidedText(painter, QRectF(0, 0, width() - chip.width() - 8, height()), text_,
                                       Qt::AlignLeft | Qt::AlignVCenter);
    }

private:
    QString text_;
};

// The log lines, oldest first, in a monospaced face.
class LogLines : public QWidget {
public:
    void setLines(const QStringList& lines) {
        lines_ = lines;
        // The fixed height is what gives the scroll area something to scroll, since this widget
        // has neither a layout nor a size hint of its own.
        setFixedHeight(contentHeight());
        update();
    }
    static QFont lineFont() {
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(11);
        font.setWeight(QFont::Medium);
        return font;
    }
    // Each line takes 14 plus a gap of 4, with 4 more for the whole: three lines need 4 + 3 * 18 =
    // 58. paintEvent must advance by the same step, or the last lines fall outside the widget.
    int contentHeight() const { return 4 + int(lines_.size()) * (lineHeight + 4); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(lineFont());
        painter.setPen(VedeTheme::textSecondary());
        double y = 2;
        for (const QString& line : lines_) {
            DesignPainting::drawElidedText(painter, QRectF(0, y, width(), lineHeight), line,
                                           Qt::AlignLeft | Qt::AlignVCenter);
            y += lineHeight + 4;
        }
    }

private:
    static constexpr int lineHeight = 14;
    QStringList lines_;
};

// The rounded raised tray holding the scrolling log, inset by 10.
class LogTray : public QWidget {
public:
    explicit LogTray(QWidget* content) : scroll_(new QScrollArea(this)) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->addWidget(scroll_);
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setFocusPolicy(Qt::NoFocus);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Hidden bars still keep their range and value, so the wheel and scrollToEnd work without
        // a visible bar.
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The content follows the tray's width, which makes long lines elide instead of running
        // out of sight, while its fixed height still decides the scroll range.
        scroll_->setWidgetResizable(true);
        scroll_->setWidget(content);
        // QScrollArea::setWidget turns the content's background fill on, so this has to come after
        // it. With either fill on, the rounded tray painted behind would be covered.
        content->setAutoFillBackground(false);
        scroll_->viewport()->setAutoFillBackground(false);
    }
    // The maximum is right only after the layout has settled, so callers should wait for that
    // after changing the lines or the tray's height.
    void scrollToEnd() { scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->maximum()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        DesignPainting::fillRounded(painter, QRectF(rect()), 14, VedeTheme::surfaceRaised(), QColor(Qt::transparent));
    }

private:
    QScrollArea* scroll_;
};

}  // namespace

// ---- running card --------------------------------------------------------------------------

JoinRunningCard::JoinRunningCard(QWidget* parent) : QWidget(parent) {
    // The height stays at the size hint; only the width follows the panel.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void JoinRunningCard::setModel(const RunningCardModel& model) {
    // The panel syncs for many reasons, so an equal model costs no repaint.
    if (model == model_) return;
    model_ = model;
    update();
}

// Top padding, text row, gap, progress track and bottom padding: 72 in all. paintEvent repeats
// these numbers and must change with them.
QSize JoinRunningCard::sizeHint() const { return {420, 12 + 31 + 10 + 7 + 12}; }

// A square of 28 set 12 from the right edge; the 1.5 centres it in the row of 31. At 420 wide it
// spans 380 to 408 across and 13.5 to 41.5 down. Painting, tooltip and click all use this
// rectangle.
QRectF JoinRunningCard::cancelRect() const { return QRectF(width() - 12 - 28, 12 + 1.5, 28, 28); }

QString JoinRunningCard::helpTextAt(QPointF at) const {
    return cancelRect().contains(at) ? model_.cancelHelp : QString();
}

// The cancel button is painted, not a widget, so the tooltip has to be chosen by position. Events
// of other types go to the base class.
bool JoinRunningCard::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QWidget::event(event);
    auto* help = static_cast<QHelpEvent*>(event);
    const QString text = helpTextAt(help->pos());
    if (text.isEmpty()) {
        // Moving from the button to a bare part of the card must also take down a tip that is
        // still showing.
        QToolTip::hideText();
        event->ignore();
    } else {
        // Given the rectangle, Qt hides the tip once the pointer leaves the button, even though it
        // is still over the card.
        QToolTip::showText(help->globalPos(), text, this, cancelRect().toAlignedRect());
    }
    return true;
}

// An ignored press would pass to the parent, and the matching release would then not come to this
// card.
void JoinRunningCard::mousePressEvent(QMouseEvent* event) { event->accept(); }

void JoinRunningCard::mouseReleaseEvent(QMouseEvent* event) {
    // The release decides, so dragging off the button before letting go cancels nothing.
    if (event->button() == Qt::LeftButton && cancelRect().contains(event->position())) emit cancelClicked();
}

void JoinRunningCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so the smoothed edge stays inside the widget.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    DesignPainting::fillRounded(painter, frame, 16, VedeTheme::surfaceRaised(), QColor(Qt::transparent));
    const QColor accent = KivoV2::accent(AppMode::join);

    const double top = 12;
    const double rowHeight = 31;
    double x = 12;
    TinyChip::paint(painter, QPointF(x, top), QString(), model_.chip, VedeTheme::textPrimary());
    x += TinyChip::size(QString(), model_.chip).width() + 10;

    // From the trailing edge: cancel, percentage, clip count.
    const QRectF cancel = cancelRect();
    SymbolCatalog::draw(painter, cancel, QStringLiteral("xmark"), VedeTheme::textSecondary(), 12);
    QFont percentFont = DesignPainting::font(12, QFont::Bold);
    percentFont.setStyleHint(QFont::Monospace);
    // The minimum of 36 keeps the clip chip still while the percentage gains digits, as long as
    // the text fits in it.
    const double percentWidth = std::max(36.0, DesignPainting::textWidth(percentFont, model_.percentText));
    // The trailing items are placed right to left. At 420 wide the cancel button starts at 380, so
    // a percentage of 36 spans 334 to 370 and the clip chip ends at 324.
    const QRectF percent(cancel.left() - 10 - percentWidth, top, percentWidth, rowHeight);
    painter.setFont(percentFont);
    painter.setPen(accent);
    painter.drawText(percent, Qt::AlignRight | Qt::AlignVCenter, model_.percentText);
    const QSizeF clips = TinyChip::size(QString(), model_.clipsText);
    const double clipsLeft = percent.left() - 10 - clips.width();
    TinyChip::paint(painter, QPointF(clipsLeft, top), QString(), model_.clipsText, VedeTheme::textPrimary());

    // The status and file name get what remains between the two chips; on a narrow card that is
    // held at zero rather than going negative.
    const QRectF texts(x, top - 1, std::max(0.0, clipsLeft - 10 - x), rowHeight + 2);
    painter.setFont(DesignPainting::font(13, QFont::DemiBold));
    painter.setPen(VedeTheme::textPrimary());
    DesignPainting::drawElidedText(painter, QRectF(texts.left(), texts.top(), texts.width(), 17), model_.status,
                                   Qt::AlignLeft | Qt::AlignVCenter);
    painter.setFont(DesignPainting::font(11, QFont::Medium));
    painter.setPen(VedeTheme::textSecondary());
    DesignPainting::drawElidedText(painter, QRectF(texts.left(), texts.top() + 19, texts.width(), 14), model_.fileName,
                                   Qt::AlignLeft | Qt::AlignVCenter);

    // The track starts at 12 + 31 + 10 = 53 and ends at 60, which leaves the bottom padding of 12.
    const QRectF track(12, top + rowHeight + 10, width() - 24, 7);
    DesignPainting::fillCapsule(painter, track, whiteAt(0.08), QColor(Qt::transparent));
    // Progress outside 0 to 1 is held to that range, so the bar cannot leave its track.
    const double fill = track.width() * std::clamp(model_.fill, 0.0, 1.0);
    if (fill > 0) {
        // The gradient spans the filled part, not the whole track, so the cyan end sits at the tip
        // of the bar at any progress.
        QLinearGradient gradient(track.left(), 0, track.left() + fill, 0);
        gradient.setColorAt(0, accent);
        gradient.setColorAt(1, KivoV2::cyan());
        // At least as wide as the track is high, so early progress shows as a round dot: at 420
        // wide, 1% of 396 is 3.96 and is drawn as 7. Zero draws nothing.
        DesignPainting::fillCapsule(painter, QRectF(track.left(), track.top(), std::max(fill, 7.0), track.height()),
                                    gradient, QColor(Qt::transparent));
    }
}

// ---- job rows ------------------------------------------------------------------------------

JoinJobRow::JoinJobRow(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void JoinJobRow::setModel(const JobRowModel& model) {
    if (model == model_) return;
    // Compared before model_ is replaced. Only gaining or losing the reason asks the layout to
    // measure the row again; a different reason text just repaints.
    const bool resized = model.reason.isEmpty() != model_.reason.isEmpty();
    model_ = model;
    // The painted lines may be elided, so a failed job's title and reason can be read in full
    // here. An empty string removes an earlier tip.
    setToolTip(model_.reason.isEmpty() ? QString() : model_.title + QLatin1Char('\n') + model_.reason);
    if (resized) updateGeometry();
    update();
}

// Lays the buttons out from the right edge, yet returns them left to right in the model's order.
// The remove button, marked by an empty action, is always last, so the result is never empty and
// paintEvent may call front(). At 400 wide with two actions, remove starts at 368, the second
// action at 337 and the first at 306.
std::vector<std::pair<std::optional<JobRowAction>, QRectF>> JoinJobRow::buttons() const {
    std::vector<std::pair<std::optional<JobRowAction>, QRectF>> result;
    const double size = 22;
    double right = width() - 10;
    const double top = (height() - size) / 2;
    right -= size;
    result.push_back({std::nullopt, QRectF(right, top, size, size)});
    for (auto it = model_.actions.rbegin(); it != model_.actions.rend(); ++it) {
        right -= 9 + size;
        result.insert(result.begin(), {*it, QRectF(right, top, size, size)});
    }
    return result;
}

void JoinJobRow::mousePressEvent(QMouseEvent* event) { event->accept(); }

void JoinJobRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    for (const auto& [action, rect] : buttons()) {
        // Each target is 2 larger on every side than it looks. With 9 between buttons the enlarged
        // areas stay 5 apart, so a point hits one at most.
        if (!rect.adjusted(-2, -2, 2, 2).contains(event->position())) continue;
        if (action) {
            emit actionClicked(*action);
        } else {
            emit removeClicked();
        }
        // One click gives one signal. The loop runs over its own list, so a handler that changes
        // this row's model does not alter the list.
        return;
    }
}

void JoinJobRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DesignPainting::fillRounded(painter, QRectF(rect()), 13, whiteAt(0.035), QColor(Qt::transparent));
    const QColor tint = tintColour(model_.tint);
    const QRectF badge(10, (height() - 24) / 2.0, 24, 24);
    DesignPainting::fillCircle(painter, badge, withOpacity(tint, 0.14), QColor(Qt::transparent));
    SymbolCatalog::draw(painter, badge, model_.symbol, tint, 12);

    const auto shown = buttons();
    const double textLeft = badge.right() + 9;
    // The text ends 9 before the leftmost button, so more actions mean a shorter title. A very
    // narrow row gives zero width.
    const double textWidth = std::max(0.0, shown.front().second.left() - 9 - textLeft);
    // The title and subtitle sit on the row's middle; a failed job's reason takes a third line.
    const double middle = model_.reason.isEmpty() ? height() / 2.0 : height() / 2.0 - 7;
    painter.setFont(DesignPainting::font(11, QFont::DemiBold));
    painter.setPen(VedeTheme::textPrimary());
    // With a reason, the middle moves up by 7 and the three lines fill 22 above to 22 below the
    // row's centre; without one, the two lines fill 15 above to 15 below.
    DesignPainting::drawElidedText(painter, QRectF(textLeft, middle - 15, textWidth, 15), model_.title,
                                   Qt::AlignLeft | Qt::AlignVCenter);
    painter.setFont(DesignPainting::font(10, QFont::Medium));
    painter.setPen(VedeTheme::textSecondary());
    DesignPainting::drawElidedText(painter, QRectF(textLeft, middle + 1, textWidth, 14), model_.subtitle,
                                   Qt::AlignLeft | Qt::AlignVCenter);
    if (!model_.reason.isEmpty()) {
        // Only the pen changes; the reason keeps the subtitle's font.
        painter.setPen(VedeTheme::danger());
        DesignPainting::drawElidedText(painter, QRectF(textLeft, middle + 15, textWidth, 14), model_.reason,
                                       Qt::AlignLeft | Qt::AlignVCenter);
    }
    for (const auto& [action, rect] : shown) {
        if (action) {
            SymbolCatalog::draw(painter, rect, actionSymbol(*action), VedeTheme::textPrimary(), 12);
        } else {
            SymbolCatalog::draw(painter, rect, QStringLiteral("trash"), VedeTheme::textSecondary(), 12);
        }
    }
}

// ---- groups --------------------------------------------------------------------------------

JoinQueueGroup::JoinQueueGroup(const QString& title, bool clearable, QWidget* parent)
    : QWidget(parent), title_(title), header_(new GroupHeaderLabel(title, count_)) {
    // The header was given a reference to count_, which setRows later updates. The column built
    // here holds the header row first, and setRows appends the job rows beneath it.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(0, 0, 0, 0);
    // The stretch gives the header all spare width, which pushes the Clear button to the right
    // edge.
    headerRow->addWidget(header_, 1);
    if (clearable) {
        clear_ = new TextButton(QStringLiteral("Clear"));
        headerRow->addWidget(clear_);
        connect(clear_, &QAbstractButton::clicked, this, &JoinQueueGroup::clearClicked);
    }
    column->addLayout(headerRow);
}

QString JoinQueueGroup::shownTitle() const { return JoinQueuePanelPresenter::groupTitle(title_); }

// The count is passed apart from the rows because it need not equal their number: Next passes its
// row count, Recent a figure from the model.
void JoinQueueGroup::setRows(const std::vector<JobRowModel>& rows, int count) {
    if (count_ != count) {
        count_ = count;
        // The header reads count_ through its reference, so a repaint is enough.
        header_->update();
    }
    auto* column = static_cast<QVBoxLayout*>(layout());
    // Rows follow their jobs by id; only a change of the list's make-up touches the layout.
    bool sameJobs = rows.size() == rows_.size();
    // Stops at the first mismatch, and does not start when the sizes differ, so the index stays
    // within both lists.
    for (std::size_t i = 0; sameJobs && i < rows.size(); ++i) sameJobs = rows_[i]->model().id == rows[i].id;
    if (!sameJobs) {
        // Widgets are reused by position, not moved along with their jobs. Going from A, B, C to
        // B, C deletes the third widget, and the first two take over B and C. A pure reorder
        // enters neither loop and only hands out new models.
        while (rows_.size() < rows.size()) {
            auto* row = new JoinJobRow;
            // The id is read when the click comes, not when the row is made, because the widget
            // may show another job by then.
            connect(row, &JoinJobRow::actionClicked, this,
                    [this, row](JobRowAction action) { emit actionClicked(row->model().id, action); });
            connect(row, &JoinJobRow::removeClicked, this, [this, row] { emit removeClicked(row->model().id); });
            column->addWidget(row);
            rows_.push_back(row);
        }
        while (rows_.size() > rows.size()) {
            JoinJobRow* row = rows_.back();
            rows_.pop_back();
            column->removeWidget(row);
            // Deletion waits for the event loop, so the row is hidden to keep it from lingering on
            // screen outside the layout.
            row->hide();
            row->deleteLater();  // it may be the row whose button is being handled
        }
    }
    // Both lists now have the same length. Rows whose model is unchanged return early.
    for (std::size_t i = 0; i < rows.size(); ++i) rows_[i]->setModel(rows[i]);
}

// ---- technical details ---------------------------------------------------------------------

JoinTechnicalDetails::JoinTechnicalDetails(QWidget* parent)
    : QWidget(parent), toggle_(new DetailsToggle), headline_(new DetailsHeadline), log_(new LogLines) {
    // The lines go inside the tray, and the tray is what the column shows and hides.
    logArea_ = new LogTray(log_);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(toggle_);
    column->addWidget(headline_);
    column->addWidget(logArea_);
    connect(toggle_, &QAbstractButton::clicked, this, &JoinTechnicalDetails::toggleClicked);
    headline_->hide();
    logArea_->hide();
}

void JoinTechnicalDetails::setModel(const TechnicalDetailsModel& model, bool expanded) {
    // The toggle stays visible when folded, so its count and chevron are refreshed before the
    // early return.
    static_cast<DetailsToggle*>(toggle_)->set(model.lineCount, expanded);
    if (model == model_ && expanded == expanded_) return;
    // Both comparisons need the old values, so they come before model_ and expanded_ are
    // overwritten.
    const bool linesChanged = model.lines != model_.lines;
    const bool opened = expanded && !expanded_;
    model_ = model;
    expanded_ = expanded;
    static_cast<DetailsHeadline*>(headline_)->setText(model.headline);
    headline_->setVisible(expanded);
    logArea_->setVisible(expanded);
    if (linesChanged) {
        auto* lines = static_cast<LogLines*>(log_);
        lines->setLines(model.lines);
        // The 20 is the tray's inset of 10 above and below. Three lines give 58 + 20 = 78 and fit;
        // four would need 96 and are capped at 92, so from there on the log scrolls.
        logArea_->setFixedHeight(std::min(92, lines->contentHeight() + 20));
    }
    // Jumps to the end for new lines or on opening. A change of headline alone leaves the reader's
    // scroll position as it is.
    if (expanded && (linesChanged || opened)) {
        // The newest line shows once the tray has its new size.
        QTimer::singleShot(0, logArea_, [tray = static_cast<LogTray*>(logArea_)] { tray->scrollToEnd(); });
    }
}

// ---- the panel -----------------------------------------------------------------------------

JoinQueuePanel::JoinQueuePanel(JoinModeController& controller, QWidget* parent)
    : VedeSurface(VedeSurfaceStyle{VedeSurfaceLevel::secondary, 24, 16, VedeTheme::border()}, parent),
      controller_(controller),
      running_(new JoinRunningCard),
      next_(new JoinQueueGroup(QStringLiteral("Next"), false)),
      recent_(new JoinQueueGroup(QStringLiteral("Recent"), true)),
      details_(new JoinTechnicalDetails),
      primary_(new SoftPrimaryButton(QStringLiteral("Join"))) {
    QVBoxLayout* column = contentLayout();
    column->setSpacing(12);
    column->addWidget(running_);
    column->addWidget(next_);
    column->addWidget(recent_);
    column->addWidget(details_);
    column->addWidget(primary_);
    primary_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // No control of the panel keeps the keyboard: the arrows and the space bar stay with the
    // clip list's preview.
    primary_->setFocusPolicy(Qt::NoFocus);

    // The id is taken from the card at click time, so the cancel goes to the job it shows then.
    connect(running_, &JoinRunningCard::cancelClicked, this, [this] { controller_.cancelJob(running_->model().id); });
    // Serves both groups, and the offset of -1 or 1 is the direction in the queue. Which actions a
    // row offers is up to its model.
    auto rowAction = [this](const QUuid& id, JobRowAction action) {
        switch (action) {
        case JobRowAction::moveUp: controller_.moveJob(id, -1); break;
        case JobRowAction::moveDown: controller_.moveJob(id, 1); break;
        case JobRowAction::reveal: controller_.revealJob(id); break;
        case JobRowAction::retry: controller_.retryJob(id); break;
        }
    };
    for (JoinQueueGroup* group : {next_, recent_}) {
        connect(group, &JoinQueueGroup::actionClicked, this, rowAction);
        connect(group, &JoinQueueGroup::removeClicked, this, [this](const QUuid& id) { controller_.removeJob(id); });
    }
    // Only Recent was built as clearable, so Next has no button that could send this.
    connect(recent_, &JoinQueueGroup::clearClicked, this, [this] { controller_.clearFinishedJobs(); });
    connect(details_, &JoinTechnicalDetails::toggleClicked, this, [this] { controller_.toggleTechnicalDetails(); });
    connect(primary_, &QAbstractButton::clicked, this, [this] { controller_.join(); });
    // Sets the first contents and hides the parts with nothing to show, without waiting for a
    // change signal.
    sync();
}

// Works from one snapshot of the model, so all parts show the same moment. Absent parts are
// hidden; the running card and the details keep their last model until a new one comes.
void JoinQueuePanel::sync() {
    const JoinQueuePanelModel model = controller_.panelModel();
    running_->setVisible(model.running.has_value());
    if (model.running) running_->setModel(*model.running);
    next_->setVisible(!model.next.empty());
    // Runs for an empty list too, so a hidden group also lets go of its rows.
    next_->setRows(model.next, int(model.next.size()));
    recent_->setVisible(!model.recent.empty());
    recent_->setRows(model.recent, model.recentCount);
    details_->setVisible(model.details.has_value());
    // The controller holds the open or folded state. A click on the toggle changes nothing in the
    // widget itself; the new state comes back through the next sync.
    if (model.details) details_->setModel(*model.details, controller_.isTechnicalDetailsExpanded());
    primary_->setVisible(model.primaryButton.has_value());
    // The text is set only when it differs, which spares the button a needless update on each
    // sync.
    if (model.primaryButton && primary_->text() != *model.primaryButton) primary_->setText(*model.primaryButton);
    // With nothing to show the card stays as a slim empty surface.
}

}  // namespace kivo
