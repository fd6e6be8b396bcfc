/*
 * Keeps the clip arrangement on the GUI thread and turns it into join jobs. Edits change the draft
 * and then announce it through draftDidChange, while run read-outs are asked of the queue each
 * time instead of being stored here. Adding clips sorts them and starts worker loads, which post
 * their results back and find their clip again by id. Joining copies the arrangement into a
 * request, hands it to the queue and empties the draft. Retries choose the output path here before
 * the queue makes the new job.
 */
#include "Library/VideoLibraryViewModel.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/OutputNames.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/MediaAsset.h"
#include "Library/ThumbnailGenerator.h"
#include "Models/VideoNaming.h"

#include <QDir>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace kivo {

// The queue is a child object, so QObject's destructor deletes it after this class's own members,
// tasks_ included, have ended. Its changes are repeated as changed(), which lets a view follow one
// signal for both.
VideoLibraryViewModel::VideoLibraryViewModel(JoinQueueCoordinator::Executor executor, QObject* parent)
    : QObject(parent), queue_(new JoinQueueCoordinator(std::move(executor), this)) {
    connect(queue_, &JoinQueueCoordinator::jobsChanged, this, &VideoLibraryViewModel::changed);
}

void VideoLibraryViewModel::draftDidChange() {
    emit draftChanged();
    emit changed();
}

void VideoLibraryViewModel::setDraft(const JoinDraft& draft) {
    draft_ = draft;
    draftDidChange();
}

void VideoLibraryViewModel::setLayoutMode(VideoJoiner::LayoutMode mode) {
    if (draft_.layoutMode == mode) return;
    draft_.layoutMode = mode;
    draftDidChange();
}

void VideoLibraryViewModel::updateDraftItems(const std::vector<VideoItem>& items) {
    draft_.items = items;
    draftDidChange();
}

// An unchanged id returns early, so repeated selection of one clip emits nothing. The drag setters
// below follow the same pattern.
void VideoLibraryViewModel::setSelectedPreview(const std::optional<QUuid>& id) {
    if (selectedPreviewItemID_ == id) return;
    selectedPreviewItemID_ = id;
    emit selectedPreviewItemIDChanged();
    emit changed();
}

void VideoLibraryViewModel::setDraggedItem(const std::optional<QUuid>& id) {
    if (draggedItem_ == id) return;
    draggedItem_ = id;
    emit draggedItemChanged();
    emit changed();
}

void VideoLibraryViewModel::setDragTarget(const std::optional<QUuid>& id) {
    if (dragTarget_ == id) return;
    dragTarget_ = id;
    emit dragTargetChanged();
    emit changed();
}

bool VideoLibraryViewModel::isProcessing() const { return queue_->runningJob().has_value(); }

double VideoLibraryViewModel::progress() const {
    const auto job = queue_->runningJob();
    return job ? job->progress : 0;
}

// A running job's status wins over the draft, so clips gathered during a join do not show in this
// text until it ends.
QString VideoLibraryViewModel::statusText() const {
    if (const auto job = queue_->runningJob()) return job->status;
    if (draft_.items.empty()) return QStringLiteral("Drop videos here");
    return QString::number(draft_.items.size()) + QStringLiteral(" clips ready");
}

std::optional<QString> VideoLibraryViewModel::layoutText() const {
    const auto job = queue_->runningJob();
    return job ? job->detail : std::nullopt;
}

std::optional<QString> VideoLibraryViewModel::joinPhaseText() const { return layoutText(); }

QStringList VideoLibraryViewModel::joinLogLines() const {
    const auto job = queue_->runningJob();
    return job ? job->logLines : QStringList();
}

// Finished jobs come in queue order, so the backward walk meets the last failed one first and
// passes over cancelled and successful jobs. A retry leaves the old job in place, so its message
// can still be returned afterwards.
std::optional<QString> VideoLibraryViewModel::errorMessage() const {
    const auto finished = queue_->completedJobs();
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
        if (it->phase == JoinJob::Phase::failed) return it->errorMessage;
    }
    return std::nullopt;
}

