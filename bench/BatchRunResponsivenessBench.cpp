// What a chatty batch costs the GUI thread: the Hidden Watermark view with its queue dock open
// and the inspector following the run, in an offscreen window, runs a batch of seven files whose
// engine reports like a busy ffmpeg (2,000 log lines and 500 progress values per file), the dock
// edited while the first file runs. A 2 ms timer measures the GUI thread between two of its ticks:
// its own CPU time (what the window's code costs per turn of its loop) and the wall time beyond
// the 2 ms (that also holds the moments a busy machine gave the thread no processor).
// Counters: longest_turn_cpu_ms (goal: below 50 ms on an idle machine), longest_wall_gap_ms,
// turns (ticks while the batch ran).
//
//   cmake -S . -B build-bench -G Ninja -DKIVO_BUILD_BENCH=ON && cmake --build build-bench --target BatchRunResponsivenessBench
//   QT_QPA_PLATFORM=offscreen build-bench/bench/BatchRunResponsivenessBench

#include "support/ChattyWatermarkWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QTemporaryDir>
#include <QTimer>

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

using namespace kivo;

namespace {

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The longest CPU time and wall gap of the GUI thread between two ticks of a 2 ms timer.
struct TurnMeter {
    QTimer ticker;
    QElapsedTimer sinceTick;
    double cpuAtTick = 0;
    double longestCpuMs = 0;
    double longestWallMs = 0;
    int ticks = 0;
    bool measuring = false;

    TurnMeter() {
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(2);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            const double cpu = threadCpuMs();
            const double wall = static_cast<double>(sinceTick.nsecsElapsed()) / 1e6 - 2;
            if (measuring) {
                longestCpuMs = std::max(longestCpuMs, cpu - cpuAtTick);
                longestWallMs = std::max(longestWallMs, wall);
                ++ticks;
            }
            cpuAtTick = cpu;
            sinceTick.restart();
        });
        cpuAtTick = threadCpuMs();
        sinceTick.start();
        ticker.start();
    }
};

void runFor(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_ChattyWatermarkBatch(benchmark::State& state) {
    double longestCpuMs = 0;
    double longestWallMs = 0;
    int ticks = 0;
    for (auto _ : state) {
        QTemporaryDir folder;
        test::ChattyWatermarkWindow shown(folder.filePath(QStringLiteral("settings.ini")));
        WatermarkModeView* view = shown.view;
        test::ChattyRender& engine = shown.engine;
        runFor(std::chrono::milliseconds(50));

        const QStringList files = test::ChattyWatermarkWindow::files();
        TurnMeter meter;
        WatermarkController* c = view->controller();
        c->acceptDroppedURLs(files);
        while (engine.seen().isEmpty()) QApplication::processEvents(QEventLoop::AllEvents, 5);
        meter.measuring = true;
        runFor(std::chrono::milliseconds(200));
        // The dock's edits while the first file runs: a waiting file moves, another goes.
        while (view->dock()->rowButtons().size() < 6) QApplication::processEvents(QEventLoop::AllEvents, 5);
        view->dock()->rowButtons()[0][1]->click();
        runFor(std::chrono::milliseconds(20));
        view->dock()->rowButtons()[3][2]->click();
        engine.firstReleased = true;
        while (c->isBusy()) QApplication::processEvents(QEventLoop::AllEvents, 5);
        meter.measuring = false;
        longestCpuMs = std::max(longestCpuMs, meter.longestCpuMs);
        longestWallMs = std::max(longestWallMs, meter.longestWallMs);
        ticks = meter.ticks;
    }
    state.counters["longest_turn_cpu_ms"] = longestCpuMs;
    state.counters["longest_wall_gap_ms"] = longestWallMs;
    state.counters["turns"] = ticks;
}

}  // namespace

BENCHMARK(BM_ChattyWatermarkBatch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
    qputenv("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    QApplication app(argc, argv);
    bench::runBenchmarks(argc, argv);
    return 0;
}
