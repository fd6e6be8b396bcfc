// The export session beside the equivalent ffmpeg command on the same file: a 10 s 1080p clip
// with sound, rendered into a canvas (fitted and padded, constant frame rate, highest-quality
// preset) and passed through.
//
// The clip is generated on first use into the temporary folder and kept for later runs.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Media/ExportSession.h"
#include "Platform/Tools/ToolPaths.h"

#include <QDir>
#include <QFileInfo>

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

using namespace kivo;

namespace {

QString ffmpeg() { return bench::ffmpeg(); }

// The static is filled on the first call and kept for the life of the process, so every later call
// is only a reference to the finished path.
const QString& benchClip() {
    static const QString path = bench::generatedClip({QStringLiteral("kivo-bench-export-1080p-10s.mp4"), 25, 10, 440, QStringLiteral("ultrafast"),
                                  {QStringLiteral("-shortest")}});
    return path;
}

// One path serves both the session and the command line runs. The benchmarks run one after
// another, and each run deletes what the previous one left before it writes.
QString scratchOutput() { return QDir::temp().filePath(QStringLiteral("kivo-bench-export-out.mp4")); }

void runSession(ExportPreset preset, bool compose) {
    const QString output = scratchOutput();
    FileOps::removeFile(output);
    ExportSession session(Composition::fromAsset(benchClip()), preset);
    if (compose) {
        // A landscape clip fitted into a portrait canvas: scaled to 1080x608 and padded.
        VideoComposition vc;
        vc.renderSize = QSize(1080, 1920);
        // 25 matches the clip's own rate and the fps=25 of the command line filter, so both sides
        // have the same number of frames to encode.
        vc.frameDurationTimescale = 25;
        const double k = 1080.0 / 1920.0;
        // QTransform applies the left factor first, so the picture is scaled and then moved by an
        // unscaled offset. With k = 0.5625 the height becomes 607.5 and the offset (1920 - 607.5)
        // / 2 = 656.25. In the opposite order the offset would be scaled too and shrink to about
        // 369.
        vc.instructions.push_back({0, 10, QTransform::fromScale(k, k) * QTransform::fromTranslate(0, (1920 - 1080 * k) / 2)});
        session.setVideoComposition(vc);
    }
    session.setOutputPath(output);
    session.exportAndWait(std::chrono::milliseconds(100), {});
}

// The codec arguments go after the input and before the output, which is where ffmpeg reads them
// as output options.
void runCli(const QStringList& codecArguments) {
    const QString output = scratchOutput();
    FileOps::removeFile(output);
    QStringList arguments{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                          QStringLiteral("-i"), benchClip()};
    arguments << codecArguments << QStringLiteral("-movflags") << QStringLiteral("+faststart") << output;
    const auto result = ChildProcess::run(ffmpeg(), arguments);
    if (!result.status.success()) std::fprintf(stderr, "ffmpeg failed: %s\n", result.standardError.constData());
}

void BM_Session_ComposeHighestQuality(benchmark::State& state) {
    for (auto _ : state) runSession(ExportPreset::highestQuality, true);
}
void BM_FFmpegCli_ComposeHighestQuality(benchmark::State& state) {
    for (auto _ : state) {
        // These are the session's numbers in whole pixels: 607.5 becomes 608, an even height as
        // yuv420p needs, and the bars are (1920 - 608) / 2 = 656 high. Change them together with
        // the transform in runSession.
        runCli({QStringLiteral("-vf"),
                QStringLiteral("scale=1080:608,pad=1080:1920:0:656:color=black,fps=25,format=yuv420p"),
                QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("medium"),
                QStringLiteral("-crf"), QStringLiteral("18"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                QStringLiteral("-b:a"), QStringLiteral("192k")});
    }
}
void BM_Session_Passthrough(benchmark::State& state) {
    for (auto _ : state) runSession(ExportPreset::passthrough, false);
}
void BM_FFmpegCli_Passthrough(benchmark::State& state) {
    for (auto _ : state) runCli({QStringLiteral("-c"), QStringLiteral("copy")});
}

}  // namespace

// Compare the wall times: the CPU column covers the benchmark's own thread and leaves out the
// ffmpeg child process.
BENCHMARK(BM_Session_ComposeHighestQuality)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FFmpegCli_ComposeHighestQuality)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Session_Passthrough)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FFmpegCli_Passthrough)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
