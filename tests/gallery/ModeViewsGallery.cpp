// Writes PNGs of the whole window with the Encode and Cut views idle, running and finished, at
// the wide (1600 x 1000) and narrow (980 x 680) sizes. The engines are fakes the gallery decides,
// so the pictures show every state without media. Usage: kivo-modes-gallery [output folder]
// (default: ./modes-gallery).

#include "Library/ModuleInspectorStates.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Modes/Cut/CutModeView.h"
#include "Views/Modes/Encode/EncodeModeView.h"
#include "Views/Shell/DesktopServices.h"
#include "Views/Shell/MainShellView.h"
#include "Views/Shell/MainWindow.h"
#include "Views/Shell/ModeStage.h"
#include "support/FakeModeEngine.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStyleFactory>
#include <QTemporaryDir>

#include <cstdio>

static void initResources() { Q_INIT_RESOURCE(resources); }

using namespace kivo;

namespace {

class NoDesktop : public DesktopServices {
public:
    void playCompletionSound() override {}
    void revealInFileManager(const QString&) override {}
    void openFolder(const QString&) override {}
    void chooseVideoFiles(QWidget*, std::function<void(const QStringList&)> done) override { done({}); }
    void chooseImageFile(QWidget*, std::function<void(std::optional<QString>)> done) override { done(std::nullopt); }
    QuitChoice askQuitWhileJoining(QWidget*) override { return QuitChoice::keepWorking; }
};

void pump(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

const QStringList kFiles{QStringLiteral("/Volumes/Shoot/Day 1/A001_beach_sunset.mp4"),
                         QStringLiteral("/Volumes/Shoot/Day 1/A002_portrait_interview.mov"),
                         QStringLiteral("/Volumes/Shoot/Day 1/A003_drone_pass_long_name_for_layout.mkv")};

}  // namespace

int main(int argc, char* argv[]) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    initResources();
    setMotionReducedForProcess(true);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("modes-gallery");
    QDir().mkpath(folder);

    test::FakeModeEngine<VideoEncoder::EncodeSettings> encodeEngine;
    test::FakeModeEngine<VideoCutter::Settings> cutEngine;
    VideoLibraryViewModel joinModel;
    AppChromeState chrome;
    ModuleInspectorStates moduleStates;
    NoDesktop services;
    MainWindow window(joinModel, chrome, moduleStates, UserDefaults::standard(), services);
    window.shell()->setStageFactory([&](AppMode mode, QWidget* parent) -> QWidget* {
        if (mode == AppMode::encode) return new EncodeModeView(chrome, encodeEngine.engine(), parent);
        if (mode == AppMode::cut) return new CutModeView(chrome, cutEngine.engine(), parent);
        return ModeStage::makeView(mode, ModeViewContext{joinModel, chrome, moduleStates, UserDefaults::standard(), services},
                                   parent);
    });
    window.show();

    struct Size {
        const char* name;
        int width;
        int height;
    };
    int written = 0;
    for (const Size size : {Size{"wide", 1600, 1000}, Size{"narrow", 980, 680}}) {
        window.resize(size.width, size.height);
        for (const char* raw : {"encode", "cut"}) {
            const QString mode = QString::fromLatin1(raw);
            window.shell()->setSelectedModeRaw(QStringLiteral("join"));
            pump(50);
            window.shell()->setSelectedModeRaw(mode);
            pump(300);
            const auto shot = [&](const char* state) {
                pump(400);
                const QString path = folder + QStringLiteral("/%1-%2-%3.png").arg(mode, QLatin1String(state),
                                                                                   QLatin1String(size.name));
                if (window.grab().save(path)) ++written;
            };
            shot("idle");
            // Running: three files, the first at half.
            auto* view = qobject_cast<BatchModeView*>(window.shell()->stageView());
            if (auto* encode = qobject_cast<EncodeModeView*>(view)) {
                encode->settingsCard()->setExpanded(true);
                encode->controller()->acceptDroppedURLs(kFiles);
            } else if (auto* cut = qobject_cast<CutModeView*>(view)) {
                cut->settingsCard()->setExpanded(true);
                cut->controller()->acceptDroppedURLs(kFiles);
            }
            pump(700);  // past the receiving flash
            shot("running");
            // Finished: the first two written, the last failed.
            for (int i = 0; i < 2; ++i) {
                encodeEngine.succeed(kFiles[i]);
                cutEngine.succeed(kFiles[i]);
            }
            encodeEngine.fail(kFiles[2]);
            cutEngine.fail(kFiles[2]);
            shot("finished");
        }
    }
    std::printf("%d pictures in %s\n", written, qPrintable(folder));
    return written == 12 ? 0 : 1;
}
