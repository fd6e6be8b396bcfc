#include "Views/DesignSystem/QueueActionDock.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/SymbolCatalog.h"
#include "Views/DesignSystem/WrappedTextLines.h"

#include <QAbstractButton>
#include <QCursor>
#include <QTimer>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kivo {

namespace QueueActionDockOps {

QString standardized(const QString& path) { return QDir::cleanPath(path); }

bool sameFile(const QString& a, const QString& b) { return standardized(a) == standardized(b); }

QStringList move(const QStringList& items, const QString& url, int offset) {
    qsizetype i = -1;
    for (qsizetype k = 0; k < items.size(); ++k) {
        if (sameFile(items[k], url)) {
            i = k;
            break;
        }
    }
    if (i < 0) return items;
    const qsizetype t = i + offset;
    if (t < 0 || t >= items.size()) return items;
    QStringList copy = items;
    copy.swapItemsAt(i, t);
    return copy;
}

QStringList remove(const QStringList& items, const QString& url) {
    QStringList kept;
    for (const QString& item : items) {
        if (!sameFile(item, url)) kept << item;
    }
    return kept;
}

bool upEnabled(int index, bool editing) { return editing && index > 0; }
bool downEnabled(int index, int count, bool editing) { return editing && index < count - 1; }

}  // namespace QueueActionDockOps

namespace {

constexpr int kRowHeight = 34;
constexpr int kRowSpacing = 6;

// What each row button does, in words (its tooltip).
QString actionText(const QString& symbol) {
    if (symbol == QStringLiteral("chevron.up")) return QStringLiteral("Move up in the queue");
    if (symbol == QStringLiteral("chevron.down")) return QStringLiteral("Move down in the queue");
    if (symbol == QStringLiteral("xmark")) return QStringLiteral("Remove from the queue");
    if (symbol == QStringLiteral("arrow.clockwise")) return QStringLiteral("Retry this file");
    return {};
}

// A round symbol button: 22 x 22, drawn at 0.82, or 0.28 when disabled.
class QueueButton : public QAbstractButton {
public:
    QueueButton(QString symbol, QWidget* parent = nullptr) : QAbstractButton(parent), symbol_(std::move(symbol)) {
        setFixedSize(22, 22);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setToolTip(actionText(symbol_));
        setAccessibleName(actionText(symbol_));
    }
    QString symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isEnabled() ? 0.82 : 0.28);
        SymbolCatalog::draw(painter, QRectF(rect()), symbol_, VedeTheme::textPrimary(), 9);
    }

private:
    QString symbol_;
};

