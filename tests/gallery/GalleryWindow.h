#pragma once

// What the window galleries share: the application set up as the app sets itself up (private
// settings, Fusion and the dark palette, the bundled resources, motion held still), the whole
// window over the shared states with desktop services that do nothing, the event pump, sample
// file names, and a grab of the window into the output folder.

#include "Library/ModuleInspectorStates.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Shell/DesktopServices.h"
#include "Views/Shell/MainShellView.h"
#include "Views/Shell/MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStyleFactory>
#include <QTemporaryDir>

inline void initGalleryResources() { Q_INIT_RESOURCE(resources); }

namespace kivo::gallery {

class NoDesktop : public DesktopServices {
public:
    void playCompletionSound() override {}
    void revealInFileManager(const QString&) override {}
    void openFolder(const QString&) override {}
    void chooseVideoFiles(QWidget*, std::function<void(const QStringList&)> done) override { done({}); }
    void chooseImageFile(QWidget*, std::function<void(std::optional<QString>)> done) override { done(std::nullopt); }
    QuitChoice askQuitWhileJoining(QWidget*, QuitQuestion&) override { return QuitChoice::keepWorking; }
};

inline void pump(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Three long names in a deep folder, as a shoot's card gives them.
inline const QStringList& sampleFiles() {
    static const QStringList files{QStringLiteral("/Volumes/Shoot/Day 1/A001_beach_sunset.mp4"),
                                   QStringLiteral("/Volumes/Shoot/Day 1/A002_portrait_interview.mov"),
                                   QStringLiteral("/Volumes/Shoot/Day 1/A003_drone_pass_long_name_for_layout.mkv")};
    return files;
}

// The gallery's application: settings in a private folder that goes with it.
class GalleryApplication {
public:
    GalleryApplication(int& argc, char** argv, const char* defaultFolder)
        : privateConfig_((qputenv("XDG_CONFIG_HOME", config_.path().toUtf8()), true)), app_(argc, argv) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(VedeTheme::applicationPalette());
        initGalleryResources();
        setMotionReducedForProcess(true);
        folder_ = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString::fromLatin1(defaultFolder);
        QDir().mkpath(folder_);
    }
    // Where the pictures go (the first argument, else the default folder).
    const QString& folder() const { return folder_; }

private:
    QTemporaryDir config_;
    bool privateConfig_;
    QApplication app_;
    QString folder_;
};

// The whole window over the shared states, shown.
struct GalleryWindow {
    VideoLibraryViewModel joinModel;
    AppChromeState chrome;
    ModuleInspectorStates moduleStates;
    NoDesktop services;
    MainWindow window{joinModel, chrome, moduleStates, UserDefaults::standard(), services};
    int written = 0;

    GalleryWindow() { window.show(); }
    MainShellView* shell() const { return window.shell(); }
    // Grabs the window into `folder`/`name`.png; counts what was written.
    void save(const QString& folder, const QString& name) {
        if (window.grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"))) ++written;
    }
};

}  // namespace kivo::gallery
