// Writes PNGs of the whole window with the Encode and Cut views idle, running and finished, and
// the Thumb view (Thumb, Face and Adult choice) and the Face Find view idle and running, at the
// wide (1600 x 1000) and narrow (980 x 680) sizes. The engines are fakes the gallery decides,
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
#include "Views/Modes/FaceFind/FaceFindModeView.h"
#include "Views/Modes/Thumb/ThumbModeView.h"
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
    test::FakeModeEngine<ContactSheetController::Sheet> sheetEngine;
    VideoLibraryViewModel joinModel;
    AppChromeState chrome;
    ModuleInspectorStates moduleStates;
    NoDesktop services;
    MainWindow window(joinModel, chrome, moduleStates, UserDefaults::standard(), services);
    window.shell()->setStageFactory([&](AppMode mode, QWidget* parent) -> QWidget* {
        if (mode == AppMode::encode) return new EncodeModeView(chrome, encodeEngine.engine(), parent);
        if (mode == AppMode::cut) return new CutModeView(chrome, cutEngine.engine(), parent);
        if (mode == AppMode::thumb) return new ThumbModeView(chrome, UserDefaults::standard(), sheetEngine.engine(), parent);
        // No mode shows the Face Find view: the gallery puts it on the stage to picture it.
        if (mode == AppMode::faceFind) return new FaceFindModeView(chrome, UserDefaults::standard(), sheetEngine.engine(), parent);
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

        // The contact-sheet screens: idle, then running (the second of three files, one waiting).
        struct Sheet {
            const char* name;
            const char* mode;
            const char* choice;
        };
        for (const Sheet sheet : {Sheet{"thumb", "thumb", "thumb"}, Sheet{"thumb-face", "thumb", "face"},
                                  Sheet{"thumb-adult", "thumb", "adult"}, Sheet{"facefind", "faceFind", "thumb"}}) {
            UserDefaults::standard().setValue(QStringLiteral("kivoVideo.thumb.modeChoice"), QString::fromLatin1(sheet.choice));
            window.shell()->setSelectedModeRaw(QStringLiteral("join"));
            pump(50);
            window.shell()->setSelectedModeRaw(QString::fromLatin1(sheet.mode));
            pump(300);
            const auto shot = [&](const char* state) {
                pump(400);
                const QString path = folder + QStringLiteral("/%1-%2-%3.png").arg(QLatin1String(sheet.name), QLatin1String(state),
                                                                                   QLatin1String(size.name));
                if (window.grab().save(path)) ++written;
            };
            shot("idle");
            auto* view = qobject_cast<ContactSheetModeView*>(window.shell()->stageView());
            if (!view) continue;
            const int calls = static_cast<int>(sheetEngine.calls().size());
            view->controller()->acceptDroppedURLs(kFiles.mid(0, 2));
            view->controller()->acceptDroppedURLs(kFiles.mid(2));
            sheetEngine.waitForCalls(calls + 1);
            sheetEngine.succeed(kFiles[0]);
            pump(700);
            shot("running");
            sheetEngine.fail(kFiles[1]);
            sheetEngine.succeed(kFiles[2]);
            QElapsedTimer wait;
            wait.start();
            while (view->controller()->isBusy() && wait.elapsed() < 5000) pump(20);
        }
    }
    std::printf("%d pictures in %s\n", written, qPrintable(folder));
    return written == 28 ? 0 : 1;
}