// Numbers are compared by position: {2, 9} goes before {2, 10}, and {2} before {2, 1} because the
// shorter list wins once the common part is equal. An empty list therefore goes before a filled
// one. Equal lists give no answer, which leaves the tie to the caller.
std::optional<bool> VideoLibraryViewModel::compareSortComponents(const std::vector<std::int64_t>& a,
                                                                 const std::vector<std::int64_t>& b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return std::nullopt;
}

VideoItem::AspectKind VideoLibraryViewModel::aspectKind(const QImage& image) {
    if (image.width() < 1 || image.height() < 1) return VideoItem::AspectKind::landscape;
    const double ratio = double(image.width()) / double(image.height());
    if (ratio > 1.1) return VideoItem::AspectKind::landscape;
    if (ratio < 0.9) return VideoItem::AspectKind::portrait;
    return VideoItem::AspectKind::square;
}

// Runs on a worker inside loadThumbnails, so a file that cannot be read must end as an absent
// value: an escaping exception would cost that clip its thumbnail as well. Non-numeric and
// non-finite times are absent too.
std::optional<double> VideoLibraryViewModel::loadDuration(const QString& url) {
    try {
        const MediaTime duration = MediaAsset(url).duration();
        if (!duration.isNumeric()) return std::nullopt;
        const double seconds = duration.seconds();
        return std::isfinite(seconds) ? std::optional<double>(seconds) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// The numbers decide first and insertionIndex breaks ties, so clips with equal numbers keep the
// order in which they were added.
void VideoLibraryViewModel::sortItems() {
    std::stable_sort(draft_.items.begin(), draft_.items.end(), [](const VideoItem& a, const VideoItem& b) {
        if (const auto order = compareSortComponents(a.sortComponents(), b.sortComponents())) return *order;
        return a.insertionIndex < b.insertionIndex;
    });
}

// The pointer goes into draft_.items, so use it at once: adding, removing, sorting or replacing
// clips can leave it dangling or on another clip.
VideoItem* VideoLibraryViewModel::findItem(const QUuid& id) {
    auto it = std::find_if(draft_.items.begin(), draft_.items.end(), [&](const VideoItem& item) { return item.id == id; });
    return it == draft_.items.end() ? nullptr : &*it;
}

// Skipped paths use up no insertion index. A path given twice becomes two clips, as nothing here
// looks for duplicates.
void VideoLibraryViewModel::addURLs(const QStringList& paths) {
    std::vector<VideoItem> added;
    for (const QString& path : paths) {
        if (path.isEmpty() || !QDir::isAbsolutePath(path)) continue;  // only local file paths
        const QString name = VideoNaming::displayName(path);
        added.emplace_back(path, name, VideoNaming::sourceDirectory(path), std::nullopt,
                           VideoNaming::detectedOrder(name), VideoNaming::detectedOrderComponents(name),
                           draft_.nextInsertionIndex++);
    }
    draft_.items.insert(draft_.items.end(), added.begin(), added.end());
    sortItems();
    draftDidChange();
    // Chosen after the sort, so this is the first clip in library order, which need not be one of
    // those just added.
    setSelectedPreview(draft_.items.empty() ? std::nullopt : std::optional<QUuid>(draft_.items.front().id));
    if (!added.empty()) loadThumbnails(added);
}

void VideoLibraryViewModel::loadThumbnails(const std::vector<VideoItem>& clips) {
    struct Target {
        QUuid id;
        QString url;
        VideoItem::Rotation rotation;
    };
    // The worker gets copies of just what it needs, because draft_ belongs to the GUI thread and
    // may change while the loads run.
    std::vector<Target> targets;
    for (const VideoItem& clip : clips) targets.push_back({clip.id, clip.url, clip.rotation});
    const QPointer<VideoLibraryViewModel> self(this);
    // A few clips at a time (each decode runs threads of its own), in the list's order. Every
    // result is written on the GUI thread to the clip that carries the id then (dropped when it is
    // gone); the list hears of them once per turn of the event loop, however many arrived.
    tasks_->start([targets, self] {
        // Pictures for the list: nothing to make the window wait for.
        Task::runInBackground();
        // Half the machine's width, held between 2 and 4: a width of 2 gives 2, 6 gives 3 and 16
        // gives 4.
        const std::size_t width = std::clamp<std::size_t>(Task::machineWidth() / 2, 2, 4);
        Task::concurrentForEach(
            targets.size(),
            [&](std::size_t i) {
                const Target& target = targets[i];
                const std::optional<double> duration = loadDuration(target.url);
                const QImage image = ThumbnailGenerator::thumbnail(target.url, target.rotation);
                MainThread::post([self, id = target.id, image, duration] {
                    // Checked here on the GUI thread, since the model may have ended between the
                    // post and this call.
                    if (!self) return;
                    VideoItem* item = self->findItem(id);
                    if (!item) return;
                    // A failed decode leaves the clip's picture and aspect as they were, while the
                    // duration below is written either way because it was read separately.
                    if (!image.isNull()) {
                        item->thumbnail = image;
                        item->aspectKind = aspectKind(image);
                    }
                    item->duration = duration;
                    self->loadedDidChange();
                });
            },
            width);
    });
}

// Folds a burst of results into one announcement: the first sets the flag and queues the call, and
// the others return at once. Four results handled before the queued call runs give one
// draftDidChange().
void VideoLibraryViewModel::loadedDidChange() {
    if (loadedChangePending_) return;
    loadedChangePending_ = true;
    // Queued behind the results already posted, so they are all in by then.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the announcement, so a result written after this point queues a new
            // one.
            loadedChangePending_ = false;
            draftDidChange();
        },
        Qt::QueuedConnection);
}

