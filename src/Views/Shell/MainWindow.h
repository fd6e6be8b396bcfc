#pragma once

// The one window: the main shell, the menus (File, Workflow) and the quit check that every way
// of quitting goes through.

#include "Views/Shell/QuitConfirmation.h"

#include <QMainWindow>

namespace kivo {

class AppChromeState;
class DesktopServices;
class MainShellView;
struct ModuleInspectorStates;
class UserDefaults;
class VideoLibraryViewModel;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(VideoLibraryViewModel& joinModel, AppChromeState& chromeState, ModuleInspectorStates& moduleStates,
               UserDefaults& defaults, DesktopServices& services, QWidget* parent = nullptr);

    MainShellView* shell() const { return shell_; }
    QuitConfirmation& quitConfirmation() { return quit_; }
    // The action with this menu text, for tests and the smoke runner.
    QAction* action(const QString& text) const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildMenus();

    VideoLibraryViewModel& joinModel_;
    AppChromeState& chrome_;
    MainShellView* shell_;
    QuitConfirmation quit_;
};

}  // namespace kivo
