/*
 * Connects the Join screen to the clip library and its job queue. Most actions are passed on to
 * the library, which owns the clips, their order and the jobs; the drop highlight, the details
 * switch and the clip open for trimming are kept here and announced with changed(). Opening a clip
 * or showing a finished file is left to listeners of previewRequested and revealRequested. A drag
 * runs through beginDrag(), dragEntered() for the clips it passes, then dropPerformed(). Whatever
 * needs the library does nothing, or returns an empty value, when the pointer is null.
 */
#include "Modes/Join/JoinModeController.h"

#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Modes/Join/VideoReorderDropDelegate.h"

#include <QFileInfo>

#include <algorithm>

namespace kivo {

JoinModeController::JoinModeController(VideoLibraryViewModel& library, AppChromeState& chrome)
    : ModeController(chrome, QString()), library_(&library), chrome_(&chrome) {}

void JoinModeController::setTargeted(bool targeted) {
    // Repeated reports of the same hover state emit no signal.
    if (isTargeted_ == targeted) return;
    isTargeted_ = targeted;
    emit changed();
}

void JoinModeController::toggleTechnicalDetails() {
    isTechnicalDetailsExpanded_ = !isTechnicalDetailsExpanded_;
    emit changed();
}

void JoinModeController::acceptDroppedURLs(const QStringList& paths) {
    if (paths.isEmpty() || !library_) return;
    library_->addURLs(paths);
    // The folder comes from the first path alone, even when the dropped files lie in several
    // folders.
    if (chrome_) chrome_->setLastWorkingDirectory(QFileInfo(paths.front()).absolutePath());
    flashReceiving();
}

void JoinModeController::movePreviewSelection(int offset) {
    if (!library_) return;
    const auto& items = library_->items();
    if (items.empty()) return;
    // Without a selection, or with one no longer in the list, counting starts at the first clip,
    // so an offset of 1 selects the second.
    long current = 0;
    if (const auto& selected = library_->selectedPreviewItemID()) {
        const auto it = std::find_if(items.begin(), items.end(), [&](const VideoItem& item) { return item.id == *selected; });
        if (it != items.end()) current = it - items.begin();
    }
    const long last = static_cast<long>(items.size()) - 1;
    // The target is held inside the list and does not wrap around: with 3 clips and the last one
    // selected, 2 + 1 = 3 is brought back to index 2. The empty list has been ruled out above, so
    // the last index is at least 0.
    const long target = std::max(0L, std::min(current + offset, last));
    library_->selectPreview(items[std::size_t(target)].id);
}

void JoinModeController::previewSelectedClip() {
    if (!library_) return;
    if (const auto& selected = library_->selectedPreviewItemID()) previewItem(*selected);
}

void JoinModeController::previewItem(const QUuid& id) {
    if (!library_) return;
    const auto& items = library_->items();
    const auto it = std::find_if(items.begin(), items.end(), [&](const VideoItem& item) { return item.id == id; });
    if (it == items.end()) return;
    // Both values are copied before selectPreview(), so nothing after that call reads through an
    // iterator into the library's own list.
    const QString url = it->url;
    const QString folder = it->sourceDirectory;
    library_->selectPreview(id);
    if (chrome_) {
        chrome_->setLastExportedURL(url);
        chrome_->setLastWorkingDirectory(folder);
    }
    emit previewRequested(url);
}

void JoinModeController::openTrim(const QUuid& id) {
    trimItemID_ = id;
    emit changed();
}

void JoinModeController::dismissTrim() {
    // Closing when no trim is open emits nothing, so a repeated dismissal is harmless.
    if (!trimItemID_) return;
    trimItemID_.reset();
    emit changed();
}

void JoinModeController::setLayoutMode(VideoJoiner::LayoutMode mode) {
    if (library_) library_->setLayoutMode(mode);
}

void JoinModeController::sortClips() {
    if (!library_) return;
    // The sorted order is committed through the same call that ends a drag, so the sort must come
    // first.
    library_->autoSort();
    library_->commitManualOrder();
}

void JoinModeController::clearClips() {
    if (library_) library_->clear();
}

void JoinModeController::removeClip(const QUuid& id) {
    if (library_) library_->remove(id);
}

void JoinModeController::rotateLeft(const QUuid& id) {
    if (library_) library_->rotateLeft(id);
}

void JoinModeController::rotateRight(const QUuid& id) {
    if (library_) library_->rotateRight(id);
}

void JoinModeController::selectClip(const QUuid& id) {
    if (library_) library_->selectPreview(id);
}

void JoinModeController::beginDrag(const QUuid& id) {
    if (library_) library_->beginDrag(id);
}

bool JoinModeController::dragEntered(const QUuid& target) {
    if (!library_) return false;
    // The delegate works on a copy, so a refused hover leaves the library's list untouched.
    std::vector<VideoItem> items = library_->items();
    bool moved = false;
    // The flag is set only through the delegate's callback. An accepted hover can therefore update
    // the draft and the drag target and still return false, when nothing was reported as moved.
    const VideoReorderDropDelegate delegate{target, library_->draggedItem(), [&moved] { moved = true; }, {}};
    if (!delegate.dropEntered(items)) return false;
    // The list changes first, then the hovered clip becomes the drag target.
    library_->updateDraftItems(items);
    library_->setDragTarget(target);
    return moved;
}

void JoinModeController::dropPerformed() {
    // Hovering has only updated the draft order; this commits it.
    if (library_) library_->commitManualOrder();
}

JoinQueuePanelModel JoinModeController::panelModel() const {
    if (!library_) return {};
    // The second argument tells the presenter whether there are any clips, which the job list
    // alone does not show.
    return JoinQueuePanelPresenter::present(library_->queue().jobs(), !library_->items().empty());
}

void JoinModeController::join() {
    if (library_) library_->joinVideos();
}

void JoinModeController::cancelJob(const QUuid& id) {
    if (library_) library_->queue().cancel(id);
}

void JoinModeController::moveJob(const QUuid& id, int offset) {
    if (library_) library_->queue().movePending(id, offset);
}

void JoinModeController::removeJob(const QUuid& id) {
    if (library_) library_->queue().remove(id);
}

void JoinModeController::clearFinishedJobs() {
    if (library_) library_->queue().removeCompleted();
}

void JoinModeController::retryJob(const QUuid& id) {
    if (library_) library_->retryJob(id);
}

void JoinModeController::revealJob(const QUuid& id) {
    if (!library_) return;
    for (const JoinJob& job : library_->queue().jobs()) {
        // A job without an output path has nothing to reveal and is passed over.
        if (job.id == id && job.outputURL) {
            emit revealRequested(*job.outputURL);
            // Leaving at once matters: a directly connected slot runs inside the emit and may
            // change the job list, so the loop must not go on over it.
            return;
        }
    }
}

void JoinModeController::retryCurrent() {
    if (!library_) return;
    // A retry needs a remembered error and an idle library; during a run the request is dropped,
    // not queued.
    if (library_->errorMessage() && !library_->isProcessing()) library_->retryLastFailed();
}

}  // namespace kivo
