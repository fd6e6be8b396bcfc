#pragma once

// The collapsible panel in which the user edits a mode's waiting list: a "Queue workspace"
// header with the count and a chevron, and, expanded, one row per waiting file with up, down
// and remove buttons, after a row for the failed file with a retry button. The dock owns no
// list: it reads and writes the caller's through a binding. Files are matched by their
// standardized path, so two spellings of one path are one file.
//
// Rows never move under the pointer: while it is over the list, a file that leaves the list (it
// started, or was removed) leaves an empty place, new files join at the end and a failed row
// that would push the rows down waits; the rows take their places once the pointer leaves. The
// user's own moves still swap their two rows. Every button acts on the file of the row it was
// drawn for, whatever the list holds by then.

#include "Views/DesignSystem/VedeTheme.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;
class QTimer;
class QAbstractButton;

namespace kivo {

class AnimatedValue;

namespace QueueActionDockOps {
// "." and ".." resolved.
QString standardized(const QString& path);
bool sameFile(const QString& a, const QString& b);
// Swaps the first entry that is `url` with its neighbour at `offset` (-1 or +1); unchanged when
// there is no such entry or neighbour.
QStringList move(const QStringList& items, const QString& url, int offset);
// Drops every entry that is `url`, keeping the order of the rest.
QStringList remove(const QStringList& items, const QString& url);
bool upEnabled(int index, bool editing);
bool downEnabled(int index, int count, bool editing);
}  // namespace QueueActionDockOps

class QueueActionDock : public QWidget {
    Q_OBJECT
public:
    struct ItemsBinding {
        std::function<QStringList()> get;
        std::function<void(const QStringList&)> set;
    };
    using Retry = std::function<void(const QString&)>;

    static constexpr int maximumListHeight = 320;

    explicit QueueActionDock(ItemsBinding items, QWidget* parent = nullptr);

    // The failed file and why it failed, in words: its row shows the reason under the name.
    void setFailedItem(std::optional<QString> path, QString reason = {});
    void setAccent(const QColor& accent);
    void setEditingEnabled(bool enabled);
    void setRetry(Retry retry);
    // Re-reads the caller's list (after the caller changed it).
    void refresh();

    bool isExpanded() const { return expanded_; }
    // Opens or closes the list with a spring (0.28 s, 0.88): it slides down from the header
    // while fading in, and back. Under reduced motion it appears and goes at once.
    void setExpanded(bool expanded);
    // How far the list is open (0 to 1).
    double revealAmount() const;
    // The vertical offset (points) of row `index` (the failed row counts) from its place in
    // the list while a move's spring brings it there; 0 at rest.
    double rowOffset(int index) const;
    QAbstractButton* headerButton() const { return header_; }
    QScrollArea* listArea() const { return list_; }
    // The row buttons by row: the failed row (when shown) first; each row's buttons in order (an
    // empty place kept for a file that left has none).
    std::vector<std::vector<QAbstractButton*>> rowButtons() const;
    // The file each row shows, in row order; empty for an empty place.
    QStringList rowFiles() const;
    // The reason the failed row shows, while it is shown.
    std::optional<QString> shownFailedReason() const;
    // The pointer is over the list: the rows keep their places.
    bool holdsRows() const { return pointerOverList_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One row's place: a waiting file (with its index in the list), the failed file, or an
    // empty place kept for a file that left while the pointer was over the list.
    struct Place {
        QString url;
        bool failed = false;
        int index = -1;
        bool operator==(const Place&) const = default;
    };

    // Makes the rows again when what they show changed; true when it did.
    bool rebuildRows(const QStringList& items);
    // The rows' places: the list as it is, or, while they are held, `base` kept in place.
    std::vector<Place> freshPlaces(const QStringList& items) const;
    std::vector<Place> heldPlaces(const std::vector<Place>& base, const QStringList& items) const;
    void setPointerOverList(bool over);
    void checkPointer();
    QWidget* makeRow(const QString& url, std::optional<int> index, int count, bool failed);
    void move(const QString& url, int offset);
    void revealChanged();
    int fullListHeight() const;

    ItemsBinding items_;
    std::optional<QString> failedItem_;
    QString failedReason_;
    QColor accent_ = KivoV2::cobalt();
    bool editing_ = true;
    Retry retry_;
    bool expanded_ = false;
    QAbstractButton* header_;
    QScrollArea* list_;
    QWidget* rowsHost_;
    QWidget* veil_;
    AnimatedValue* reveal_;
    std::vector<std::vector<QAbstractButton*>> rowButtons_;
    // What the rows were last made from.
    struct ShownRows {
        QStringList items;
        std::vector<Place> places;
        std::optional<QString> failed;
        QString failedReason;
        QColor accent;
        bool editing = true;
        bool retry = false;
        bool expanded = false;
        bool operator==(const ShownRows&) const = default;
    };
    std::optional<ShownRows> shownRows_;
    // The places the next rebuild keeps, when a move of the user's changed them.
    std::optional<std::vector<Place>> heldBasis_;
    bool pointerOverList_ = false;
    QTimer* pointerWatch_ = nullptr;
    QPoint pointerAtHold_;
    bool wasOpen_ = false;
};

}  // namespace kivo
