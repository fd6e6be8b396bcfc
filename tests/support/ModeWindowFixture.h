#pragma once

// The real window for the modes' end-to-end tests: the shell with private settings, the three
// module states, fake desktop services and every export notice recorded, at the wide size, on a
// chosen mode. Drops go through the shell's own handling of dropped local files, as a file
// manager's drop does. Header-only: it names the Views layer, which the support library does not
// link; only the Views tests include it.

#include "Library/ModuleInspectorStates.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Models/KivoVideoNotifications.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/Shell/MainShellView.h"
#include "Views/Shell/MainWindow.h"
#include "support/FakeDesktopServices.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QUrl>

#include <chrono>
#include <functional>

namespace kivo::test {

struct ModeWindowFixture {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    UserDefaults defaults{makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/settings.ini")};
    VideoLibraryViewModel joinModel{[](const JoinRequest& r, const RunEvents&) { return r.outputURL; }};
    AppChromeState chrome;
    ModuleInspectorStates moduleStates;
    FakeDesktopServices services;
    MainWindow window{joinModel, chrome, moduleStates, defaults, services};
    QStringList exports;
    ObserverToken exportObserver = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoDidExport(), [this](const Notification& n) { exports << n.object.toString(); });

    // `prepare` runs before the mode's view is made (settings its view reads when it appears).
    explicit ModeWindowFixture(const char* mode, const std::function<void(ModuleInspectorStates&)>& prepare = {}) {
        if (prepare) prepare(moduleStates);
        window.resize(1600, 1000);
        window.shell()->setSelectedModeRaw(QString::fromLatin1(mode));
        window.show();
    }

    // The view on the stage, as the mode's own view type (null when it is another).
    template <typename View>
    View* stageView() const {
        return qobject_cast<View*>(window.shell()->stageView());
    }

    // The shell's drop of local files; false when the shell refused it.
    bool drop(const QStringList& paths) {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
        data.setUrls(urls);
        return window.shell()->handleGlobalDrop(&data);
    }

    // Drops the files, then runs the event loop until `done` (the real engines at work).
    bool dropAndWait(const QStringList& paths, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::minutes(3)) {
        return drop(paths) && processEventsUntil(done, timeout);
    }
};

}  // namespace kivo::test