// Reloads one clip's picture after a rotation. The duration is left alone because turning the
// picture does not change it, and a null image keeps the old thumbnail.
void VideoLibraryViewModel::refreshThumbnail(const QUuid& id) {
    const VideoItem* item = findItem(id);
    if (!item) return;
    const QPointer<VideoLibraryViewModel> self(this);
    tasks_->start([self, id, url = item->url, rotation = item->rotation] {
        Task::runInBackground();
        const QImage image = ThumbnailGenerator::thumbnail(url, rotation);
        if (image.isNull()) return;
        MainThread::post([self, id, image] {
            if (!self) return;
            VideoItem* target = self->findItem(id);
            if (!target) return;
            target->thumbnail = image;
            target->aspectKind = aspectKind(image);
            self->draftDidChange();
        });
    });
}

void VideoLibraryViewModel::autoSort() {
    sortItems();
    draftDidChange();
}

void VideoLibraryViewModel::beginDrag(const QUuid& id) { setDraggedItem(id); }

// Ends the drag, then rebuilds the clips in their present order with insertionIndex 0, 1, 2 and so
// on. Rotation, trims, duration and thumbnail are carried over, so nothing has to be loaded again.
void VideoLibraryViewModel::commitManualOrder() {
    setDraggedItem(std::nullopt);
    setDragTarget(std::nullopt);
    for (size_t i = 0; i < draft_.items.size(); ++i) {
        const VideoItem& old = draft_.items[i];
        // The new clip is built in full before the assignment replaces the element that `old`
        // refers to.
        draft_.items[i] = VideoItem(old.url, old.displayName, old.sourceDirectory, std::nullopt, old.detectedOrder,
                                    old.detectedOrderComponents, static_cast<int>(i), old.rotation, old.aspectKind,
                                    old.duration, old.trimStart, old.trimEnd, old.thumbnail);
    }
    draftDidChange();
}

// The selection moves only when the removed clip was the selected one. The erase comes first, so
// the replacement is picked from the clips that remain, or is none when the list is empty.
void VideoLibraryViewModel::remove(const QUuid& id) {
    auto it = std::find_if(draft_.items.begin(), draft_.items.end(), [&](const VideoItem& item) { return item.id == id; });
    if (it == draft_.items.end()) return;
    draft_.items.erase(it);
    draftDidChange();
    if (selectedPreviewItemID_ == id) {
        setSelectedPreview(draft_.items.empty() ? std::nullopt : std::optional<QUuid>(draft_.items.front().id));
    }
}

