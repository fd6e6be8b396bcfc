/*
 * Builds the top-level window around one shell widget and turns menu choices into calls elsewhere.
 * Opening and retrying are posted as notifications, settings and the inspector go through the
 * chrome state, and the mode entries write the chosen mode's raw value to the shell. Quit closes
 * the window, so the menu and the window frame meet in closeEvent, which asks the quit check for
 * its reply. That check knows the join queue only after showEvent has handed it over.
 */
#include "Views/Shell/MainWindow.h"

#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Models/KivoVideoNotifications.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Views/Shell/MainShellView.h"
#include "Views/Shell/ShellLayout.h"

#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>

namespace kivo {

MainWindow::MainWindow(VideoLibraryViewModel& joinModel, AppChromeState& chromeState,
                       ModuleInspectorStates& moduleStates, UserDefaults& defaults, DesktopServices& services,
                       QWidget* parent)
    : QMainWindow(parent),
      joinModel_(joinModel),
      chrome_(chromeState),
      shell_(new MainShellView(joinModel, chromeState, moduleStates, defaults, services, this)),
      quit_(services) {
    setWindowTitle(QStringLiteral("kivo video"));
    setCentralWidget(shell_);
    buildMenus();
    // The settings sheet is modal: its window's menus wait until it closes.
    connect(&chrome_, &AppChromeState::changed, this, [this] { menuBar()->setEnabled(!chrome_.isShowingSettings()); });
}

// Searches the whole child tree, submenus included, and returns the first exact match, or null if
// there is none. The text must be the full label: "Open Videos…" with its ellipsis character,
// "&File" with its ampersand.
QAction* MainWindow::action(const QString& text) const {
    const auto actions = findChildren<QAction*>();
    for (QAction* a : actions) {
        if (a->text() == text) return a;
    }
    return nullptr;
}

void MainWindow::buildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    QAction* open = file->addAction(QStringLiteral("Open Videos…"));
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(open, &QAction::triggered, this,
            [] { NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoOpenFiles()); });
    QAction* settings = file->addAction(QStringLiteral("Settings…"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setMenuRole(QAction::PreferencesRole);
    connect(settings, &QAction::triggered, this, [this] { chrome_.setShowingSettings(true); });
    file->addSeparator();
    QAction* quit = file->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    // Closing rather than quitting the application directly sends this request through closeEvent
    // and so through the quit check.
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QMenu* workflow = menuBar()->addMenu(QStringLiteral("&Workflow"));
    QAction* inspector = workflow->addAction(QStringLiteral("Show or Hide Inspector"));
    inspector->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));
    connect(inspector, &QAction::triggered, this, [this] { chrome_.toggleInspectorVisible(); });
    QAction* retry = workflow->addAction(QStringLiteral("Retry Failed Item"));
    retry->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    connect(retry, &QAction::triggered, this,
            [] { NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoRetryCurrent()); });
    workflow->addSeparator();
    // The dock's modes in the dock's order, Ctrl+1 to Ctrl+8.
    const auto& entries = ModeDock::entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        QAction* a = workflow->addAction(QString::fromLatin1(entries[i].menuTitle));
        // Digit key codes are consecutive, so index 0 gives Key_1 and index 7 gives Key_8. A tenth
        // entry would run past Key_9 into a key that is not a digit.
        a->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + int(i))));
        connect(a, &QAction::triggered, this,
                [this, mode = entries[i].mode] { shell_->setSelectedModeRaw(rawValue(mode)); });
    }
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Until this has run the quit check has no queue and lets a close through without asking.
    quit_.setJoinQueue(&joinModel_.queue());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // This call can block while the user is asked and the running join stops. A cancel reply also
    // comes when a second close arrives during an earlier one, and ignoring the event then keeps
    // the window open for the first.
    if (quit_.shouldTerminate(this) == QuitConfirmation::Reply::terminateNow) {
        event->accept();
    } else {
        event->ignore();
    }
}

}  // namespace kivo
