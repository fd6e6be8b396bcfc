/*
 * Shows the clips to be joined as a column of rows that can be dragged into a new order, under a
 * header with chips, layout pills and two buttons. Clicks and drags only call the controller; the
 * display changes when sync reads the library again. The card's sync updates the header and then
 * calls the list's, which matches existing row widgets to clips and hands over to placeRows. That
 * method sizes the scrolled content and moves the rows, at once or through one shared animation.
 */
#include "Views/Modes/Join/JoinClipsStage.h"

#include "Modes/Join/JoinModeController.h"
#include "Modes/Join/JoinPresenters.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/SymbolCatalog.h"

#include <QDrag>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollBar>
#include <QVariantAnimation>

#include <algorithm>
#include <unordered_map>

namespace kivo {

namespace {

constexpr int listPadding = 6;  // above the first and below the last row

// The rounded tray behind the layout pills.
class PickerTray : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset keeps a one-pixel outline whole inside the widget.
        DesignPainting::fillRounded(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14,
                                    VedeTheme::surfaceSecondary(), whiteAt(0.12));
    }
};

// Lets QUuid serve as the key of a std::unordered_map by way of Qt's qHash.
struct QUuidHash {
    std::size_t operator()(const QUuid& id) const noexcept { return qHash(id); }
};

}  // namespace

// ---- small pieces --------------------------------------------------------------------------

// The header's controls are plain buttons: a click never takes the keyboard from the list (the
// arrows and the space bar keep moving and previewing the selection).
JoinLayoutPill::JoinLayoutPill(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void JoinLayoutPill::setSelected(bool selected) {
    // The card's sync calls this for every pill, so an unchanged pill is not repainted.
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

QSize JoinLayoutPill::sizeHint() const {
    // Adds 12 points on each side of the text, then rounds up so the text is not cut, with 72 as
    // the least width. A text 40 wide gives 64 and so 72; one 60.3 wide gives 84.3 and so 85.
    const double w = DesignPainting::textWidth(DesignPainting::font(12, QFont::DemiBold), text()) + 24;
    return {int(std::max(72.0, std::ceil(w))), 34};
}

void JoinLayoutPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    DesignPainting::fillRounded(painter, frame, 12, selected_ ? QBrush(VedeTheme::surfaceRaised()) : QBrush(Qt::NoBrush),
                                whiteAt(selected_ ? 0.24 : 0.1));
    painter.setFont(DesignPainting::font(12, QFont::DemiBold));
    painter.setPen(selected_ ? VedeTheme::textPrimary() : VedeTheme::textSecondary());
    painter.drawText(frame, Qt::AlignCenter, text());
}

JoinSquareButton::JoinSquareButton(const QString& symbol, QWidget* parent) : QAbstractButton(parent), symbol_(symbol) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void JoinSquareButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    DesignPainting::fillRounded(painter, frame, 12, VedeTheme::surfaceRaised(), whiteAt(isDown() ? 0.28 : 0.14));
    SymbolCatalog::draw(painter, frame, symbol_, VedeTheme::textPrimary(), 13);
}

// ---- the list ------------------------------------------------------------------------------

JoinClipList::JoinClipList(JoinModeController& controller, QWidget* parent)
    : QScrollArea(parent), controller_(controller), content_(new QWidget), animation_(new QVariantAnimation(this)) {
    setFrameShape(QFrame::NoFrame);
    // A click on a row leaves the keyboard with the Join screen (a scroll area would take the
    // arrows for scrolling).
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content's size is set by placeRows; a resizable widget would be stretched to the
    // viewport instead.
    setWidgetResizable(false);
    setWidget(content_);
    content_->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // Room for one row with its spacing and the padding above and below.
    setMinimumHeight(VideoRow::cardHeight + VideoRow::rowSpacing + 2 * listPadding);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    // One value running from 0 to 1 drives all rows, each between its own two positions: a row
    // going from 100 to 40 stands at 85 when t is 0.25. The loop checks both lengths because sync
    // replaces rows_ before placeRows fills motion_ again.
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        const double t = value.toDouble();
        for (std::size_t i = 0; i < rows_.size() && i < motion_.size(); ++i) {
            const auto [from, to] = motion_[i];
            rows_[i]->move(0, int(std::lround(from + (to - from) * t)));
        }
    });
}

// Row 0 starts at 6, and each later row one card height plus one spacing further down.
int JoinClipList::rowTop(int index) { return listPadding + index * (VideoRow::cardHeight + VideoRow::rowSpacing); }

void JoinClipList::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // A resize places the rows directly; it also ends a running move by putting them at their
    // final positions.
    placeRows(false);
}

