// The Join list under load, timed in a real (offscreen) window: 200 clips dropped at once must
// keep the GUI thread responsive while their thumbnails and durations arrive (the longest gap
// between two ticks of a 1 ms timer is the longest stall), and a drag over 200 rows must move
// the list live within a frame (each move: the drag event, the list's update and the repaint).
//
//   JoinListResponsiveness [clips]      (default 200)

#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Models/KivoVideoNotifications.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Views/Modes/Join/JoinClipsStage.h"
#include "Views/Modes/Join/JoinModeView.h"

#include <QApplication>

#include <memory>
#include <QDir>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <vector>

using namespace kivo;

namespace {

// CPU time of the calling thread: a shared, loaded machine adds waiting to the wall time, not
// to this.
qint64 threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(2, QString::fromLocal8Bit(argv[1]).toInt()) : 200;

    QTemporaryDir folder;
    const QString source = QDir(folder.path()).filePath(QStringLiteral("source.mp4"));
    ChildProcess::run(QStringLiteral("/usr/bin/ffmpeg"),
                      {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                       QStringLiteral("lavfi"), QStringLiteral("-i"),
                       QStringLiteral("testsrc2=size=1280x720:rate=30:duration=2"), QStringLiteral("-pix_fmt"),
                       QStringLiteral("yuv420p"), source});
    QStringList paths;
    for (int i = 1; i <= count; ++i) {
        const QString path = QDir(folder.path()).filePath(QStringLiteral("clip %1.mp4").arg(i));
        QFile::link(source, path);
        paths << path;
    }

    VideoLibraryViewModel library([](const JoinRequest& r, const RunEvents&) { return r.outputURL; });
    AppChromeState chrome;
    JoinModeView view(library, chrome);
    view.resize(1000, 900);
    view.show();
    QApplication::processEvents();

    // The longest gap between two ticks of a 1 ms timer while the drop is taken in.
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 lastCpu = 0;
    qint64 longest = 0;
    qint64 longestBusy = 0;  // GUI-thread CPU time between two ticks
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        if (lastTick) {
            longest = std::max(longest, now - lastTick);
            longestBusy = std::max(longestBusy, cpu - lastCpu);
        }
        lastTick = now;
        lastCpu = cpu;
    });
    clock.start();
    ticker.start();
    QTimer::singleShot(5, [&] {
        NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoGlobalFileDrop(), {},
                                                 {{QStringLiteral("urls"), paths}});
    });
    auto loaded = [&] {
        if (int(library.items().size()) < count) return false;
        for (const VideoItem& item : library.items()) {
            if (!item.duration) return false;
        }
        return true;
    };
    QElapsedTimer fill;
    fill.start();
    while (!loaded() && fill.elapsed() < 120000) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    ticker.stop();
    std::printf("drop of %d clips: all thumbnails and durations in %.2f s; longest GUI stall %.1f ms wall, "
                "longest GUI-thread busy stretch %.1f ms CPU\n",
                count, fill.elapsed() / 1000.0, longest / 1e6, longestBusy / 1e6);

    // A drag of the first clip down over every row, one move per row.
    const auto& rows = view.clipsStage()->list()->rows();
    const QUuid dragged = library.items().front().id;
    library.beginDrag(dragged);
    // The drag a row starts: the clip's id under the list's own type.
    const std::unique_ptr<QMimeData> drag(VideoRow::clipDragData(dragged));
    QMimeData& mime = *drag;
    std::vector<double> moves;
    std::vector<double> moveCpu;
    for (int i = 1; i < count; ++i) {
        VideoRow* row = rows[std::size_t(i)];
        QElapsedTimer move;
        move.start();
        const qint64 cpu = threadCpuNs();
        QDragEnterEvent enter(row->rect().center(), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(row, &enter);
        view.repaint();
        QApplication::processEvents();
        moves.push_back(move.nsecsElapsed() / 1e6);
        moveCpu.push_back((threadCpuNs() - cpu) / 1e6);
    }
    std::sort(moves.begin(), moves.end());
    std::sort(moveCpu.begin(), moveCpu.end());
    const bool inOrder = library.items().back().id == dragged;
    std::printf("drag over %d rows: per move wall median %.2f ms, 95th %.2f ms, longest %.2f ms; GUI-thread CPU "
                "median %.2f ms, 95th %.2f ms, longest %.2f ms%s\n",
                count - 1, moves[moves.size() / 2], moves[moves.size() * 95 / 100], moves.back(),
                moveCpu[moveCpu.size() / 2], moveCpu[moveCpu.size() * 95 / 100], moveCpu.back(),
                inOrder ? "" : " (the dragged clip did not reach the end!)");
    QElapsedTimer commit;
    commit.start();
    library.commitManualOrder();
    view.repaint();
    QApplication::processEvents();
    std::printf("drop (commit of the order, every clip a new id): %.2f ms\n", commit.nsecsElapsed() / 1e6);
    return 0;
}
