// What the Thumb view adds to a batch of contact sheets: ten one-minute 1080p clips, each sheet
// written by the thumb exporter called directly, and the same ten dropped on the Thumb view (its
// controller, the settings scopes, the run helper, every progress value carried to the GUI thread
// and painted) in an offscreen window. Both runs use the same settings (Thumb sheet, adult mode
// off, the default 2 x 2 grid). Goal: the view run within 1.1 x the direct calls.
//
//   cmake -S . -B build-bench -G Ninja -DKIVO_BUILD_BENCH=ON && cmake --build build-bench --target ThumbViewBench
//   QT_QPA_PLATFORM=offscreen build-bench/bench/ThumbViewBench [direct|view|both] [clip count]
//
// "direct" and "view" each run the batch once (to be timed as whole processes, in turn);
// "both" (the default) runs direct, view, direct, view and prints each time and the ratio.

#include "BenchSupport.h"

#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Engines/ContactSheets/VideoThumbExporter.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/Modes/Thumb/ThumbModeView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

using namespace kivo;
namespace Base = kivo::VideoContactSheetExporterBase;

namespace {

void removeSheets(const QStringList& clips) {
    for (const QString& clip : clips) {
        FileOps::removeFile(QFileInfo(clip).absolutePath() + QLatin1Char('/') + QFileInfo(clip).completeBaseName() +
                            QStringLiteral(" copy.jpg"));
    }
}

double direct(const QStringList& clips) {
    // The settings the view's Thumb choice puts in force, stored for the direct calls.
    UserDefaults::standard().setValue(QString::fromLatin1(Base::selectionProfileKey), QStringLiteral("thumb"));
    UserDefaults::standard().setValue(QString::fromLatin1(Base::adultModeEnabledKey), false);
    QElapsedTimer timer;
    timer.start();
    for (const QString& clip : clips) VideoThumbExporter::exportSheet(clip);
    const double seconds = static_cast<double>(timer.elapsed()) / 1000;
    UserDefaults::standard().remove(QString::fromLatin1(Base::selectionProfileKey));
    UserDefaults::standard().remove(QString::fromLatin1(Base::adultModeEnabledKey));
    removeSheets(clips);
    return seconds;
}

double throughView(const QStringList& clips) {
    AppChromeState chrome;
    ThumbModeView view(chrome, UserDefaults::standard());
    view.resize(1100, 900);
    view.show();
    QApplication::processEvents();
    ContactSheetController* controller = view.controller();
    QElapsedTimer timer;
    timer.start();
    controller->acceptDroppedURLs(clips);
    while (controller->isBusy()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = static_cast<double>(timer.elapsed()) / 1000;
    if (controller->errorCount() > 0) {
        std::fprintf(stderr, "the view run failed: %s\n", qPrintable(controller->errorMessage().value_or(QString())));
        std::exit(1);
    }
    removeSheets(clips);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QApplication app(argc, argv);
    setMotionReducedForProcess(true);
    const QString which = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("both");
    const int count = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 10;
    const QStringList clips = bench::generatedClips(QStringLiteral("kivo-bench-thumbview"), count, 60);

    if (which == QStringLiteral("direct")) {
        std::printf("direct %.2f s\n", direct(clips));
    } else if (which == QStringLiteral("view")) {
        std::printf("view %.2f s\n", throughView(clips));
    } else {
        double directTotal = 0;
        double viewTotal = 0;
        for (int round = 0; round < 2; ++round) {
            const double d = direct(clips);
            const double v = throughView(clips);
            std::printf("round %d: direct %.2f s, view %.2f s, ratio %.3f\n", round + 1, d, v, v / d);
            directTotal += d;
            viewTotal += v;
        }
        std::printf("%d clips: direct %.2f s, view %.2f s, view / direct %.3f\n", count, directTotal / 2, viewTotal / 2,
                    viewTotal / directTotal);
    }
    return 0;
}
