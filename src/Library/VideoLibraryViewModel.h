#pragma once

// The state behind the Join mode: the clips being arranged (order, rotations, trims, thumbnails,
// durations), the canvas choice, the drag and preview selections, and the join queue that
// finished arrangements go to. Lives on the GUI thread for the life of the application; the
// thumbnails and durations are loaded on worker threads and written back here.

#include "Models/JoinJob.h"
#include "Library/JoinQueueCoordinator.h"
#include "Platform/Foundation/Task.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kivo {

class VideoLibraryViewModel : public QObject {
    Q_OBJECT
public:
    // `executor` runs the queue's joins; empty means the join engine's production executor.
    explicit VideoLibraryViewModel(JoinQueueCoordinator::Executor executor = {}, QObject* parent = nullptr);

    // The arrangement. The join view may edit trims and the layout choice in place through
    // setDraft / updateDraftItems.
    const JoinDraft& draft() const { return draft_; }
    void setDraft(const JoinDraft& draft);
    JoinQueueCoordinator& queue() { return *queue_; }
    const JoinQueueCoordinator& queue() const { return *queue_; }

    const std::optional<QUuid>& draggedItem() const { return draggedItem_; }
    const std::optional<QUuid>& dragTarget() const { return dragTarget_; }
    void setDragTarget(const std::optional<QUuid>& id);
    const std::optional<QUuid>& selectedPreviewItemID() const { return selectedPreviewItemID_; }

    const std::vector<VideoItem>& items() const { return draft_.items; }
    VideoJoiner::LayoutMode layoutMode() const { return draft_.layoutMode; }
    void setLayoutMode(VideoJoiner::LayoutMode mode);

    // Read-outs of the queue's running job.
    bool isProcessing() const;
    double progress() const;
    // The running job's status; else "Drop videos here" or "<n> clips ready".
    QString statusText() const;
    std::optional<QString> layoutText() const;
    std::optional<QString> joinPhaseText() const;
    QStringList joinLogLines() const;
    // The message of the last failed job among the queue's finished jobs.
    std::optional<QString> errorMessage() const;

    // Adds absolute file paths as clips (anything else is skipped), re-sorts by the numbers in
    // the names, selects the first clip and starts loading thumbnails and durations.
    void addURLs(const QStringList& paths);
    void autoSort();
    void beginDrag(const QUuid& id);
    // Renumbers every clip by its position (each gets a new id).
    void commitManualOrder();
    void remove(const QUuid& id);
    void clear();
    void rotateLeft(const QUuid& id);
    void rotateRight(const QUuid& id);
    void selectPreview(const QUuid& id);
    // Enqueues the arrangement under a free output name and empties the library.
    void joinVideos();
    // Re-runs the last failed or cancelled job under a fresh output name.
    void retryLastFailed();
    // Re-runs one failed or cancelled job (the queue panel's retry): under its old output path
    // when nothing is on disk there and no waiting or running job writes it, else under a fresh
    // name as a new join gets. A file that appeared at the old path since is never touched.
    void retryJob(const QUuid& jobId);
    void updateDraftItems(const std::vector<VideoItem>& items);

    // The library order of two clips' order numbers: true/false at the first difference, the
    // shorter list first when one is a prefix of the other, absent when equal.
    static std::optional<bool> compareSortComponents(const std::vector<std::int64_t>& a,
                                                     const std::vector<std::int64_t>& b);
    // landscape above 1.1 (or for an empty image), portrait below 0.9, else square.
    static VideoItem::AspectKind aspectKind(const QImage& image);
    // The file's duration in seconds; absent when it cannot be read. Blocks.
    static std::optional<double> loadDuration(const QString& url);

signals:
    void draftChanged();
    void draggedItemChanged();
    void dragTargetChanged();
    void selectedPreviewItemIDChanged();
    // Any change, the queue's included.
    void changed();

private:
    void sortItems();
    void setSelectedPreview(const std::optional<QUuid>& id);
    void setDraggedItem(const std::optional<QUuid>& id);
    void setRotation(VideoItem::Rotation rotation, const QUuid& id);
    void loadThumbnails(const std::vector<VideoItem>& clips);
    void refreshThumbnail(const QUuid& id);
    VideoItem* findItem(const QUuid& id);
    void draftDidChange();
    // A loaded thumbnail or duration was written: draftDidChange() once the results that have
    // arrived meanwhile are in too.
    void loadedDidChange();
    // A free output for a join of `inputs` (named after the first): not on disk, not promised to
    // any job of the queue, and none of `inputs`.
    QString uniqueOutputURL(const std::vector<VideoItem>& inputs) const;

    JoinDraft draft_;
    JoinQueueCoordinator* queue_;
    std::optional<QUuid> draggedItem_;
    std::optional<QUuid> dragTarget_;
    std::optional<QUuid> selectedPreviewItemID_;
    bool loadedChangePending_ = false;
    // Thumbnail and duration loads; cancelled and joined when the model ends.
    std::unique_ptr<TaskGroup> tasks_ = std::make_unique<TaskGroup>("library thumbnails");
};

}  // namespace kivo
