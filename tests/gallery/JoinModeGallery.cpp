// Writes PNGs of the Join screen: the clip list with twelve clips (one hovered) and the queue
// panel while a join runs. Usage: kivo-join-gallery [output folder] (default: ./gallery). Makes
// three short clips with ffmpeg for the thumbnails.

#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Views/DesignSystem/VedeBackground.h"
#include "Views/Modes/Join/JoinClipsStage.h"
#include "Views/Modes/Join/JoinModeView.h"
#include "Views/Modes/Join/JoinQueuePanel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace kivo;

namespace {

// Turns the event loop for at least ms milliseconds. One long sleep would hold back the timers,
// repaints and results from other threads that the pictures wait for; the 5 ms naps keep the loop
// from spinning at full speed.
void pump(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The source names a lavfi generator and is joined with its options, as in
// testsrc2=size=640x360:rate=25:duration=3, which asks for 75 frames. The -y keeps ffmpeg from
// asking before it overwrites.
QString makeClip(const QString& folder, const QString& name, const QString& size, const QString& source) {
    const QString path = QDir(folder).filePath(name);
    ChildProcess::run(QStringLiteral("/usr/bin/ffmpeg"),
                      {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                       QStringLiteral("lavfi"), QStringLiteral("-i"),
                       source + QStringLiteral("=size=") + size + QStringLiteral(":rate=25:duration=3"),
                       QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), path});
    return path;
}

void save(QWidget& canvas, const QString& folder, const QString& name) {
    const QString path = QDir(folder).filePath(name);
    canvas.grab().save(path);
    std::printf("%s\n", qPrintable(path));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("gallery");
    QDir().mkpath(output);
    // Declared ahead of the library and the canvas, so the clips are deleted only after both are
    // gone.
    QTemporaryDir clips;
    // Twelve clips from three pictures, numbered, in two folders; one portrait.
    const QString trip = QDir(clips.path()).filePath(QStringLiteral("Lisbon trip"));
    const QString city = QDir(clips.path()).filePath(QStringLiteral("City walk"));
    QDir().mkpath(trip);
    QDir().mkpath(city);
    QStringList paths;
    // Clips 1 to 7 go to the first folder and 8 to 12 to the second. The picture follows i % 3:
    // clip 1 gets testsrc2, 2 smptebars, 3 rgbtestsrc, then round again. Names are padded to two
    // digits, as in clip 01.mp4, except for the ninth.
    for (int i = 1; i <= 12; ++i) {
        const bool portrait = i == 4;
        const QString folder = i <= 7 ? trip : city;
        const QString source = i % 3 == 0 ? QStringLiteral("rgbtestsrc") : i % 3 == 1 ? QStringLiteral("testsrc2")
                                                                                      : QStringLiteral("smptebars");
        const QString name = i == 9 ? QStringLiteral("sunset extra.mp4")
                                    : QStringLiteral("clip %1.mp4").arg(i, 2, 10, QLatin1Char('0'));
        paths << makeClip(folder, name, portrait ? QStringLiteral("360x640") : QStringLiteral("640x360"), source);
    }

    // Set by main and polled by the running join, hence atomic. It must outlive the library, whose
    // runner captures it by reference.
    std::atomic<bool> release{false};
    // A fake join that reports its stages and 62.4 percent, then holds there so the panel can be
    // pictured mid-run. It writes no file and just hands back the requested output path.
    VideoLibraryViewModel library([&](const JoinRequest& request, const RunEvents& events) {
        const QStringList lines{QStringLiteral("Canvas ready: Horizontal"),
                                QStringLiteral("Join pipeline: uniform orientation, canvas Horizontal"),
                                QStringLiteral("Join output fps: 25 CFR"),
                                QStringLiteral("Join compatibility: copy (all stream signatures match)"),
                                QStringLiteral("FFmpeg concat copy: 12 clips")};
        for (const QString& line : lines) events.reportStage(line);
        events.reportProgress(0.624);
        while (!release) {
            // Lets a cancelled join leave the loop even while release is unset.
            Task::checkCancellation();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return request.outputURL;
    });
    AppChromeState chrome;

    VedeBackground canvas(AppMode::join);
    canvas.resize(1040, 1080);
    auto* layout = new QVBoxLayout(&canvas);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* view = new JoinModeView(library, chrome);
    layout->addWidget(view);
    canvas.setAttribute(Qt::WA_DontShowOnScreen);
    canvas.show();

    library.addURLs(paths);
    pump(2500);  // thumbnails and durations
    library.rotateRight(library.items()[2].id);
    pump(600);
    // The rows are read after the pumps, when the list has been filled. No real pointer is over
    // the canvas, so an enter event is sent by hand.
    VideoRow* hovered = view->clipsStage()->list()->rows()[1];
    QEnterEvent enter(QPointF(30, 30), hovered->mapToGlobal(QPointF(30, 30)), hovered->mapToGlobal(QPointF(30, 30)));
    QApplication::sendEvent(hovered, &enter);
    pump(500);
    save(canvas, output, QStringLiteral("join-list-12-clips.png"));

    // A join runs; another waits; one finished earlier failed.
    view->controller().join();
    pump(200);
    // The first join is still held by release, so the one started here waits behind it; clips 4 to
    // 7 are then added and left unjoined.
    library.addURLs(paths.mid(0, 3));
    view->controller().join();
    library.addURLs(paths.mid(3, 4));
    pump(300);
    view->controller().toggleTechnicalDetails();
    pump(400);
    save(canvas, output, QStringLiteral("join-panel-running.png"));
    // Set before the shutdown, so the held join can return by itself.
    release = true;
    library.queue().shutdown();
    pump(300);
    return 0;
}
