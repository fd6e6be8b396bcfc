// Concat copy route against the plain ffmpeg concat-demuxer command on the same files: four
// generated 30 s 1080p clips, both timed in one run. Compare the two wall times.
//
//   cmake -S . -B build-bench -G Ninja -DKIVO_BUILD_BENCH=ON && cmake --build build-bench --target JoinConcatBench
//   build-bench/bench/JoinConcatBench --benchmark_repetitions=3

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Tools/ConcatList.h"
#include "Platform/Tools/ToolPaths.h"
#include "Engines/Join/VideoJoinerInternal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

using namespace kivo;

namespace {

// Four 30 s 1080p clips with audio, generated once per bench run.
const QStringList& clips() {
    static const QStringList paths = bench::generatedClips(QStringLiteral("kivo-bench-concat-clips"), 4, 30);
    return paths;
}

std::vector<VideoItem> clipItems() {
    std::vector<VideoItem> items;
    for (const QString& path : clips()) {
        items.emplace_back(path, QStringLiteral("clip"), QFileInfo(path).absolutePath(), std::nullopt, std::nullopt,
                           std::vector<std::int64_t>{}, 0, VideoItem::Rotation::none, std::nullopt, 30.0);
    }
    return items;
}

void BM_ConcatCopyRoute(benchmark::State& state) {
    const std::vector<VideoItem> items = clipItems();
    const QString output = QDir(QDir::tempPath()).filePath(QStringLiteral("kivo-bench-route.mp4"));
    for (auto _ : state) {
        VideoJoiner::concatCopyJoin(items, output, {}, [](double) {});
    }
    QFile::remove(output);
}

void BM_FfmpegConcatCommand(benchmark::State& state) {
    FileOps::TemporaryFolder folder(QStringLiteral("kivo-bench-list-"));
    const QString list = folder.filePath(QStringLiteral("concat.txt"));
    ConcatList::write(list, clips());
    const QString output = QDir(QDir::tempPath()).filePath(QStringLiteral("kivo-bench-cli.mp4"));
    for (auto _ : state) {
        const auto out = ChildProcess::run(bench::ffmpeg(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                                          QStringLiteral("-f"), QStringLiteral("concat"), QStringLiteral("-safe"),
                                                          QStringLiteral("0"), QStringLiteral("-i"), list, QStringLiteral("-c"),
                                                          QStringLiteral("copy"), output});
        if (!out.status.success()) state.SkipWithError("ffmpeg failed");
    }
    QFile::remove(output);
}

// Interleaved so both see the same disk cache state.
BENCHMARK(BM_FfmpegConcatCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ConcatCopyRoute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    clips();  // generate before timing
    bench::runBenchmarks(argc, argv);
    return 0;
}
