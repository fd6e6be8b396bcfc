// The native render pipeline beside the equivalent ffmpeg command on the same files, both timed
// in one run: a 30 s 1080p clip with sound and a 300x300 logo drawn at the bottom right, H.264
// at 8 Mbit/s with the same encoder, preset and key-frame interval, AAC audio.
//
// The clip and the logo are generated on first use into the temporary folder and kept.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Tools/ToolPaths.h"
#include "Engines/Render/VideoRenderPipeline.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace kivo;

namespace {

QString ffmpeg() { return bench::ffmpeg(); }

// The static initializer runs on the first call only; later calls return the stored path.
const QString& benchClip() {
    static const QString path = bench::generatedClip({QStringLiteral("kivo-bench-render-1080p-30s.mp4"), 30, 30, 440, QStringLiteral("veryfast"),
                                  {QStringLiteral("-b:v"), QStringLiteral("8M"), QStringLiteral("-shortest")}});
    return path;
}

// Draws a white disc at alpha 200 with a clear 10 pixel border, once per process, replacing the
// file of an earlier run.
const QString& benchLogo() {
    static const QString path = [] {
        const QString file = QDir::temp().filePath(QStringLiteral("kivo-bench-logo-300.png"));
        QImage image(300, 300, QImage::Format_ARGB32);
        // A new QImage has uninitialised pixels, so the area around the disc must be cleared
        // first.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setBrush(QColor(255, 255, 255, 200));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRect(10, 10, 280, 280));
        painter.end();
        image.save(file, "PNG");
        return file;
    }();
    return path;
}

// User plus system seconds since the start, for the process itself or for its children, depending
// on `who`. The value is cumulative, so callers subtract two readings. Children count only once
// they have ended and been waited for.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Both values are in seconds. Processor time adds up over threads, so cpu can exceed wall.
struct Timing {
    double wall = 0;
    double cpu = 0;
};

QString output(const char* name) { return QDir::temp().filePath(QString::fromLatin1(name)); }

// Times one pipeline render. The old output is removed and the logo texture and effect are built
// before the clocks start, so only the render call is measured.
Timing runOurs() {
    const QString out = output("kivo-bench-render-ours.mp4");
    FileOps::removeFile(out);
    RenderContext context;
    auto effect = std::make_shared<ImageOverlayEffect>(
        "logo", "Logo", context.makeTexture(QImage(benchLogo())),
        OverlayRenderParameters{{QPointF(1920 - 320, 1080 - 320), QSizeF(300, 300)}, 1.0}, [](double) { return 1.0; });
    // The render's trace lines go to standard output; keep them out of the report.
    std::fflush(stdout);
    // Keeps a duplicate of the real standard output, because dup2 replaces the descriptor and the
    // report needs it back afterwards.
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    const double cpu = cpuSeconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    VideoRenderPipeline::render(RenderJob(benchClip(), out, "native", true), {effect}, {});
    const auto end = std::chrono::steady_clock::now();
    const double used = cpuSeconds(RUSAGE_SELF) - cpu;
    // Trace text still buffered by stdio has to be flushed while the descriptor points to
    // /dev/null; after the restore it would land in the report.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(null);
    close(saved);
    return {std::chrono::duration<double>(end - start).count(), used};
}

// Times the ffmpeg command for the same job. The work happens in a child process, so processor
// time comes from RUSAGE_CHILDREN, and the wall time includes starting that process.
Timing runFfmpeg() {
    const QString out = output("kivo-bench-render-ffmpeg.mp4");
    FileOps::removeFile(out);
    // The encoder the pipeline's writer uses for H.264 here, at the same settings.
    const auto mapping = HardwareEncoders::mapEncoder(u"h264_videotoolbox", {}, false);
    // The overlay expression gives x = 1920 - 300 - 20 = 1600 and y = 1080 - 300 - 20 = 760, the
    // position used in runOurs. The mapping must carry a preset, since its value is dereferenced
    // here. A key-frame interval of 60 frames is 2 s at 30 fps.
    const QStringList arguments{"-nostdin", "-v", "error", "-y", "-i", benchClip(), "-i", benchLogo(),
                                "-filter_complex", "[0:v][1:v]overlay=x=W-w-20:y=H-h-20[v]", "-map", "[v]", "-map", "0:a",
                                "-c:v", mapping.encoderName, "-preset", *mapping.option("preset"), "-b:v", "8000000",
                                "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags",
                                "+faststart", out};
    const double cpu = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    const auto result = ChildProcess::run(ffmpeg(), arguments);
    const auto end = std::chrono::steady_clock::now();
    if (!result.status.success()) std::fprintf(stderr, "ffmpeg failed: %s\n", result.standardError.constData());
    return {std::chrono::duration<double>(end - start).count(), cpuSeconds(RUSAGE_CHILDREN) - cpu};
}

void BM_RenderPipelineVersusFfmpegOverlay(benchmark::State& state) {
    // Both input files are made before the loop, so generating them does not count in the first
    // timing.
    benchClip();
    benchLogo();
    Timing ours, cli;
    for (auto _ : state) {
        // The two runs follow each other within one iteration, so the benchmark's own time is
        // their sum and the separate results appear only in the counters.
        const Timing a = runOurs();
        const Timing b = runFfmpeg();
        ours.wall += a.wall;
        ours.cpu += a.cpu;
        cli.wall += b.wall;
        cli.cpu += b.cpu;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours.wall / n;
    state.counters["ffmpeg_s"] = cli.wall / n;
    // A ratio of totals, where below 1 means the pipeline was faster: 12 s against 10 s gives 1.2.
    state.counters["ratio"] = ours.wall / cli.wall;
    state.counters["ours_cpu_s"] = ours.cpu / n;
    state.counters["ffmpeg_cpu_s"] = cli.cpu / n;
    state.counters["cpu_ratio"] = ours.cpu / cli.cpu;
}

}  // namespace

// One iteration is one pair of runs. Real time is used because the main thread's processor time
// would miss the work done in the ffmpeg process.
BENCHMARK(BM_RenderPipelineVersusFfmpegOverlay)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
