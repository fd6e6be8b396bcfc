#pragma once

// The Join screen: the drop card while the library is empty, else the clip list card, above the
// join queue panel, in the mode's workspace frame. Files dropped on it reach the library the
// way files dropped anywhere on the window do; the arrow keys move the preview selection and
// the space bar previews the selected clip. Its controller holds the logic; the library and
// its queue live on when the screen goes.

#include "Modes/Join/JoinModeController.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace kivo {

class DropStageCard;
class JoinClipsStage;
class JoinQueuePanel;
class ModuleWorkspaceScaffold;

class JoinModeView : public QWidget {
    Q_OBJECT
public:
    JoinModeView(VideoLibraryViewModel& library, AppChromeState& chrome, QWidget* parent = nullptr);
    ~JoinModeView() override;

    JoinModeController& controller() const { return *controller_; }
    DropStageCard* emptyStage() const { return emptyStage_; }
    JoinClipsStage* clipsStage() const { return clipsStage_; }
    JoinQueuePanel* footer() const { return footer_; }
    ModuleWorkspaceScaffold* scaffold() const { return scaffold_; }

    // Hosting points. The preview panel shows a clip's file; the trim sheet edits the trims of
    // the clip whose id it is given and calls `done` when it closes (any way it closes).
    using PreviewHost = std::function<void(const QString& path)>;
    using TrimSheetHost = std::function<void(JoinModeView& view, const QUuid& clip, std::function<void()> done)>;
    void setPreviewHost(PreviewHost host) { previewHost_ = std::move(host); }
    void setTrimSheetHost(TrimSheetHost host) { trimSheetHost_ = std::move(host); }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void syncStage();
    void syncDropCard();

    std::unique_ptr<JoinModeController> controller_;
    DropStageCard* emptyStage_;
    JoinClipsStage* clipsStage_;
    JoinQueuePanel* footer_;
    ModuleWorkspaceScaffold* scaffold_;
    PreviewHost previewHost_;
    TrimSheetHost trimSheetHost_;
    bool trimSheetOpen_ = false;
};

}  // namespace kivo
