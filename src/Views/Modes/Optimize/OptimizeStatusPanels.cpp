/*
 * Builds the status panels of the optimize screen and the small painted widgets they are made of.
 * Data flows one way: a panel's setState() takes a whole OptimizePanelState and passes pieces to
 * its children, several of which compare them with what they show so that frequent calls stay
 * cheap. The base class creates the error label, queue dock, log toggle and log box, each derived
 * panel places them in its own layout, and applyShared() fills them. Clicks on the toggle leave
 * only as a signal, and the new state returns through setState().
 */
#include "Views/Modes/Optimize/OptimizeStatusPanels.h"

#include "Views/DesignSystem/WrappedTextLines.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace {

using OptimizePresenters::RouteTone;

// The system's orange, for the log box's "Live".
const QColor& orange() {
    static const QColor colour = QColor::fromRgbF(1.0f, 0.62f, 0.04f, 1.0f);
    return colour;
}

// The label has no parent yet; adding it to a layout gives it one. The colour is written with its
// alpha, so translucent theme colours keep their translucency in the style sheet.
QLabel* textLabel(const QString& text, double size, QFont::Weight weight, const QColor& colour) {
    auto* label = new QLabel(text);
    label->setFont(DesignPainting::font(size, weight));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent").arg(colour.name(QColor::HexArgb)));
    return label;
}

void setLabelColour(QLabel* label, const QColor& colour) {
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent").arg(colour.name(QColor::HexArgb)));
}

// Pixel sizes are whole numbers, so the size is rounded: 10.5 becomes 11. The lower bound of 1 is
// there because Qt rejects a pixel size of 0.
QFont monospaced(double pixelSize, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(std::max(1, int(std::lround(pixelSize))));
    font.setWeight(weight);
    return font;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

OptimizeBadgeColours OptimizeBadgeColours::of(RouteTone tone) {
    // A tone gives one hue at three strengths: full for the text, faint for the fill and stronger
    // for the border. The standard tone leaves the switch for the blue below, as would a value
    // outside the enum.
    switch (tone) {
    case RouteTone::maximumCompression: {
        // Hides the orange() helper above within this case, and is a darker shade than that one.
        const QColor orange = QColor::fromRgbF(0.9f, 0.5f, 0.05f, 1.0f);
        return {orange, withOpacity(orange, 0.2), withOpacity(orange, 0.45)};
    }
    case RouteTone::off: {
        const QColor& secondary = VedeTheme::textSecondary();
        return {secondary, withOpacity(secondary, 0.14), withOpacity(secondary, 0.28)};
    }
    case RouteTone::standard:
        break;
    }
    const QColor blue = QColor::fromRgbF(0.15f, 0.35f, 0.95f, 1.0f);
    return {blue, withOpacity(blue, 0.18), withOpacity(blue, 0.45)};
}

// ---------------------------------------------------------------------------------------------

OptimizeRouteBadge::OptimizeRouteBadge(QWidget* parent)
    : QWidget(parent), colours_(OptimizeBadgeColours::of(RouteTone::standard)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Only the title affects the size, so a change of colour repaints without making the layout
// measure again.
void OptimizeRouteBadge::setBadge(const QString& title, const OptimizeBadgeColours& colours) {
    const bool resized = title != title_;
    title_ = title;
    colours_ = colours;
    if (resized) updateGeometry();
    update();
}

// The 16 extra points are the 8 on either side that paintEvent() takes off again, and both must
// use the same font, or the title would be cut or sit loosely. Rounding up keeps a fraction of a
// point from clipping the last letter.
QSize OptimizeRouteBadge::sizeHint() const {
    const QFont font = DesignPainting::font(10.5, QFont::Bold);
    const QFontMetricsF metrics(font);
    return QSize(int(std::ceil(metrics.horizontalAdvance(title_) + 16)), int(std::ceil(metrics.height() + 8)));
}

void OptimizeRouteBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect());
    DesignPainting::fillCapsule(painter, frame, colours_.fill, colours_.border);
    painter.setFont(DesignPainting::font(10.5, QFont::Bold));
    painter.setPen(colours_.foreground);
    painter.drawText(frame.adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextSingleLine, title_);
}

// ---------------------------------------------------------------------------------------------

OptimizeValueChip::OptimizeValueChip(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Called on each update of a panel, so an unchanged value must not start a new layout pass.
void OptimizeValueChip::setValue(const QString& value) {
    if (value == value_) return;
    value_ = value;
    updateGeometry();
    update();
}

// Measured with an empty title, just as paintEvent() draws it, so the size and the drawing agree.
QSize OptimizeValueChip::sizeHint() const { return TinyChip::size(QString(), value_).toSize(); }

void OptimizeValueChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    TinyChip::paint(painter, {0, 0}, QString(), value_, VedeTheme::textPrimary());
}