class DockHeader : public QAbstractButton {
public:
    explicit DockHeader(QWidget* parent) : QAbstractButton(parent) {
        setFixedHeight(18);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    int count = 0;
    bool showCount = false;
    bool showHint = false;
    bool expanded = false;
    QColor accent;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        const QColor secondary = VedeTheme::textSecondary();
        const QFont font = DesignPainting::font(11, QFont::DemiBold);
        double x = r.left();
        SymbolCatalog::draw(painter, QRectF(x, r.top(), 12, r.height()), QStringLiteral("rectangle.stack.fill"), secondary,
                            11);
        x += 16;
        painter.setFont(font);
        painter.setPen(secondary);
        const QString label = QStringLiteral("Queue workspace");
        painter.drawText(QRectF(x, r.top(), 200, r.height()), Qt::AlignLeft | Qt::AlignVCenter, label);
        x += DesignPainting::textWidth(font, label) + 8;
        if (showCount) {
            painter.setPen(accent);
            painter.drawText(QRectF(x, r.top(), 60, r.height()), Qt::AlignLeft | Qt::AlignVCenter, QString::number(count));
        }
        double right = r.right();
        SymbolCatalog::draw(painter, QRectF(right - 12, r.top(), 12, r.height()),
                            expanded ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"), secondary, 11);
        right -= 20;
        if (showHint) {
            const QFont hintFont = DesignPainting::font(9, QFont::Medium);
            painter.setFont(hintFont);
            painter.setPen(VedeTheme::textMuted());
            const QString hint = QStringLiteral("Reorder \u00B7 remove");
            const double w = DesignPainting::textWidth(hintFont, hint);
            painter.drawText(QRectF(right - w, r.top(), w + 1, r.height()), Qt::AlignRight | Qt::AlignVCenter, hint);
        }
    }
};

// One 34-point row on white at 0.08. A move's spring brings it from its old place. The failed
// row shows under the name why the file failed (the whole text in its tooltip too).
class QueueRow : public QWidget {
public:
    QueueRow(QString name, QString symbol, QColor symbolColour, QString reason = {}, QWidget* parent = nullptr)
        : QWidget(parent),
          offset(new AnimatedValue(0, this)),
          name_(std::move(name)),
          symbol_(std::move(symbol)),
          symbolColour_(std::move(symbolColour)),
          reason_(std::move(reason)) {
        setFixedHeight(kRowHeight);
        if (!reason_.isEmpty()) setToolTip(name_ + QLatin1Char('\n') + reason_);
    }
    double buttonsWidth = 0;
    AnimatedValue* offset;

protected:
    void paintEvent(QPaintEvent*) override {
        // An empty place keeps its room and shows nothing.
        if (symbol_.isEmpty()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        DesignPainting::fillRounded(painter, r, 11, whiteAt(0.08), QColor(Qt::transparent));
        SymbolCatalog::draw(painter, QRectF(8, 0, 16, r.height()), symbol_, symbolColour_, 11);
        // 10.5 points; pixel sizes are whole, so 11.
        painter.setFont(DesignPainting::font(10.5, QFont::Medium));
        painter.setPen(VedeTheme::textPrimary());
        const double textWidth = r.width() - 40 - buttonsWidth;
        // A long name gives way in its middle (its start and extension stay).
        const QString name = QFontMetricsF(painter.font()).elidedText(name_, Qt::ElideMiddle, textWidth);
        const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
        if (reason_.isEmpty()) {
            painter.drawText(QRectF(32, 0, textWidth, r.height()), flags, name);
            return;
        }
        painter.drawText(QRectF(32, 3, textWidth, 15), flags, name);
        painter.setFont(DesignPainting::font(9.5, QFont::Medium));
        painter.setPen(VedeTheme::danger());
        // The reason names the file too: its name is shortened before what it says about the file.
        painter.drawText(QRectF(32, 18, textWidth, 13), flags,
                         TextFitting::fittedLine(reason_, QFontMetricsF(painter.font()), textWidth));
    }

private:
    QString name_;
    QString symbol_;
    QColor symbolColour_;
    QString reason_;
};

// The rows, 6 points apart, each drawn at its place plus its move offset.
class RowsHost : public QWidget {
public:
    explicit RowsHost(QWidget* parent = nullptr) : QWidget(parent) {}
    std::vector<QueueRow*> rows;

    void clear() {
        for (QueueRow* row : rows) {
            row->hide();
            row->deleteLater();
        }
        rows.clear();
        updateGeometry();
    }
    void add(QueueRow* row) {
        row->setParent(this);
        row->offset->onChange = [this] { place(); };
        rows.push_back(row);
        row->show();
        updateGeometry();
        place();
    }
    int contentHeight() const {
        const int n = int(rows.size());
        return n == 0 ? 0 : n * kRowHeight + (n - 1) * kRowSpacing;
    }
    QSize sizeHint() const override { return {200, contentHeight()}; }
    QSize minimumSizeHint() const override { return {0, contentHeight()}; }
    void place() {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const double y = double(i) * (kRowHeight + kRowSpacing) + rows[i]->offset->value();
            rows[i]->setGeometry(0, int(std::lround(y)), width(), kRowHeight);
        }
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }
};

// The dock's own fill laid over the list at the opacity the list has not yet faded in to.
class Veil : public QWidget {
public:
    explicit Veil(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
    double cover = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        if (cover <= 0.001) return;
        QPainter painter(this);
        painter.fillRect(rect(), withOpacity(VedeTheme::surfaceSecondary(), cover));
    }
};

}  // namespace

QueueActionDock::QueueActionDock(ItemsBinding items, QWidget* parent) : QWidget(parent), items_(std::move(items)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);
    header_ = new DockHeader(this);
    connect(header_, &QAbstractButton::clicked, this, [this] { setExpanded(!expanded_); });
    column->addWidget(header_);
    list_ = new QScrollArea(this);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A click on a row's button leaves the keyboard where it was.
    list_->setFocusPolicy(Qt::NoFocus);
    list_->installEventFilter(this);
    pointerWatch_ = new QTimer(this);
    pointerWatch_->setInterval(100);
    connect(pointerWatch_, &QTimer::timeout, this, &QueueActionDock::checkPointer);
    rowsHost_ = new RowsHost;
    list_->setWidget(rowsHost_);
    rowsHost_->setAutoFillBackground(false);
    list_->viewport()->setAutoFillBackground(false);
    list_->hide();
    column->addWidget(list_);
    veil_ = new Veil(this);
    veil_->hide();
    reveal_ = new AnimatedValue(0, this);
    reveal_->onChange = [this] { revealChanged(); };
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    refresh();
}

