// Intro/Outro: the segment pipeline (intro and outro encoded with the logo, the middle copied)
// beside one full re-encode with the same logo and encoder settings, on a generated 10-minute
// 1080p H.264 clip, both timed in one run. Prints both wall times and their ratio.
//
//   cmake -S . -B build-bench -G Ninja -DKIVO_BUILD_BENCH=ON && cmake --build build-bench --target IntroOutroSegmentBench
//   build-bench/bench/IntroOutroSegmentBench

#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"
#include "Platform/Foundation/FileOps.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

using namespace kivo;
using namespace kivo::IntroOutroOverlayEngine::detail;

namespace {

struct Setup {
    QString input;
    IntroOutroSourceInfo source;
    IntroOutroOverlaySettings settings;
    ToolPaths tools;
    QString logo;
};

// Ten minutes of 1080p at 30 fps with a key frame every second, generated once and reused.
const Setup& setup() {
    static FileOps::TemporaryFolder work(QStringLiteral("kivo-bench-intro-outro-"));
    static const Setup made = [] {
        Setup s;
        s.input = bench::generatedClip({QStringLiteral("kivo-bench-intro-outro/ten-minutes.mp4"), 30, 600, 440,
                                        QStringLiteral("ultrafast"), {QStringLiteral("-g"), QStringLiteral("30")}});
        s.tools = toolPaths();
        s.source = makeSourceInfo(probe(s.input, s.tools.ffprobe), s.input);
        QImage image(400, 200, QImage::Format_ARGB32);
        image.fill(Qt::white);
        const QString original = work.filePath(QStringLiteral("logo.png"));
        image.save(original);
        s.settings.logoSourcePath = original;
        s.logo = prepareResizedLogo(original, s.source, s.settings, work.path());
        return s;
    }();
    return made;
}

double segmentSeconds = 0;
double fullSeconds = 0;

double timed(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SegmentPipeline(benchmark::State& state) {
    const Setup& s = setup();
    const QString output = QDir::temp().filePath(QStringLiteral("kivo-bench-intro-outro-segments.mp4"));
    for (auto _ : state) {
        segmentSeconds = timed([&] {
            processSegmentPipeline(s.input, output, s.logo, s.source, s.settings, {}, {}, {}, s.tools);
        });
    }
    // The timed result must be a whole, matching file, or the figure means nothing.
    try {
        validateSegmentOutput(s.source, makeSourceInfo(probe(output, s.tools.ffprobe), output), {});
    } catch (const std::exception& error) {
        state.SkipWithError(qPrintable(describe(error)));
    }
    QFile::remove(output);
}

void BM_FullEncode(benchmark::State& state) {
    const Setup& s = setup();
    const QString output = QDir::temp().filePath(QStringLiteral("kivo-bench-intro-outro-full.mp4"));
    for (auto _ : state) {
        fullSeconds = timed([&] {
            runFFmpeg(s.tools.ffmpeg, buildFullEncodeArguments(s.input, output, s.logo, s.source, s.settings),
                      s.source.duration, {}, {});
        });
    }
    QFile::remove(output);
}

BENCHMARK(BM_SegmentPipeline)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FullEncode)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    setup();  // generate before timing
    bench::runBenchmarks(argc, argv);
    if (segmentSeconds > 0 && fullSeconds > 0) {
        std::printf("segment pipeline %.1f s, full encode %.1f s: %.1fx faster\n", segmentSeconds, fullSeconds,
                    fullSeconds / segmentSeconds);
    }
    return 0;
}