// ---------------------------------------------------------------------------------------------

OptimizeProgressBar::OptimizeProgressBar(QWidget* parent)
    : QWidget(parent), colour_(OptimizeBadgeColours::of(RouteTone::standard).foreground) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(6);
}

// NaN and both infinities become 0, and finite values are held to 0 to 1, so 1.4 shows as a full
// bar. NaN needs its own test because clamping would let it through to the width calculation, and
// it never equals itself, so the comparison below would always fail.
void OptimizeProgressBar::setProgress(double value, const QColor& colour) {
    value = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
    if (value == value_ && colour == colour_) return;
    value_ = value;
    colour_ = colour;
    update();
}

void OptimizeProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The track is 4 points high in a widget fixed at 6, which leaves 1 above and below.
    const QRectF track(0, 1, width(), 4);
    DesignPainting::fillCapsule(painter, track, whiteAt(0.12), Qt::transparent);
    if (value_ > 0) {
        // Any progress above 0 shows at least a 4 point dot, as wide as the bar is high. On a 200
        // point track, 0.01 would be 2 points and is drawn as 4, while 0.5 is drawn as 100.
        const QRectF filled(0, 1, std::max(4.0, track.width() * value_), 4);
        DesignPainting::fillCapsule(painter, filled, colour_, Qt::transparent);
    }
}

// ---------------------------------------------------------------------------------------------

OptimizeLogToggle::OptimizeLogToggle(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    // The button can be reached with the Tab key, but a click does not move the keyboard focus to
    // it.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setText(QStringLiteral("Technical details"));
}

// A click does not flip expanded_ here. The panel passes the click on, and the chevron turns only
// when the owner sends the new state back through this method.
void OptimizeLogToggle::setState(int logCount, bool expanded) {
    if (logCount == count_ && expanded == expanded_) return;
    count_ = logCount;
    expanded_ = expanded;
    update();
}

QString OptimizeLogToggle::countText() const { return QString::number(count_); }

// Of the 80 points beside the text, 40 go to the two 13 point icons and the gaps of 6 and 8; the
// rest is room for the count and some air.
QSize OptimizeLogToggle::sizeHint() const {
    const QFontMetricsF metrics(DesignPainting::font(11, QFont::DemiBold));
    return QSize(int(std::ceil(metrics.horizontalAdvance(text()) + 80)), std::max(20, int(std::ceil(metrics.height()))));
}

// The icon and title are placed from the left edge, the chevron and count from the right, and the
// space between them takes up the widget's spare width.
void OptimizeLogToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = VedeTheme::textSecondary();
    const QFont font = DesignPainting::font(11, QFont::DemiBold);
    const QFontMetricsF metrics(font);
    const double h = height();
    const double iconSize = 13;
    SymbolCatalog::draw(painter, QRectF(0, (h - iconSize) / 2, iconSize, iconSize), QStringLiteral("terminal"), colour, iconSize);
    painter.setFont(font);
    painter.setPen(colour);
    const double textLeft = iconSize + 6;
    painter.drawText(QRectF(textLeft, 0, metrics.horizontalAdvance(text()) + 2, h), Qt::AlignLeft | Qt::AlignVCenter, text());
    // At a width of 300 the chevron starts at 287, and a count 12 points wide starts at 287 - 8 -
    // 12 = 267.
    const double chevronLeft = width() - iconSize;
    SymbolCatalog::draw(painter, QRectF(chevronLeft, (h - iconSize) / 2, iconSize, iconSize), chevronSymbol(), colour, iconSize);
    const double countWidth = metrics.horizontalAdvance(countText());
    painter.drawText(QRectF(chevronLeft - 8 - countWidth, 0, countWidth + 1, h), Qt::AlignRight | Qt::AlignVCenter, countText());
}

// ---------------------------------------------------------------------------------------------

namespace {

// The dark rounded well the log lines scroll in.
class LogWell : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        DesignPainting::fillRounded(painter, QRectF(rect()), 12, blackAt(0.18), Qt::transparent);
    }
};

}  // namespace

