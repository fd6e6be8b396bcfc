#pragma once

// The root view of the window: over the mode-tinted background, the header card, the mode dock,
// the stage with the selected mode's view and the inspector column (inline on wide windows,
// floating over a dimmed window on narrow ones). It turns drops and the Open command into the
// global file-drop event, records every export and runs the completion behaviour, and presents
// the settings sheet.

#include "Models/AppChromeState.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/InspectorPhase.h"
#include "Views/DesignSystem/VedeBackground.h"
#include "Views/Shell/DesktopServices.h"
#include "Views/Shell/ShellLayout.h"

#include <QPointer>

#include <array>
#include <functional>
#include <optional>

class QLabel;
class QMimeData;

namespace kivo {

class IconGlassButton;
class InspectorColumn;
class ModeDockView;
class VedeSurface;
class VideoLibraryViewModel;
class SettingsPanelView;
struct ModuleInspectorStates;

class MainShellView : public VedeBackground {
    Q_OBJECT
public:
    static inline const QString selectedModeKey = QStringLiteral("kivoVideo.selectedMode");

    MainShellView(VideoLibraryViewModel& joinModel, AppChromeState& chromeState, ModuleInspectorStates& moduleStates,
                  UserDefaults& defaults, DesktopServices& services, QWidget* parent = nullptr);
    ~MainShellView() override;

    // The stored text of the selected mode ("join" when nothing is stored).
    QString selectedModeRaw() const;
    void setSelectedModeRaw(const QString& raw);
    AppMode currentMode() const { return selectedMode(selectedModeRaw()); }

    // The inspector's tab; setting it is the user's pick on the rail.
    InspectorPhase inspectorTab() const;
    void setInspectorTab(InspectorPhase phase);

    ShellLayout currentLayout() const;
    // The view on the stage and its slot (thumb and faceFind share one).
    QWidget* stageView() const { return stageView_; }
    int stageSlotIndex() const { return stageSlot_; }
    // The inspector's frame, and the column inside it.
    QWidget* inspectorColumn() const;
    InspectorColumn* inspectorContent() const { return inspectorContent_; }
    bool isOverlayShown() const;
    SettingsPanelView* settingsPanel() const { return settings_; }
    ModeDockView* dock() const { return dock_; }
    QWidget* header() const;
    // The header's status line: "Running" while a batch of any mode or the join runs, else "Ready".
    QString headerStatusText() const;

    // The reveal of the working folder: the folder of the last export, else the last working
    // folder, else the home folder.
    void openWorkingFolder();
    // The Open panel.
    void openVideos();
    // A drop anywhere on the window: accepted when it carries local files or folders, whose
    // videos are then posted as the global file drop.
    bool handleGlobalDrop(const QMimeData* mimeData);

    // Builds the view for a stage slot; the default is ModeStage::makeView.
    using StageFactory = std::function<QWidget*(AppMode mode, QWidget* parent)>;
    void setStageFactory(StageFactory factory);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildHeader();
    void buildStage();
    void buildInspector();
    void observeNotifications();
    void chromeChanged();
    void modeChanged();
    void relayout();
    void applyVisualFixtures();
    void handleDidExport(const Notification& notification);
    void updateSettingsSheet();
    void updateHeaderStatus();

    VideoLibraryViewModel& joinModel_;
    AppChromeState& chrome_;
    ModuleInspectorStates& moduleStates_;
    UserDefaults& defaults_;
    DesktopServices& services_;

    VedeSurface* header_ = nullptr;
    QLabel* headerTitle_ = nullptr;
    QLabel* headerStatus_ = nullptr;
    IconGlassButton* eyeButton_ = nullptr;
    ModeDockView* dock_ = nullptr;
    QWidget* stageArea_ = nullptr;
    QWidget* stageView_ = nullptr;
    int stageSlot_ = -1;
    StageFactory stageFactory_;
    VedeSurface* inspector_ = nullptr;
    InspectorColumn* inspectorContent_ = nullptr;
    QWidget* dimming_ = nullptr;
    SettingsPanelView* settings_ = nullptr;
    AnimatedValue* inspectorReveal_ = nullptr;
    bool shownOnce_ = false;
    std::array<ObserverToken, 2> observers_;
};

}  // namespace kivo
