// The native join route against the equivalent ffmpeg command on the same files: two generated
// 10 s 1080p30 clips with AAC stereo 48 kHz audio, joined into one 1080p H.264 file at 6 Mbit/s
// (the route copies the audio, the command re-encodes it: ffmpeg's concat filter cannot copy).
// Also the per-frame drawing kernel for the common canvas cases. Compare the wall times.
//
//   cmake -S . -B build-bench -G Ninja -DKIVO_BUILD_BENCH=ON && cmake --build build-bench --target NativeJoinBench
//   build-bench/bench/NativeJoinBench

#include "Platform/Foundation/ChildProcess.h"
#include "Engines/Join/Native/NativeJoinRenderPipeline.h"
#include "Platform/Tools/ToolPaths.h"
#include "Engines/Join/Native/VideoJoinerNative.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

using namespace kivo;

namespace {

const QStringList& clips() {
    static const QStringList paths = bench::generatedClips(QStringLiteral("kivo-bench-nativejoin-clips"), 2, 10);
    return paths;
}

void BM_NativeJoinRoute(benchmark::State& state) {
    std::vector<VideoItem> items;
    for (const QString& path : clips()) {
        items.emplace_back(path, QStringLiteral("clip"), QFileInfo(path).absolutePath(), std::nullopt, std::nullopt,
                           std::vector<std::int64_t>{}, 0, VideoItem::Rotation::none, std::nullopt, 10.0);
    }
    const QString output = QDir(QDir::tempPath()).filePath(QStringLiteral("kivo-bench-nativejoin.mp4"));
    for (auto _ : state) {
        VideoJoiner::renderNativeJoin(items, output, QSizeF(1920, 1080), 30, true, {}, {});
    }
    QFile::remove(output);
}

void BM_FfmpegConcatFilterCommand(benchmark::State& state) {
    const QString output = QDir(QDir::tempPath()).filePath(QStringLiteral("kivo-bench-nativejoin-cli.mp4"));
    for (auto _ : state) {
        const auto out = ChildProcess::run(
            bench::ffmpeg(), {"-v", "error", "-y", "-i", clips()[0], "-i", clips()[1], "-filter_complex",
                           "[0:v][0:a][1:v][1:a]concat=n=2:v=1:a=1[v][a]", "-map", "[v]", "-map", "[a]", "-c:v",
                           "libx264", "-b:v", "6M", "-g", "60", "-c:a", "aac", "-b:a", "128k", output});
        if (!out.status.success()) state.SkipWithError("ffmpeg failed");
    }
    QFile::remove(output);
}

// One 1080p frame drawn onto a canvas: same size (used as it is), fitted onto a portrait
// canvas, and turned a quarter onto a portrait canvas.
void BM_RenderBuffer(benchmark::State& state) {
    const Frame frame(1920, 1080);
    const QSizeF canvas = state.range(0) == 0 ? QSizeF(1920, 1080) : QSizeF(1080, 1920);
    const int rotation = state.range(0) == 2 ? 90 : 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NativeJoinRenderPipeline::renderBuffer(frame, canvas, rotation));
    }
}

BENCHMARK(BM_RenderBuffer)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegConcatFilterCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NativeJoinRoute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    clips();  // generate before timing
    bench::runBenchmarks(argc, argv);
    return 0;
}