OptimizeLogBox::OptimizeLogBox(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* header = new QHBoxLayout;
    header->addWidget(textLabel(QStringLiteral("Pipeline"), 11, QFont::DemiBold, VedeTheme::textSecondary()));
    header->addStretch();
    status_ = textLabel(QString(), 10, QFont::DemiBold, VedeTheme::textSecondary());
    header->addWidget(status_);
    column->addLayout(header);

    auto* well = new LogWell;
    auto* wellLayout = new QVBoxLayout(well);
    wellLayout->setContentsMargins(8, 8, 8, 8);
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll_->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 56); border-radius: 3px; min-height: 18px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    // A live log follows its newest line, unless the user scrolled back to read.
    QScrollBar* bar = scroll_->verticalScrollBar();
    // Being at the bottom is what counts as following. With a maximum of 200, scrolling to 150
    // turns it off, and new lines then leave the view where it is until the user returns to the
    // end.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { followsNewest_ = value >= bar->maximum(); });
    // The jump waits for the range to change, because a new line's height is not part of the range
    // until the layout has run.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (followsNewest_) bar->setValue(maximum);
    });
    lines_ = new QWidget;
    lines_->setAutoFillBackground(false);
    linesLayout_ = new QVBoxLayout(lines_);
    linesLayout_->setContentsMargins(0, 0, 0, 0);
    linesLayout_->setSpacing(4);
    // The stretch stays the last item: it holds a few lines at the top of the well, and setState()
    // counts on it when it clears and inserts lines.
    linesLayout_->addStretch();
    scroll_->setWidget(lines_);
    // QScrollArea::setWidget() turns background filling on for its widget, so it has to be turned
    // off again after that call, or the well's dark fill would be covered.
    lines_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    wellLayout->addWidget(scroll_);
    // 96 to 150 points for the lines, inside the well's padding.
    well->setMinimumHeight(96 + 16);
    well->setMaximumHeight(150 + 16);
    column->addWidget(well);
}

// The status word and its colour are set on each call, but the line labels are rebuilt only when
// the lines to show differ. That spares the work on progress ticks and keeps a text selection
// alive while nothing new is logged.
void OptimizeLogBox::setState(const QStringList& logs, const QString& statusWord, bool isProcessing) {
    status_->setText(statusWord);
    setLabelColour(status_, isProcessing ? orange() : VedeTheme::textSecondary());
    const QStringList shown = OptimizePresenters::lastLogLines(logs, 10);
    if (shown == shown_) return;
    shown_ = shown;
    // Stops at one item, the trailing stretch. takeAt() hands over the layout item but does not
    // delete its widget, so both are deleted here.
    while (linesLayout_->count() > 1) {
        QLayoutItem* item = linesLayout_->takeAt(0);
        delete item->widget();
        delete item;
    }
    const QFont font = monospaced(10.5, QFont::Medium);
    // Inserting at the line's own index keeps the order and leaves the stretch behind them: three
    // lines take places 0 to 2 and the stretch moves to 3.
    for (int i = 0; i < shown_.size(); ++i) {
        auto* line = new QLabel(shown_[i]);
        line->setFont(font);
        line->setWordWrap(true);
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->setStyleSheet(QStringLiteral("color: %1; background: transparent").arg(whiteAt(0.92).name(QColor::HexArgb)));
        linesLayout_->insertWidget(i, line);
    }
}

QString OptimizeLogBox::statusWord() const { return status_->text(); }

// ---------------------------------------------------------------------------------------------

namespace {

// Turns a result into the finished texts of a row: the file name without its folder, the saving,
// three labelled values and the codec line.
BatchResultRowContent rowContent(const VideoOptimizer::Result& result) {
    return {QFileInfo(result.inputURL).fileName(),
            OptimizePresenters::savedText(result.savedPercent()),
            {{QStringLiteral("Orig"), OptimizePresenters::formatBytes(result.originalSize)},
             {QStringLiteral("New"), OptimizePresenters::formatBytes(result.optimizedSize)},
             {QStringLiteral("Time"), OptimizePresenters::durationText(result.processingTime)}},
            OptimizePresenters::codecLine(result)};
}

}  // namespace

OptimizeResultRow::OptimizeResultRow(const VideoOptimizer::Result& result, QWidget* parent)
    : BatchResultRow(rowContent(result), parent), result_(result) {}

// ---------------------------------------------------------------------------------------------

OptimizePanelBase::OptimizePanelBase(VedeSurfaceStyle style, QueueActionDock::ItemsBinding items,
                                     QueueActionDock::Retry retry, QWidget* parent)
    : VedeSurface(style, parent) {
    // These parts are created without a parent and are not placed here. Each derived constructor
    // must add them to its content layout, which also makes the panel their owner.
    dock_ = new QueueActionDock(std::move(items));
    dock_->setAccent(KivoV2::accent(AppMode::optimize));
    dock_->setRetry(std::move(retry));
    toggle_ = new OptimizeLogToggle;
    // Signal to signal: the click is passed on and nothing in the panel changes yet.
    connect(toggle_, &QAbstractButton::clicked, this, &OptimizePanelBase::logsToggled);
    logBox_ = new OptimizeLogBox;
    error_ = new FailureLabel;
}

