#pragma once

// The Join screen's logic without its widgets: files accepted into the library (with the short
// receiving flash and the working folder), the global drop and retry commands, the preview
// selection moved by the arrow keys, the trim sheet's clip, the live reorder of a dragged clip,
// and every action of the join queue panel. The library and its queue outlive it; the screen
// state here lives as long as the Join screen. GUI thread only.

#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Modes/Join/JoinPresenters.h"
#include "Modes/Shared/ModeController.h"
#include "Models/VideoJoinerTypes.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace kivo {

// A mode controller like the others: it hears the global drop and the retry command while its
// view lives (the view owns it). Its runs are the library's join queue, which outlives it and
// tells the app itself that a join runs, so the controller never counts as busy.
class JoinModeController : public ModeController {
    Q_OBJECT
public:
    // How long the receiving flash stays up after accepted files.
    static constexpr int receivingFlashMs = receivingFlashMilliseconds;

    JoinModeController(VideoLibraryViewModel& library, AppChromeState& chrome);

    VideoLibraryViewModel& library() const { return *library_; }

    // Screen state.
    bool isTargeted() const { return isTargeted_; }
    void setTargeted(bool targeted);
    const std::optional<QUuid>& trimItemID() const { return trimItemID_; }
    bool isTechnicalDetailsExpanded() const { return isTechnicalDetailsExpanded_; }
    void toggleTechnicalDetails();

    // Files: hands the paths to the library, raises the receiving flash (lowered 0.65 s later by
    // the first timer to fire) and makes the first path's folder the working folder. An empty
    // list does nothing.
    void acceptDroppedURLs(const QStringList& paths) override;
    void retryFailedItem() override { retryCurrent(); }
    bool isBusy() const override { return false; }

    // Preview selection: moves it by `offset` within the list (clamped at both ends; from the
    // first clip when nothing valid is selected). Selecting never opens the preview.
    void movePreviewSelection(int offset);
    // Previews the selected clip, when one is selected.
    void previewSelectedClip();
    // Selects and previews a clip; the clip becomes the last exported item and its folder the
    // working folder. Unknown ids: nothing.
    void previewItem(const QUuid& id);

    // Trim sheet.
    void openTrim(const QUuid& id);
    void dismissTrim();

    // Header actions.
    void setLayoutMode(VideoJoiner::LayoutMode mode);
    // Sorts by the names and commits that order as the manual order.
    void sortClips();
    void clearClips();

    // Rows.
    void removeClip(const QUuid& id);
    void rotateLeft(const QUuid& id);
    void rotateRight(const QUuid& id);
    void selectClip(const QUuid& id);

    // Reorder: a row's drag began; the drag entered another row (true when the list moved);
    // the drag was dropped on a row (commits the manual order: every clip gets a new id).
    void beginDrag(const QUuid& id);
    bool dragEntered(const QUuid& target);
    void dropPerformed();

    // Queue panel.
    JoinQueuePanelModel panelModel() const;
    void join();
    void cancelJob(const QUuid& id);
    void moveJob(const QUuid& id, int offset);
    void removeJob(const QUuid& id);
    void clearFinishedJobs();
    // Failed or cancelled jobs only; see VideoLibraryViewModel::retryJob.
    void retryJob(const QUuid& id);
    // Asks for the job's written file to be shown in the file manager.
    void revealJob(const QUuid& id);
    // The retry command ("Retry Failed Item"): the last failed join, when one failed and none runs.
    void retryCurrent();

    // changed(): the screen state changed (targeted, receiving, trim, details).

signals:
    // The clip at `path` should be shown in the preview panel.
    void previewRequested(const QString& path);
    // The file at `path` should be shown in the file manager.
    void revealRequested(const QString& path);

private:
    QPointer<VideoLibraryViewModel> library_;
    QPointer<AppChromeState> chrome_;
    bool isTargeted_ = false;
    std::optional<QUuid> trimItemID_;
    bool isTechnicalDetailsExpanded_ = false;
};

}  // namespace kivo
