#pragma once

// The Join screen's logic without its widgets: files accepted into the library (with the short
// receiving flash and the working folder), the global drop and retry commands, the preview
// selection moved by the arrow keys, the trim sheet's clip, the live reorder of a dragged clip,
// and every action of the join queue panel. The library and its queue outlive it; the screen
// state here lives as long as the Join screen. GUI thread only.

#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Modes/Join/JoinPresenters.h"
#include "Models/VideoJoinerTypes.h"
#include "Platform/Foundation/NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace kivo {

class JoinModeController : public QObject {
    Q_OBJECT
public:
    // How long the receiving flash stays up after accepted files.
    static constexpr int receivingFlashMs = 650;

    JoinModeController(VideoLibraryViewModel& library, AppChromeState& chrome, QObject* parent = nullptr);

    VideoLibraryViewModel& library() const { return *library_; }

    // Screen state.
    bool isTargeted() const { return isTargeted_; }
    void setTargeted(bool targeted);
    bool isReceivingDrop() const { return isReceivingDrop_; }
    const std::optional<QUuid>& trimItemID() const { return trimItemID_; }
    bool isTechnicalDetailsExpanded() const { return isTechnicalDetailsExpanded_; }
    void toggleTechnicalDetails();

    // Files: hands the paths to the library, raises the receiving flash (lowered 0.65 s later by
    // the first timer to fire) and makes the first path's folder the working folder. An empty
    // list does nothing.
    void acceptDroppedURLs(const QStringList& paths);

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

signals:
    // Screen state changed (targeted, receiving, trim, details).
    void changed();
    // The clip at `path` should be shown in the preview panel.
    void previewRequested(const QString& path);
    // The file at `path` should be shown in the file manager.
    void revealRequested(const QString& path);

private:
    void setReceivingDrop(bool receiving);

    QPointer<VideoLibraryViewModel> library_;
    QPointer<AppChromeState> chrome_;
    bool isTargeted_ = false;
    bool isReceivingDrop_ = false;
    std::optional<QUuid> trimItemID_;
    bool isTechnicalDetailsExpanded_ = false;
    ObserverToken dropObserver_;
    ObserverToken retryObserver_;
};

}  // namespace kivo