// Fills the parts both panels share. The caller decides whether the log box shows and which status
// word it carries, as the two panels differ in both.
void OptimizePanelBase::applyShared(const OptimizePanelState& state, bool showsLogBox, const QString& statusWord) {
    error_->showMessage(state.errorMessage);
    // The dock rebuilds its rows only when its list, failed file or editing changed.
    dock_->setEditingEnabled(!state.isProcessing);
    // The queue can be edited only while nothing is processing; the failed file and its reason are
    // passed on in either case.
    dock_->setFailedItem(state.failedURL, state.failedReason);
    toggle_->setState(static_cast<int>(state.logs.size()), state.isLogsExpanded);
    // With no log lines the toggle is hidden. A hidden log box is not updated either, so it
    // catches up in the call that shows it again.
    toggle_->setVisible(!state.logs.isEmpty());
    logBox_->setVisible(showsLogBox);
    if (showsLogBox) logBox_->setState(state.logs, statusWord, state.isProcessing);
}

// ---------------------------------------------------------------------------------------------

OptimizeResultsPanel::OptimizeResultsPanel(QueueActionDock::ItemsBinding items, QueueActionDock::Retry retry,
                                           QWidget* parent)
    : OptimizePanelBase({VedeSurfaceLevel::secondary, 30, 18, VedeTheme::border()}, std::move(items), std::move(retry),
                        parent) {
    // The order in which parts are added below is their order on screen, from the header down to
    // the result rows.
    contentLayout()->setSpacing(14);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    titles->addWidget(textLabel(QStringLiteral("Optimization results"), 15, QFont::DemiBold, VedeTheme::textPrimary()));
    subtitle_ = textLabel(QString(), 11, QFont::Medium, VedeTheme::textSecondary());
    titles->addWidget(subtitle_);
    header->addLayout(titles);
    header->addStretch();
    queueChip_ = new OptimizeValueChip;
    header->addWidget(queueChip_);
    stageBadge_ = new OptimizeRouteBadge;
    routeBadge_ = new OptimizeRouteBadge;
    header->addWidget(stageBadge_);
    header->addWidget(routeBadge_);
    contentLayout()->addLayout(header);

    status_ = new BatchQueueStatusView;
    contentLayout()->addWidget(status_);
    contentLayout()->addWidget(error_);
    contentLayout()->addWidget(dock_);
    contentLayout()->addWidget(toggle_);
    contentLayout()->addWidget(logBox_);

    rowsHost_ = new QWidget;
    rowsLayout_ = new QVBoxLayout(rowsHost_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(10);
    contentLayout()->addWidget(rowsHost_);
}

void OptimizeResultsPanel::setState(const OptimizePanelState& state) {
    const OptimizeBadgeColours colours = OptimizeBadgeColours::of(state.tone);
    // One result is kept per finished item, so the size of the list serves as the finished count.
    subtitle_->setText(OptimizePresenters::finishedItemsText(static_cast<int>(state.stats.size())));
    queueChip_->setValue(state.queueChipLabel);
    // The stage and route show in the header only while the log box is open.
    stageBadge_->setVisible(state.isLogsExpanded && state.stageText.has_value());
    // A badge without a value keeps its old title, which is never seen because the line above has
    // hidden it.
    if (state.stageText) stageBadge_->setBadge(*state.stageText, colours);
    routeBadge_->setVisible(state.isLogsExpanded && state.routeText.has_value());
    if (state.routeText) routeBadge_->setBadge(*state.routeText, colours);

    BatchQueueStatusState status;
    status.status = state.statusText;
    status.currentFile = state.currentFile;
    status.current = state.currentIndex;
    status.total = state.total;
    status.progress = state.displayedProgress;
    status.isProcessing = state.isProcessing;
    status.accent = KivoV2::accent(AppMode::optimize);
    status.failedCount = state.failedCount;
    status_->setState(status);

    // An open log box still needs at least one line here, so a results panel without logs shows
    // neither the toggle nor an empty well.
    applyShared(state, state.isLogsExpanded && !state.logs.isEmpty(),
                state.isProcessing ? QStringLiteral("Live") : QStringLiteral("Done"));

    // The progress timer leads to frequent calls, so the rows are rebuilt only when the results
    // differ from those last shown.
    if (state.stats != shownStats_) {
        shownStats_ = state.stats;
        // takeAt() returns null once the layout is empty, which ends the loop. Unlike the log
        // box's layout, this one has no stretch to keep.
        while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const VideoOptimizer::Result& result : shownStats_) rowsLayout_->addWidget(new OptimizeResultRow(result));
    }
}