// Must run once per widget, when it is created. Calling it again for a reused row would connect
// the signals twice, and one click would then act twice.
void JoinClipList::bindRow(VideoRow* row) {
    row->setOfferedActions({VideoRow::Action::preview, VideoRow::Action::trim, VideoRow::Action::rotateLeft,
                            VideoRow::Action::rotateRight, VideoRow::Action::remove});
    // Every handler reads the row's clip when it fires: a rebound row acts on its new clip.
    connect(row, &VideoRow::actionTriggered, this, [this, row](VideoRow::Action action) {
        const QUuid id = row->itemID();
        switch (action) {
        case VideoRow::Action::preview: controller_.previewItem(id); break;
        case VideoRow::Action::trim: controller_.openTrim(id); break;
        case VideoRow::Action::rotateLeft: controller_.rotateLeft(id); break;
        case VideoRow::Action::rotateRight: controller_.rotateRight(id); break;
        case VideoRow::Action::remove: controller_.removeClip(id); break;
        }
    });
    connect(row, &VideoRow::clicked, this, [this, row] { controller_.selectClip(row->itemID()); });
    connect(row, &VideoRow::dragStarted, this, [this, row] { startDrag(row); });
    // Rows take only the drag of the clip whose drag began here.
    row->acceptsClip = [this](const QUuid& clip) { return controller_.library().draggedItem() == clip; };
    connect(row, &VideoRow::dragEnteredRow, this, [this, row] { controller_.dragEntered(row->itemID()); });
    connect(row, &VideoRow::droppedOnRow, this, [this] { controller_.dropPerformed(); });
}

void JoinClipList::startDrag(VideoRow* row) {
    // Comes before exec, since the rows accept a drag only if its clip is the library's dragged
    // item.
    controller_.beginDrag(row->itemID());
    auto* drag = new QDrag(row);
    drag->setMimeData(VideoRow::clipDragData(row->itemID()));
    // The picture shows the card alone, without the side margins and the spacing below it.
    drag->setPixmap(row->grab(QRect(VideoRow::sideMargin, 0, row->width() - 2 * VideoRow::sideMargin,
                                    VideoRow::cardHeight)));
    // Holds the picture 24 points from its left edge and at half its height.
    drag->setHotSpot(QPoint(24, VideoRow::cardHeight / 2));
    // The rows move while the drag goes on; the drop commits the order. A drag that ends
    // elsewhere keeps the order it reached. Nothing is taken away from the drag's source, so it
    // is offered as a copy.
    drag->exec(Qt::CopyAction);
}

// Works in two passes: first each clip gets the row that already shows its id, then the clips left
// over take unused rows in order, or new ones. With rows A, B, C for clips 1, 2, 3, the order 3,
// 1, 2 gives C, A, B, and the rows slide. If all three ids are new, nothing matches in the first
// pass, so A, B, C take the new clips by position and nothing moves.
void JoinClipList::sync() {
    const std::vector<VideoItem>& items = controller_.library().items();
    // Rows keep their clip while its id lives on (a live move only moves rows); the others are
    // rebound in their old order (a committed order keeps each row at its place).
    std::unordered_map<QUuid, VideoRow*, QUuidHash> byId;
    for (VideoRow* row : rows_) byId.emplace(row->itemID(), row);
    std::vector<VideoRow*> next(items.size(), nullptr);
    std::vector<char> used(rows_.size(), 0);
    std::unordered_map<VideoRow*, std::size_t> oldIndex;
    for (std::size_t i = 0; i < rows_.size(); ++i) oldIndex.emplace(rows_[i], i);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto it = byId.find(items[i].id);
        // The used mark keeps one widget from being given to two places should an id occur twice
        // among the items.
        if (it != byId.end() && !used[oldIndex[it->second]]) {
            next[i] = it->second;
            used[oldIndex[it->second]] = 1;
        }
    }
    // Only moves forward: every row before it is already used, so the second pass goes through the
    // old rows just once.
    std::size_t spare = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (next[i]) continue;
        while (spare < rows_.size() && used[spare]) ++spare;
        if (spare < rows_.size()) {
            next[i] = rows_[spare];
            used[spare] = 1;
        } else {
            auto* row = new VideoRow(content_);
            bindRow(row);
            // A new row starts at its final place; otherwise placeRows would see a move and slide
            // it in from the top.
            row->setGeometry(0, rowTop(int(i)), content_->width(), VideoRow::cardHeight + VideoRow::rowSpacing);
            // A child added to a parent that is already visible stays hidden until it is shown.
            row->show();
            next[i] = row;
        }
    }
    // Rows no clip needs any more go once the current event is over (one may be the source of
    // a drag that is still being delivered).
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (!used[i]) {
            rows_[i]->hide();
            rows_[i]->deleteLater();
        }
    }
    std::vector<double> previousTop;
    previousTop.reserve(next.size());
    for (VideoRow* row : next) previousTop.push_back(row->y());
    rows_ = std::move(next);
    const std::optional<QUuid>& selected = controller_.library().selectedPreviewItemID();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // Kept rows are filled again too, because a clip can change while its id stays the same.
        rows_[i]->setItem(items[i]);
        // With no selection in the library, every row is unselected.
        rows_[i]->setSelected(selected && *selected == items[i].id);
    }
    placeRows(true);
}