// Replaces the whole draft, so the layout mode and the insertion counter return to their defaults
// along with the clips. Loads still running find no clip with their id and are dropped.
void VideoLibraryViewModel::clear() {
    draft_ = JoinDraft();
    draftDidChange();
    setSelectedPreview(std::nullopt);
}

// Sets the rotation instead of adding to it: rotateLeft twice still gives left, and rotateRight
// after it gives right. The value must be stored before refreshThumbnail, which reads it from the
// clip; the old picture stays until the new one arrives.
void VideoLibraryViewModel::setRotation(VideoItem::Rotation rotation, const QUuid& id) {
    VideoItem* item = findItem(id);
    if (!item) return;
    item->rotation = rotation;
    draftDidChange();
    refreshThumbnail(id);
}

void VideoLibraryViewModel::rotateLeft(const QUuid& id) { setRotation(VideoItem::Rotation::left, id); }
void VideoLibraryViewModel::rotateRight(const QUuid& id) { setRotation(VideoItem::Rotation::right, id); }
void VideoLibraryViewModel::selectPreview(const QUuid& id) { setSelectedPreview(id); }

// Finished jobs count as well as waiting ones, so a new join does not take the name of a job that
// is still listed.
QString VideoLibraryViewModel::uniqueOutputURL(const std::vector<VideoItem>& inputs) const {
    QSet<QString> queued;
    for (const JoinJob& job : queue_->jobs()) queued.insert(job.request.outputURL);
    return JoinOutputReservation::outputURL(inputs, queued);
}

// The request holds its own copy of the clips, so clear() can empty the draft right after the job
// is queued.
void VideoLibraryViewModel::joinVideos() {
    if (draft_.items.empty()) return;
    JoinRequest request{draft_.items, draft_.layoutMode, uniqueOutputURL(draft_.items)};
    queue_->enqueue(request);
    clear();
}

// Unlike errorMessage(), this accepts cancelled jobs too. Only the last match is considered: if it
// has no clips, nothing is retried and older jobs are not tried. The list is a copy, so the job
// appended by retry() does not disturb the iterator.
void VideoLibraryViewModel::retryLastFailed() {
    const auto finished = queue_->completedJobs();
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
        if (it->phase != JoinJob::Phase::failed && it->phase != JoinJob::Phase::cancelled) continue;
        if (it->request.clips.empty()) return;
        queue_->retry(it->id, uniqueOutputURL(it->request.clips));
        return;
    }
}

void VideoLibraryViewModel::retryJob(const QUuid& jobId) {
    const auto& jobs = queue_->jobs();
    const auto it = std::find_if(jobs.begin(), jobs.end(), [&](const JoinJob& job) {
        return job.id == jobId && (job.phase == JoinJob::Phase::failed || job.phase == JoinJob::Phase::cancelled);
    });
    if (it == jobs.end() || it->request.clips.empty()) return;
    // Only waiting and running jobs block the old path. The job being retried is terminal, so its
    // own path does not count against it, as it would in uniqueOutputURL().
    QSet<QString> live;
    for (const JoinJob& job : jobs) {
        if (!isTerminal(job.phase)) live.insert(FileOps::standardizedPath(job.request.outputURL));
    }
    const QString old = it->request.outputURL;
    // The old path comes back unchanged only when it is free on disk and among the live jobs.
    const bool oldIsFree = !old.isEmpty() && OutputNames::uniquePath(old, live) == old;
    // The path is settled before retry(), which appends to the vector that `jobs` and `it` refer
    // to; neither iterator nor job may be used after that call.
    const QString output = oldIsFree ? old : uniqueOutputURL(it->request.clips);
    queue_->retry(jobId, output);
}

}  // namespace kivo
