// Writes PNGs of the whole window with the batch mode views (Encode, Cut, Full and Hidden
// Watermark, Intro/Outro) idle, running and finished, and the Thumb view (Thumb, Face and Adult
// choice) and the Face Find view idle and running, at the wide (1600 x 1000) and narrow
// (980 x 680) sizes. The engines are fakes the gallery decides, so the pictures show every state
// without media. Usage: kivo-modes-gallery [output folder] (default: ./modes-gallery).

#include "Views/Modes/Cut/CutModeView.h"
#include "Views/Modes/Encode/EncodeModeView.h"
#include "Views/Modes/FaceFind/FaceFindModeView.h"
#include "Views/Modes/IntroOutro/IntroOutroModeView.h"
#include "Views/Modes/Thumb/ThumbModeView.h"
#include "Views/Modes/Watermark/WatermarkModeView.h"
#include "Views/Shell/ModeStage.h"
#include "gallery/GalleryWindow.h"
#include "support/FakeModeEngine.h"

#include <cstdio>

using namespace kivo;
using namespace kivo::gallery;

namespace {

// The watermark render as the engine reports it: the route with its estimate and the stage, then
// the fake's progress and outcome.
WatermarkController::Render watermarkRender(test::FakeModeEngine<WatermarkSettings>& fake) {
    // Captures the engine function by value, not the fake. The call to it comes last because it
    // holds until the gallery decides the file's outcome, so the route, stage and log lines are
    // already reported while the file runs.
    return [engine = fake.engine()](const QString& input, const WatermarkSettings& settings, const RunEvents& events,
                                    const WatermarkRenderEngine::RenderOptions& options) {
        const bool hidden = settings.mode == WatermarkMode::hidden;
        // In a batch the route line starts with the file's place, such as 2/3 for the second of
        // three; with no queue progress the prefix is empty.
        const QString prefix = options.queueProgress ? QStringLiteral("%1/%2 ").arg(options.queueProgress->current).arg(
                                                           options.queueProgress->total)
                                                     : QString();
        events.route(hidden ? QStringLiteral("Fast Segment Copy") : QStringLiteral("Single Pass Full Encode"));
        events.stage(QStringLiteral("Rendering"));
        events.log(prefix + (hidden ? QStringLiteral("route=fastSegmentCopy, estimate=6.8s, estimatedHardwareFPS=240")
                                    : QStringLiteral("route=singlePassFullEncode, estimate=41.5s, estimatedHardwareFPS=96")));
        events.log(QStringLiteral("probe: 1920x1080 29.97 fps, 64.0 s, aac stereo"));
        return engine(input, settings, events);
    };
}

// Gives the same facts for every path, so the sample files needn't exist. They agree with the
// probe line logged by the fake render: 1920x1080, 29.97 fps, 64 s, with audio.
WatermarkSourceInfo watermarkSource(const QString&) {
    WatermarkSourceInfo info;
    info.duration = 64;
    info.size = QSizeF(1920, 1080);
    info.fps = 29.97;
    info.hasAudioTrack = true;
    return info;
}

// The intro/outro engine as it reports a segment copy, with a result that saved a little.
IntroOutroController::Engine introOutroEngine(test::FakeModeEngine<IntroOutroOverlaySettings>& fake) {
    // The log describes a 64 s file with 5 s encoded at each end and 54 s copied. The result is
    // built only once the engine has returned an output path; 48.2 MB down to 47.1 MB is about 2.3
    // percent saved.
    return [engine = fake.engine()](const QString& input, const IntroOutroOverlaySettings& settings,
                                    const RunEvents& events) {
        events.log(QStringLiteral("probe: 1920x1080 h264 29.97 fps, 64.0 s"));
        events.log(QStringLiteral("segment fast-path: re-encode 0-5.0 s and 59.0-64.0 s, copy the middle"));
        events.stage(QStringLiteral("Encoding intro"));
        const QString output = engine(input, settings, events);
        return IntroOutroOverlayResult(input, output, 48'200'000, 47'100'000, 3.4, QStringLiteral("segment-copy"),
                                       QStringLiteral("h264"), QStringLiteral("h264"), 6'000'000, 5'870'000);
    };
}

}  // namespace

