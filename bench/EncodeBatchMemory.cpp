// What the app keeps after Encode batches: the real window (as the app makes it) on the Encode
// mode, three batches of six 15 s 720p clips dropped one after another through the shell's drop,
// each encoded by the real engine with the default preset. After each batch, once the app is idle
// again, the process's resident memory is read. Goals: at most 400 MB after each batch, and the
// third batch's figure no more than 30 MB above the first's (what a batch allocates is given back
// when it ends).
//
//   EncodeBatchMemory [batches] [clips] [seconds]      (default 3 6 15)
//
// Prints the figures, one line per batch, and exits 1 when a goal is missed.

#include "Library/ModuleInspectorStates.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Modes/Encode/EncodeController.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Media/LibavLog.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Modes/Encode/EncodeModeView.h"
#include "Views/Shell/MainShellView.h"
#include "Views/Shell/MainWindow.h"
#include "support/FakeDesktopServices.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QUrl>

#include "BenchSupport.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kivo;

namespace {

// A field of /proc/self/status in MB ("VmRSS", "RssAnon", "RssFile").
double statusMB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed().split(' ').front().toDouble() / 1024.0;
    }
    return 0;
}

// Runs the event loop for `ms` milliseconds (the app idle, its end-of-run texts and timers done).
void idle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

QStringList makeClips(const QString& folder, int count, int seconds) {
    QStringList clips;
    for (int i = 1; i <= count; ++i) {
        const QString path = QDir(folder).filePath(QStringLiteral("clip %1.mp4").arg(i));
        const auto result = ChildProcess::run(
            bench::ffmpeg(),
            {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
             QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("testsrc2=size=1280x720:rate=30:duration=%1").arg(seconds), QStringLiteral("-f"),
             QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=%2").arg(300 + 100 * i).arg(seconds),
             QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"),
             QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:a"), QStringLiteral("aac"),
             QStringLiteral("-ac"), QStringLiteral("2"), path});
        if (!result.status.success()) {
            std::fprintf(stderr, "cannot make %s: %s\n", qPrintable(path), result.standardError.constData());
            std::exit(1);
        }
        clips << path;
    }
    return clips;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    bench::useOwnSettings();
    // As the app starts.
    av_log_set_level(AV_LOG_WARNING);
    LibavLog::install();
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(VedeTheme::applicationPalette());
    const int batches = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 3;
    const int count = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 6;
    const int seconds = argc > 3 ? std::max(1, QString::fromLocal8Bit(argv[3]).toInt()) : 15;

    QTemporaryDir folder;
    std::printf("making %d clips of %d s, 1280x720 30 fps with sound...\n", count, seconds);
    std::fflush(stdout);
    const QStringList clips = makeClips(folder.path(), count, seconds);

    VideoLibraryViewModel joinModel;
    AppChromeState chrome;
    ModuleInspectorStates moduleStates;
    test::FakeDesktopServices services;
    MainWindow window(joinModel, chrome, moduleStates, UserDefaults::standard(), services);
    window.resize(1460, 900);
    window.shell()->setSelectedModeRaw(QStringLiteral("encode"));
    window.show();
    idle(1500);
    auto* view = qobject_cast<EncodeModeView*>(window.shell()->stageView());
    if (!view) {
        std::fprintf(stderr, "the Encode view is not on the stage\n");
        return 1;
    }
    EncodeController* controller = view->controller();
    const double windowMB = statusMB("VmRSS");
    std::printf("window idle before any batch: RSS %.0f MB\n", windowMB);

    std::vector<double> after;
    bool failed = false;
    for (int batch = 1; batch <= batches; ++batch) {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& clip : clips) urls << QUrl::fromLocalFile(clip);
        data.setUrls(urls);
        QElapsedTimer timer;
        timer.start();
        if (!window.shell()->handleGlobalDrop(&data)) {
            std::fprintf(stderr, "the drop was refused\n");
            return 1;
        }
        double peakMB = 0;
        idle(200);
        while (controller->isBusy()) {
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
            peakMB = std::max(peakMB, statusMB("VmRSS"));
        }
        const double runSeconds = static_cast<double>(timer.elapsed()) / 1000.0;
        if (controller->errorCount() > 0) {
            std::fprintf(stderr, "batch %d: %d file(s) failed: %s\n", batch, controller->errorCount(),
                         qPrintable(controller->errorMessage().value_or(QString())));
            failed = true;
        }
        idle(3000);
        const double rss = statusMB("VmRSS");
        after.push_back(rss);
        std::printf("batch %d (%d files, %.0f s): peak RSS while encoding %.0f MB; idle after: RSS %.0f MB "
                    "(anonymous %.0f MB, file-backed %.0f MB)\n",
                    batch, count, runSeconds, peakMB, rss, statusMB("RssAnon"), statusMB("RssFile"));
        std::fflush(stdout);
        // The outputs go, so the next batch writes the same names again.
        for (const QString& name : QDir(folder.path()).entryList(QDir::Files)) {
            const QString path = QDir(folder.path()).filePath(name);
            if (!clips.contains(path)) QFile::remove(path);
        }
    }

    const double worst = *std::max_element(after.begin(), after.end());
    const double growth = after.back() - after.front();
    const bool withinCeiling = worst <= 400;
    const bool noGrowth = growth <= 30;
    std::printf("window alone %.0f MB; worst after a batch %.0f MB (goal <= 400): %s; last minus first %+.0f MB "
                "(goal <= +30): %s\n",
                windowMB, worst, withinCeiling ? "met" : "MISSED", growth, noGrowth ? "met" : "MISSED");
    return failed || !withinCeiling || !noGrowth ? 1 : 0;
}
