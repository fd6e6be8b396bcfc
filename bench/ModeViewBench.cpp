// What the Encode view adds to an encode: the same 20 s 1080p30 clip encoded with the Balanced
// preset by the engine called directly, and through the Encode view (its controller, the run
// helper, every progress value carried to the GUI thread and painted) in an offscreen window.
// The view run also measures the GUI thread: the longest stall of its event loop while the
// encode reports progress (a 2 ms timer; a stall is the time between two of its ticks beyond
// the 2 ms), reported as the counter max_stall_ms, with the number of progress values shown.
// Compare the two wall times (goal: the view run within 1.05 x the direct call; stall < 50 ms).
//
//   cmake -S . -B build-bench -G Ninja -DKIVO_BUILD_BENCH=ON && cmake --build build-bench --target ModeViewBench
//   QT_QPA_PLATFORM=offscreen build-bench/bench/ModeViewBench

#include "Engines/Encode/VideoEncoder.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/FileOps.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/Modes/Encode/EncodeModeView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace kivo;

namespace {

const QString& benchClip() {
    static const QString path = bench::generatedClip(
        {QStringLiteral("kivo-bench-modes/clip-1080p-20s.mp4"), 30, 20, 440, QStringLiteral("ultrafast"),
         {QStringLiteral("-shortest")}});
    return path;
}

void BM_EncodeEngineDirect(benchmark::State& state) {
    for (auto _ : state) {
        const QString output = VideoEncoder::encode(benchClip(), {VideoEncodePreset::balanced});
        state.PauseTiming();
        FileOps::removeFile(output);
        state.ResumeTiming();
    }
}

void BM_EncodeViewRun(benchmark::State& state) {
    AppChromeState chrome;
    double maxStallMs = 0;
    int progressValues = 0;
    int longStalls = 0;
    for (auto _ : state) {
        EncodeModeView view(chrome);
        view.resize(1100, 900);
        if (qEnvironmentVariableIsEmpty("KIVO_BENCH_HIDDEN")) view.show();
        QApplication::processEvents();
        EncodeController* controller = view.controller();
        QObject::connect(&controller->state(), &ModeRunState::progressChanged, [&] { ++progressValues; });

        QElapsedTimer sinceTick;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(2);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const double gap = static_cast<double>(sinceTick.nsecsElapsed()) / 1e6 - 2;
            if (controller->isProcessing() && controller->progress() > 0) {
                maxStallMs = std::max(maxStallMs, gap);
                if (gap > 50) ++longStalls;
            }
            sinceTick.restart();
        });
        sinceTick.start();
        ticker.start();
        controller->acceptDroppedURLs({benchClip()});
        while (controller->isBusy()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        ticker.stop();
        state.PauseTiming();
        if (controller->lastOutput()) FileOps::removeFile(*controller->lastOutput());
        if (controller->errorMessage()) state.SkipWithError(qPrintable(*controller->errorMessage()));
        state.ResumeTiming();
    }
    state.counters["max_stall_ms"] = maxStallMs;
    state.counters["progress_values"] = progressValues;
    state.counters["stalls_over_50ms"] = longStalls;
}

}  // namespace

BENCHMARK(BM_EncodeEngineDirect)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_EncodeViewRun)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    setMotionReducedForProcess(!qEnvironmentVariableIsEmpty("KIVO_BENCH_REDUCED_MOTION"));
    benchClip();
    bench::runBenchmarks(argc, argv);
    return 0;
}