// Runs everything through one window: for each size it goes over the five batch modes and then the
// four contact-sheet screens, selecting a mode, dropping files and deciding their outcomes between
// pictures. The exit code is 0 only when the picture count matches.
int main(int argc, char* argv[]) {
    const GalleryApplication app(argc, argv, "modes-gallery");
    // The fakes are declared before the window, so they outlive the views that call their engines.
    test::FakeModeEngine<VideoEncoder::EncodeSettings> encodeEngine;
    test::FakeModeEngine<VideoCutter::Settings> cutEngine;
    test::FakeModeEngine<WatermarkSettings> watermarkEngine;
    test::FakeModeEngine<IntroOutroOverlaySettings> introOutroEngine;
    test::FakeModeEngine<ContactSheetController::Sheet> sheetEngine;
    GalleryWindow w;
    w.moduleStates.introOutro.setLogo(QStringLiteral("/Volumes/Shoot/Brand/logo-white.png"));
    // Builds the views pictured here on the fakes and leaves other modes, such as join, to the
    // usual table. The captures are references to locals of main, so the factory must not be used
    // after main returns.
    w.shell()->setStageFactory([&](AppMode mode, QWidget* parent) -> QWidget* {
        switch (mode) {
        case AppMode::encode:
            return new EncodeModeView(w.chrome, encodeEngine.engine(), parent);
        case AppMode::cut:
            return new CutModeView(w.chrome, cutEngine.engine(), parent);
        case AppMode::watermarkFull:
        case AppMode::watermarkHidden:
            return new WatermarkModeView(mode, w.chrome, w.moduleStates.watermark, UserDefaults::standard(),
                                         &watermarkSource, watermarkRender(watermarkEngine), parent);
        case AppMode::introOutro:
            // The leading :: is needed because the local fake introOutroEngine hides the function
            // of the same name.
            return new IntroOutroModeView(new IntroOutroController(w.chrome, w.moduleStates.introOutro,
                                                                   UserDefaults::standard(),
                                                                   ::introOutroEngine(introOutroEngine)),
                                          parent);
        case AppMode::thumb:
            return new ThumbModeView(w.chrome, UserDefaults::standard(), sheetEngine.engine(), parent);
        case AppMode::faceFind:
            // No mode shows the Face Find view: the gallery puts it on the stage to picture it.
            return new FaceFindModeView(w.chrome, UserDefaults::standard(), sheetEngine.engine(), parent);
        default:
            return ModeStage::makeView(
                mode, ModeViewContext{w.joinModel, w.chrome, w.moduleStates, UserDefaults::standard(), w.services}, parent);
        }
    });
    const QStringList& files = sampleFiles();
    // Ends the mode's batch: the first two files written, the last failed.
    const auto finish = [&](const QString& mode) {
        const auto decide = [&](auto& engine) {
            engine.succeed(files[0]);
            engine.succeed(files[1]);
            engine.fail(files[2]);
        };
        if (mode == QLatin1String("encode")) decide(encodeEngine);
        if (mode == QLatin1String("cut")) decide(cutEngine);
        // Full and Hidden share one fake, so the prefix test covers both.
        if (mode.startsWith(QLatin1String("watermark"))) decide(watermarkEngine);
        if (mode == QLatin1String("introOutro")) decide(introOutroEngine);
    };

    struct Size {
        const char* name;
        int width;
        int height;
    };
    const char* const modes[] = {"encode", "cut", "watermarkFull", "watermarkHidden", "introOutro"};
    for (const Size size : {Size{"wide", 1600, 1000}, Size{"narrow", 980, 680}}) {
        w.window.resize(size.width, size.height);
        for (const char* raw : modes) {
            const QString mode = QString::fromLatin1(raw);
            // Going through join first makes the next selection a change of mode, whatever was on
            // the stage before.
            w.shell()->setSelectedModeRaw(QStringLiteral("join"));
            pump(50);
            w.shell()->setSelectedModeRaw(mode);
            pump(300);
            const auto shot = [&](const char* state) {
                pump(400);
                if (auto* introOutro = qobject_cast<IntroOutroModeView*>(w.shell()->stageView())) introOutro->refreshNow();
                w.save(app.folder(), QStringLiteral("%1-%2-%3").arg(mode, QLatin1String(state), QLatin1String(size.name)));
            };
            shot("idle");
            // Running: three files, the first at half.
            auto* view = qobject_cast<BatchModeView*>(w.shell()->stageView());
            // Each controller has its own type, so the view is cast to find the right one. Encode
            // and Cut also have their settings cards opened, before the dropped files start the
            // batch.
            if (auto* encode = qobject_cast<EncodeModeView*>(view)) {
                encode->settingsCard()->setExpanded(true);
                encode->controller()->acceptDroppedURLs(files);
            } else if (auto* cut = qobject_cast<CutModeView*>(view)) {
                cut->settingsCard()->setExpanded(true);
                cut->controller()->acceptDroppedURLs(files);
            } else if (auto* watermark = qobject_cast<WatermarkModeView*>(view)) {
                watermark->controller()->acceptDroppedURLs(files);
            } else if (auto* introOutro = qobject_cast<IntroOutroModeView*>(view)) {
                introOutro->controller()->acceptDroppedURLs(files);
            }
            pump(700);  // past the receiving flash
            shot("running");
            // All three outcomes are given together; the pump inside shot then gives the batch
            // time to reach its end before the picture.
            finish(mode);
            shot("finished");
        }

        // The contact-sheet screens: idle, then running (the second of two files, one waiting).
        struct Sheet {
            const char* name;
            const char* mode;
            const char* choice;
        };
        for (const Sheet sheet : {Sheet{"thumb", "thumb", "thumb"}, Sheet{"thumb-face", "thumb", "face"},
                                  Sheet{"thumb-adult", "thumb", "adult"}, Sheet{"facefind", "faceFind", "thumb"}}) {
            // Stored before the mode is selected, so the choice is in place when the view is
            // built. The three thumb entries differ only in it, and the detour through join makes
            // each of them a change of mode.
            UserDefaults::standard().setValue(QStringLiteral("kivoVideo.thumb.modeChoice"), QString::fromLatin1(sheet.choice));
            w.shell()->setSelectedModeRaw(QStringLiteral("join"));
            pump(50);
            w.shell()->setSelectedModeRaw(QString::fromLatin1(sheet.mode));
            pump(300);
            const auto shot = [&](const char* state) {
                pump(400);
                w.save(app.folder(), QStringLiteral("%1-%2-%3").arg(QLatin1String(sheet.name), QLatin1String(state),
                                                                   QLatin1String(size.name)));
            };
            shot("idle");
            auto* view = qobject_cast<ContactSheetModeView*>(w.shell()->stageView());
            // A stage without the expected view gets no running picture, which the count at the
            // end then catches.
            if (!view) continue;
            // One fake serves all the screens at both sizes, so the wait below is for one call
            // more than it has seen so far.
            const int calls = static_cast<int>(sheetEngine.calls().size());
            view->controller()->acceptDroppedURLs(files.mid(0, 2));
            view->controller()->acceptDroppedURLs(files.mid(2));
            // The first file is let go only after its call has come in; the second is then the one
            // running in the picture.
            sheetEngine.waitForCalls(calls + 1);
            sheetEngine.succeed(files[0]);
            pump(700);  // past the receiving flash
            shot("running");
            sheetEngine.fail(files[1]);
            sheetEngine.succeed(files[2]);
            // Drains the batches for at most 250 rounds of 20 ms, about 5 s, so that work isn't
            // left over when the next screen replaces the view and counts calls.
            for (int i = 0; i < 250 && view->controller()->isBusy(); ++i) pump(20);
        }
    }
    std::printf("%d pictures in %s\n", w.written, qPrintable(app.folder()));
    // Per size, 5 batch modes with 3 states give 15 pictures and 4 screens with 2 states give 8;
    // 23 for each of 2 sizes is 46. Adding a mode, state or size means changing this number.
    return w.written == 46 ? 0 : 1;
}