double QueueActionDock::revealAmount() const { return reveal_->value(); }

double QueueActionDock::rowOffset(int index) const {
    const auto& rows = static_cast<RowsHost*>(rowsHost_)->rows;
    if (index < 0 || index >= int(rows.size())) return 0;
    return rows[std::size_t(index)]->offset->value();
}

int QueueActionDock::fullListHeight() const {
    return std::min(static_cast<RowsHost*>(rowsHost_)->contentHeight(), maximumListHeight);
}

// The list's visible height grows with the reveal while its rows stay pinned to its bottom
// edge, so they slide down out of the header; the veil fades them in.
void QueueActionDock::revealChanged() {
    const double r = std::clamp(reveal_->value(), 0.0, 1.0);
    const int full = fullListHeight();
    const int shown = int(std::lround(full * r));
    const bool settled = r >= 0.999 || r <= 0.001;
    list_->setVerticalScrollBarPolicy(settled ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    list_->setFixedHeight(shown);
    list_->setVisible(expanded_ || r > 0.001);
    if (!settled) list_->verticalScrollBar()->setValue(full - shown);
    // The list starts at its top when it has just opened; afterwards the user's scroll stays.
    const bool open = r >= 0.999;
    if (open && !wasOpen_) list_->verticalScrollBar()->setValue(0);
    wasOpen_ = open;
    if (r <= 0.001 && !expanded_) {
        static_cast<RowsHost*>(rowsHost_)->clear();
        rowButtons_.clear();
        shownRows_.reset();
    }
    updateGeometry();
    // Every frame of the reveal lays the list out at once.
    layout()->activate();
    auto* veil = static_cast<Veil*>(veil_);
    veil->cover = 1 - r;
    veil->setVisible(!settled);
    if (!settled) {
        veil->setGeometry(list_->geometry());
        veil->raise();
        veil->update();
    }
    update();
}

void QueueActionDock::setFailedItem(std::optional<QString> path, QString reason) {
    if (!path) reason.clear();
    failedItem_ = std::move(path);
    failedReason_ = std::move(reason);
    refresh();
}

std::optional<QString> QueueActionDock::shownFailedReason() const {
    if (!shownRows_) return std::nullopt;
    for (const Place& slot : shownRows_->places) {
        if (slot.failed) return shownRows_->failedReason;
    }
    return std::nullopt;
}

void QueueActionDock::setAccent(const QColor& accent) {
    if (accent_ == accent) return;
    accent_ = accent;
    refresh();
}

void QueueActionDock::setEditingEnabled(bool enabled) {
    if (editing_ == enabled) return;
    editing_ = enabled;
    refresh();
}

void QueueActionDock::setRetry(Retry retry) {
    retry_ = std::move(retry);
    refresh();
}

void QueueActionDock::setExpanded(bool expanded) {
    if (expanded == expanded_) return;
    expanded_ = expanded;
    refresh();
    reveal_->setTarget(expanded ? 1 : 0, Motion::spring(0.28, 0.88), !motionReduced() && isVisible());
    revealChanged();
}

std::vector<std::vector<QAbstractButton*>> QueueActionDock::rowButtons() const { return rowButtons_; }

QStringList QueueActionDock::rowFiles() const {
    QStringList files;
    if (!shownRows_) return files;
    for (const Place& slot : shownRows_->places) files << slot.url;
    return files;
}

bool QueueActionDock::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_) {
        if (event->type() == QEvent::Enter) setPointerOverList(true);
        if (event->type() == QEvent::Leave) setPointerOverList(false);
        // Closed: nothing is held when it opens again (its rows go with it).
        if (event->type() == QEvent::Hide && pointerOverList_) {
            pointerOverList_ = false;
            pointerWatch_->stop();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void QueueActionDock::setPointerOverList(bool over) {
    if (pointerOverList_ == over) return;
    pointerOverList_ = over;
    if (over) {
        pointerAtHold_ = QCursor::pos();
        pointerWatch_->start();
    } else {
        pointerWatch_->stop();
        // The pointer left: the rows take the places the list gives them.
        refresh();
    }
}

// The list's leave can be lost: Qt forgets where the pointer was when the row under it is
// rebuilt. So while the rows are held, a pointer that moved and is no longer over the list
// lets them go too.
void QueueActionDock::checkPointer() {
    const QPoint now = QCursor::pos();
    if (now == pointerAtHold_) return;
    if (!list_->isVisible() || !list_->rect().contains(list_->mapFromGlobal(now))) setPointerOverList(false);
}

// Cheap when nothing changed: a batch's many events ask for it, and only a changed list, failed
// item, accent, editing flag or expansion rebuilds the rows (which keeps their hover and the
// list's scroll position).
void QueueActionDock::refresh() {
    const QStringList items = items_.get ? items_.get() : QStringList{};
    const bool visible = !items.isEmpty() || failedItem_.has_value();
    if (isHidden() == visible) setVisible(visible);
    auto* header = static_cast<DockHeader*>(header_);
    const bool headerChanged = header->count != int(items.size()) || header->showCount != !items.isEmpty() ||
                               header->showHint != (editing_ && !items.isEmpty()) || header->expanded != expanded_ ||
                               header->accent != accent_;
    header->count = int(items.size());
    header->showCount = !items.isEmpty();
    header->showHint = editing_ && !items.isEmpty();
    header->expanded = expanded_;
    header->accent = accent_;
    if (headerChanged) header->update();
    const int scrolled = list_->verticalScrollBar()->value();
    if (!rebuildRows(items) && shownRows_) return;
    // The list grows with its rows up to 320 points, then scrolls.
    revealChanged();
    if (wasOpen_) list_->verticalScrollBar()->setValue(scrolled);
}

bool QueueActionDock::rebuildRows(const QStringList& items) {
    auto* host = static_cast<RowsHost*>(rowsHost_);
    // Rows stay while the list closes, until it is gone.
    if (!expanded_ && reveal_->value() > 0.001) return false;
    const bool hold = pointerOverList_ && expanded_ && shownRows_ && shownRows_->expanded;
    std::vector<Place> places = !expanded_ ? std::vector<Place>{}
                              : hold     ? heldPlaces(heldBasis_ ? *heldBasis_ : shownRows_->places, items)
                                         : freshPlaces(items);
    ShownRows wanted{items, std::move(places), failedItem_, failedReason_, accent_, editing_, bool(retry_), expanded_};
    if (shownRows_ == wanted) return false;
    shownRows_ = std::move(wanted);
    rowButtons_.clear();
    host->clear();
    if (!expanded_) return true;
    for (const Place& slot : shownRows_->places) {
        if (slot.url.isEmpty()) {
            host->add(new QueueRow(QString(), QString(), QColor()));
            rowButtons_.emplace_back();
        } else if (slot.failed) {
            host->add(static_cast<QueueRow*>(makeRow(slot.url, std::nullopt, int(items.size()), true)));
        } else {
            host->add(static_cast<QueueRow*>(makeRow(slot.url, slot.index, int(items.size()), false)));
        }
    }
    host->resize(list_->viewport()->width(), host->contentHeight());
    return true;
}

std::vector<QueueActionDock::Place> QueueActionDock::freshPlaces(const QStringList& items) const {
    std::vector<Place> places;
    if (failedItem_ && retry_) places.push_back(Place{*failedItem_, true, -1});
    for (int i = 0; i < items.size(); ++i) places.push_back(Place{items[i], false, i});
    return places;
}

// Each place keeps its file while the list still holds it (one entry of the list per place,
// first come first served), else it stays empty; the failed row keeps its place showing the
// failed file, if any. Files new to the list join at the end.
std::vector<QueueActionDock::Place> QueueActionDock::heldPlaces(const std::vector<Place>& base,
                                                              const QStringList& items) const {
    std::vector<bool> placed(std::size_t(items.size()), false);
    const auto take = [&](const QString& url) {
        for (int k = 0; k < items.size(); ++k) {
            if (!placed[std::size_t(k)] && QueueActionDockOps::sameFile(items[k], url)) {
                placed[std::size_t(k)] = true;
                return k;
            }
        }
        return -1;
    };
    std::vector<Place> places;
    for (const Place& old : base) {
        if (old.failed) {
            places.push_back(failedItem_ && retry_ ? Place{*failedItem_, true, -1} : Place{});
        } else if (old.url.isEmpty()) {
            places.push_back(Place{});
        } else {
            const int k = take(old.url);
            places.push_back(k >= 0 ? Place{items[k], false, k} : Place{});
        }
    }
    for (int k = 0; k < items.size(); ++k) {
        if (!placed[std::size_t(k)]) places.push_back(Place{items[k], false, k});
    }
    return places;
}

// A move swaps the file with its neighbour; both rows then spring (0.24 s, 0.88) from their old
// places to their new ones, under reduced motion too. While the rows are held, the two rows
// trade their places and the others stay.
void QueueActionDock::move(const QString& url, int offset) {
    const QStringList before = items_.get();
    qsizetype from = -1;
    for (qsizetype k = 0; k < before.size(); ++k) {
        if (QueueActionDockOps::sameFile(before[k], url)) {
            from = k;
            break;
        }
    }
    const QStringList after = QueueActionDockOps::move(before, url, offset);
    // The rows of the two files, as shown now.
    int a = -1;
    int b = -1;
    if (from >= 0 && after != before && shownRows_) {
        const QString neighbour = before[from + offset];
        const auto& places = shownRows_->places;
        for (int k = 0; k < int(places.size()); ++k) {
            if (places[std::size_t(k)].failed || places[std::size_t(k)].url.isEmpty()) continue;
            if (a < 0 && QueueActionDockOps::sameFile(places[std::size_t(k)].url, url)) {
                a = k;
            } else if (b < 0 && QueueActionDockOps::sameFile(places[std::size_t(k)].url, neighbour)) {
                b = k;
            }
        }
        if (a >= 0 && b >= 0) {
            std::vector<Place> traded = places;
            std::swap(traded[std::size_t(a)], traded[std::size_t(b)]);
            heldBasis_ = std::move(traded);
        }
    }
    if (items_.set) items_.set(after);
    refresh();
    heldBasis_.reset();
    auto& rows = static_cast<RowsHost*>(rowsHost_)->rows;
    if (a < 0 || b < 0 || a >= int(rows.size()) || b >= int(rows.size())) return;
    const double step = kRowHeight + kRowSpacing;
    // The row now at b was at a, and the other way round.
    rows[std::size_t(b)]->offset->jumpTo((a - b) * step);
    rows[std::size_t(a)]->offset->jumpTo((b - a) * step);
    rows[std::size_t(b)]->offset->setTarget(0, Motion::spring(0.24, 0.88));
    rows[std::size_t(a)]->offset->setTarget(0, Motion::spring(0.24, 0.88));
}

QWidget* QueueActionDock::makeRow(const QString& url, std::optional<int> index, int count, bool failed) {
    auto* row = failed ? new QueueRow(QFileInfo(url).fileName(), QStringLiteral("exclamationmark.circle.fill"),
                                      QColor::fromRgbF(1.0f, 0.23f, 0.19f), failedReason_)
                       : new QueueRow(QFileInfo(url).fileName(), QStringLiteral("film"), accent_);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(8);
    layout->addStretch();
    std::vector<QAbstractButton*> buttons;
    auto add = [&](const QString& symbol, bool enabled, std::function<void()> action) {
        auto* button = new QueueButton(symbol, row);
        button->setEnabled(enabled);
        connect(button, &QAbstractButton::clicked, this, std::move(action));
        layout->addWidget(button);
        buttons.push_back(button);
    };
    if (failed) {
        add(QStringLiteral("arrow.clockwise"), true, [this, url] {
            if (retry_) retry_(url);
        });
    } else if (index) {
        const auto write = [this](const QStringList& list) {
            if (items_.set) items_.set(list);
            refresh();
        };
        add(QStringLiteral("chevron.up"), QueueActionDockOps::upEnabled(*index, editing_),
            [this, url] { move(url, -1); });
        add(QStringLiteral("chevron.down"), QueueActionDockOps::downEnabled(*index, count, editing_),
            [this, url] { move(url, +1); });
        add(QStringLiteral("xmark"), editing_,
            [this, url, write] { write(QueueActionDockOps::remove(items_.get(), url)); });
    }
    row->buttonsWidth = double(buttons.size()) * 30;
    rowButtons_.push_back(std::move(buttons));
    return row;
}

void QueueActionDock::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    DesignPainting::fillRounded(painter, QRectF(rect()), 16, VedeTheme::surfaceSecondary(), whiteAt(0.1));
}

}  // namespace kivo