// Returns the rows in the order shown. The pointers stay valid only until setState() next receives
// different results, since that deletes the rows.
std::vector<OptimizeResultRow*> OptimizeResultsPanel::rows() const {
    std::vector<OptimizeResultRow*> rows;
    for (int i = 0; i < rowsLayout_->count(); ++i) {
        if (auto* row = qobject_cast<OptimizeResultRow*>(rowsLayout_->itemAt(i)->widget())) rows.push_back(row);
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------

OptimizeCompactPanel::OptimizeCompactPanel(QueueActionDock::ItemsBinding items, QueueActionDock::Retry retry,
                                           QWidget* parent)
    : OptimizePanelBase({VedeSurfaceLevel::secondary, 24, 16, VedeTheme::border()}, std::move(items), std::move(retry),
                        parent) {
    contentLayout()->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    status_ = textLabel(QString(), 13, QFont::DemiBold, VedeTheme::textPrimary());
    texts->addWidget(status_);
    auto* stageRow = new QHBoxLayout;
    stageRow->setSpacing(8);
    stageLine_ = new ElidedTextLine(DesignPainting::font(11, QFont::Medium), VedeTheme::textSecondary());
    stageRow->addWidget(stageLine_, 0);
    itemBadge_ = new OptimizeRouteBadge;
    routeBadge_ = new OptimizeRouteBadge;
    stageRow->addWidget(itemBadge_);
    stageRow->addWidget(routeBadge_);
    // Takes the spare width at the end of the line, so the badges follow the stage text directly.
    stageRow->addStretch();
    texts->addLayout(stageRow);
    // The text column gets the spare width, which pushes the log chip to the right edge.
    header->addLayout(texts, 1);
    logChip_ = new OptimizeValueChip;
    header->addWidget(logChip_, 0, Qt::AlignVCenter);
    contentLayout()->addLayout(header);

    // A widget around the bar and the number lets one call hide both, and a hidden widget takes no
    // room in the panel.
    progressRow_ = new QWidget;
    auto* progress = new QHBoxLayout(progressRow_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(8);
    bar_ = new OptimizeProgressBar;
    progress->addWidget(bar_, 1, Qt::AlignVCenter);
    percent_ = new QLabel;
    // Digits of one width, so the number does not shift as it counts.
    percent_->setFont(monospaced(11, QFont::DemiBold));
    setLabelColour(percent_, VedeTheme::textSecondary());
    // A fixed width keeps the bar's right end still as the number gains digits; the right
    // alignment keeps the last digit in place.
    percent_->setFixedWidth(42);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progress->addWidget(percent_);
    contentLayout()->addWidget(progressRow_);

    contentLayout()->addWidget(error_);
    contentLayout()->addWidget(dock_);
    contentLayout()->addWidget(toggle_);
    contentLayout()->addWidget(logBox_);
}

// Differs from the results panel in when its badges show: the item and route badges depend on
// processing here, not on the log box being open.
void OptimizeCompactPanel::setState(const OptimizePanelState& state) {
    const OptimizeBadgeColours colours = OptimizeBadgeColours::of(state.tone);
    status_->setText(state.statusText);
    stageLine_->setText(OptimizePresenters::compactStageLine(state.isProcessing, state.stageText));
    itemBadge_->setVisible(state.isProcessing && state.currentItemText.has_value());
    if (state.currentItemText) itemBadge_->setBadge(*state.currentItemText, colours);
    routeBadge_->setVisible(state.isProcessing && state.routeText.has_value());
    if (state.routeText) routeBadge_->setBadge(*state.routeText, colours);
    logChip_->setValue(OptimizePresenters::logCountText(static_cast<int>(state.logs.size())));

    // The bar and the number are still set while hidden, so they hold the current progress when
    // the row appears.
    progressRow_->setVisible(state.isProcessing);
    bar_->setProgress(state.displayedProgress, colours.foreground);
    percent_->setText(OptimizePresenters::percentText(state.displayedProgress));

    // The compact panel opens its box even before the first line.
    applyShared(state, state.isLogsExpanded,
                state.isProcessing ? QStringLiteral("Live") : QString::number(state.logs.size()));
}

}  // namespace kivo