// Records for each row where it is and where it belongs, then jumps or animates there. Expects
// rows_ to be in its final order already.
void JoinClipList::placeRows(bool animated) {
    const int width = viewport()->width();
    // The spacing after the last card is taken off again, so the content ends one padding below
    // that card. Two rows need two cards, one spacing and 12 points of padding.
    const int height = rows_.empty() ? 0 : rowTop(int(rows_.size())) - VideoRow::rowSpacing + listPadding;
    content_->resize(width, std::max(height, 1));
    const int rowHeight = VideoRow::cardHeight + VideoRow::rowSpacing;
    motion_.clear();
    bool moves = false;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        VideoRow* row = rows_[i];
        if (row->width() != width) row->resize(width, rowHeight);
        // Starts from where the row is now, even in the middle of an earlier move, so a new order
        // during an animation causes no jump.
        const double from = row->y();
        const double to = rowTop(int(i));
        motion_.push_back({from, to});
        moves = moves || from != to;
    }
    // Stopped even if nothing has to move, as the earlier run's targets were replaced above.
    animation_->stop();
    if (!moves) return;
    if (!animated || motionReduced()) {
        for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i]->move(0, int(motion_[i].second));
        return;
    }
    const Motion::Curve curve = Motion::spring(0.18, 0.85);
    animation_->setDuration(curve.durationMs);
    animation_->setEasingCurve(curve.easing);
    animation_->start();
}

// ---- the card ------------------------------------------------------------------------------

JoinClipsStage::JoinClipsStage(JoinModeController& controller, QWidget* parent)
    : VedeSurface(VedeSurfaceStyle{VedeSurfaceLevel::secondary, 30, 14, VedeTheme::border()}, parent),
      controller_(controller),
      clipsChip_(new JoinChipLabel),
      leadChip_(new JoinChipLabel),
      sort_(new JoinSquareButton(QStringLiteral("arrow.up.arrow.down"))),
      clear_(new JoinSquareButton(QStringLiteral("trash"))),
      list_(new JoinClipList(controller)) {
    // The header's widgets and the list are created without a parent; adding them to the layouts
    // gives them one.
    contentLayout()->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(clipsChip_);
    header->addWidget(leadChip_);
    header->addStretch();

    auto* pills = new PickerTray;
    pills->setObjectName(QStringLiteral("layoutPicker"));
    auto* pillRow = new QHBoxLayout(pills);
    pillRow->setContentsMargins(4, 4, 4, 4);
    pillRow->setSpacing(6);
    for (VideoJoiner::LayoutMode mode : VideoJoiner::allLayoutModes()) {
        auto* pill = new JoinLayoutPill(VideoJoiner::title(mode));
        // The click does not select the pill itself; sync does that from the library's layout
        // mode.
        connect(pill, &QAbstractButton::clicked, this, [this, mode] { controller_.setLayoutMode(mode); });
        pillRow->addWidget(pill);
        pills_.push_back(pill);
    }
    header->addWidget(pills);
    header->addWidget(sort_);
    header->addWidget(clear_);
    connect(sort_, &QAbstractButton::clicked, this, [this] { controller_.sortClips(); });
    connect(clear_, &QAbstractButton::clicked, this, [this] { controller_.clearClips(); });

    contentLayout()->addLayout(header);
    // The stretch factor gives the list all the height the header leaves.
    contentLayout()->addWidget(list_, 1);
    // Fills the card at once, so it must follow the creation of the pills and the list.
    sync();
}

void JoinClipsStage::sync() {
    const std::vector<VideoItem>& items = controller_.library().items();
    const ChipText clips = JoinListHeaderPresenter::clipsChip(items);
    clipsChip_->setText(clips.title, clips.value);
    const std::optional<ChipText> lead = JoinListHeaderPresenter::leadChip(items);
    // Without a lead text the chip is hidden and keeps its old words, which are replaced before it
    // is shown with a new one.
    leadChip_->setVisible(lead.has_value());
    if (lead) leadChip_->setText(lead->title, lead->value);
    const auto modes = VideoJoiner::allLayoutModes();
    // Pills were created in the order of allLayoutModes, so equal indexes mean the same mode.
    for (std::size_t i = 0; i < pills_.size() && i < modes.size(); ++i) {
        pills_[i]->setSelected(modes[i] == controller_.library().layoutMode());
    }
    list_->sync();
}

}  // namespace kivo
