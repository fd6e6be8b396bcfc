// The cut and the native HEVC transcode beside the equivalent ffmpeg commands on the same file,
// both timed in one run:
//   - the first 20 s of a 30 s 1080p30 clip at the highest-quality preset (libx264 medium,
//     CRF 18, High profile, GOP 60, AAC 192k) against `ffmpeg -t 20` with those settings;
//   - the whole clip through the native transcode (HEVC at the plan's bit rate, key frames every
//     two seconds, no B-frames, audio copied) against `ffmpeg -c:v libx265` with the same preset,
//     rate, key-frame interval and no B-frames.
// Compare the wall times pairwise.
//
//   cmake -S . -B build-bench -G Ninja -DKIVO_BUILD_BENCH=ON && cmake --build build-bench --target EncodeBench
//   build-bench/bench/EncodeBench

#include "Engines/Encode/OptimizePlanner.h"
#include "Engines/Encode/VideoCutter.h"
#include "Engines/Encode/VideoEncoderRoutes.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Media/HardwareEncoders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

using namespace kivo;

namespace {

const QString& benchClip() {
    static const QString path = bench::generatedClip(
        {QStringLiteral("kivo-bench-encode/clip-1080p-30s.mp4"), 30, 30, 440, QStringLiteral("ultrafast"),
         {QStringLiteral("-shortest")}});
    return path;
}

QString scratch(const QString& name) { return QFileInfo(benchClip()).dir().filePath(name); }

void runCli(const QStringList& arguments) {
    const auto result = ChildProcess::run(bench::ffmpeg(), arguments);
    if (!result.status.success()) std::fprintf(stderr, "ffmpeg failed: %s\n", result.standardError.constData());
}

void BM_Cut20s(benchmark::State& state) {
    for (auto _ : state) {
        const QString output = VideoCutter::cut(benchClip(), {20});
        state.PauseTiming();
        FileOps::removeFile(output);
        state.ResumeTiming();
    }
}

void BM_FFmpegCli_Cut20s(benchmark::State& state) {
    const QString output = scratch(QStringLiteral("cli-cut.mp4"));
    for (auto _ : state) {
        runCli({"-nostdin", "-v", "error", "-y", "-i", benchClip(), "-t", "20", "-c:v", "libx264", "-preset", "medium",
                "-crf", "18", "-profile:v", "high", "-pix_fmt", "yuv420p", "-g", "60", "-c:a", "aac", "-b:a", "192k",
                "-movflags", "+faststart", output});
    }
    FileOps::removeFile(output);
}

const OptimizePlanner::Plan& plan() {
    static const OptimizePlanner::Plan p = OptimizePlanner::decide(MediaAsset(benchClip()), benchClip());
    return p;
}

void BM_NativeHevcTranscode(benchmark::State& state) {
    for (auto _ : state) {
        const QString output = VideoEncoder::nativeTranscode(
            benchClip(), QString::fromLatin1(VideoEncoder::optimizeSuffixKey), plan(), {}, {});
        state.PauseTiming();
        FileOps::removeFile(output);
        state.ResumeTiming();
    }
}

void BM_FFmpegCli_Libx265(benchmark::State& state) {
    const QString output = scratch(QStringLiteral("cli-x265.mp4"));
    const int fps = static_cast<int>(std::lround(plan().frameRate));
    const QString bitRate = QString::number(plan().videoBitRate);
    for (auto _ : state) {
        runCli({"-nostdin", "-v", "error", "-y", "-i", benchClip(), "-map", "0:v:0", "-map", "0:a?", "-c:v", "libx265",
                "-preset", HardwareEncoders::nearestPreset(HardwareEncoders::VideoCodec::hevc, true), "-x265-params",
                "log-level=error:bframes=0", "-profile:v", "main", "-tag:v", "hvc1", "-b:v", bitRate, "-g",
                QString::number(2 * fps), "-pix_fmt", "yuv420p", "-c:a", "copy", "-movflags", "+faststart", output});
    }
    FileOps::removeFile(output);
}

BENCHMARK(BM_FFmpegCli_Cut20s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Cut20s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FFmpegCli_Libx265)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_NativeHevcTranscode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchClip();  // generate before timing
    bench::runBenchmarks(argc, argv);
    return 0;
}
