// The watermark routes against the ffmpeg commands that do the same work, on generated 1080p30
// H.264 + AAC clips (key frames every 2 s in the 10 min clip, 0.5 s in the 20 s one):
//
// - hidden: the segment route (3 bursts of 5 s, seed 42: only the pieces between the key frames
//   around the bursts re-encoded, the rest copied and joined with the sound, then the output
//   check) on a 10 min clip, beside a full ffmpeg overlay re-encode of the same clip with the
//   same encoder settings (the single-pass command line, mapped to this machine's encoder); the
//   hidden route is to stay at least 10 times faster;
// - full: the engine's native single pass on a 20 s clip, beside `ffmpeg -filter_complex overlay`
//   with the same logo, encoder preset (x264 faster), bit rate (8 Mbit/s) and key-frame interval.
//
// The route estimator sends three unmerged 5 s bursts to the single pass (seven stretches are
// over its limit), so the hidden figure times the segment route itself, as the engine runs it
// when the estimate allows.
//
//   cmake -S . -B build-bench -G Ninja -DKIVO_BUILD_BENCH=ON && cmake --build build-bench --target WatermarkBench
//   build-bench/bench/WatermarkBench

#include "Engines/Watermark/WatermarkFFmpegArguments.h"
#include "Engines/Watermark/WatermarkLogoCache.h"
#include "Engines/Watermark/WatermarkProbeService.h"
#include "Engines/Watermark/WatermarkRenderEngine.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Tools/FFmpegRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

using namespace kivo;

namespace {

// Key frames every 2 s, as cameras and phones write them.
QString longClip() {
    static const QString path =
        bench::generatedClip({QStringLiteral("kivo-bench-watermark/long 10min gop 2s.mp4"), 30, 600, 440,
                              QStringLiteral("ultrafast"), {QStringLiteral("-g"), QStringLiteral("60")}});
    return path;
}

QString shortClip() {
    static const QString path = bench::generatedClip({QStringLiteral("kivo-bench-watermark/short 20s.mp4"), 30, 20, 440,
                                                       QStringLiteral("ultrafast"), {QStringLiteral("-g"), QStringLiteral("15")}});
    return path;
}

QString logo() {
    const QString path = QDir::temp().filePath(QStringLiteral("kivo-bench-watermark/logo.png"));
    if (!QFile::exists(path)) {
        QImage image(400, 200, QImage::Format_ARGB32);
        image.fill(QColor(255, 255, 255, 160));
        image.save(path, "PNG");
    }
    return path;
}

WatermarkSettings hiddenSettings() {
    WatermarkSettings settings;
    settings.mode = WatermarkMode::hidden;
    settings.hidden.seed = 42;  // 3 bursts of 5 s
    settings.logoSourcePath = logo();
    return settings;
}

QString output(const QString& name) { return QDir::temp().filePath(QStringLiteral("kivo-bench-watermark/") + name); }

void BM_HiddenSegmentRoute10min(benchmark::State& state) {
    const ToolPaths tools = WatermarkProbeService::toolPaths();
    const WatermarkSourceInfo info = WatermarkRenderEngine::inspect(longClip());
    const WatermarkSettings settings = hiddenSettings();
    const WatermarkPlan plan = settings.hidden.buildPlan(info.duration, false);
    const QString logoPNG = WatermarkLogoCache::cachedWatermarkLogoURL(logo(), info, settings);
    bool checked = true;
    for (auto _ : state) {
        QFile::remove(output(QStringLiteral("hidden.mp4")));
        const auto written = WatermarkRenderEngine::renderHiddenSegmentPipeline(
            longClip(), output(QStringLiteral("hidden.mp4")), logoPNG, settings, info, plan, tools, {}, {}, {});
        try {
            WatermarkOutputValidator::validate(written.url, tools, {}, {}, written.expected);
        } catch (const std::exception&) {
            checked = false;
        }
    }
    state.counters["outputChecked"] = checked ? 1 : 0;
}

void BM_FullOverlayReencode10min(benchmark::State& state) {
    const ToolPaths tools = WatermarkProbeService::toolPaths();
    const WatermarkSourceInfo info = WatermarkRenderEngine::inspect(longClip());
    WatermarkSettings settings = hiddenSettings();
    settings.mode = WatermarkMode::full;
    const QString logoPNG = WatermarkLogoCache::cachedWatermarkLogoURL(logo(), info, settings);
    const QStringList arguments = HardwareEncoders::mapArguments(WatermarkRenderEngine::buildArguments(
        longClip(), output(QStringLiteral("full.mp4")), logoPNG, settings, info, WatermarkPlan{}, true));
    for (auto _ : state) {
        FFmpegRunner::run(tools.ffmpeg, arguments, info.duration, {}, FFmpegRunner::watermark(QStringLiteral("Encoding")));
    }
}

void BM_FullNativeRoute20s(benchmark::State& state) {
    WatermarkSettings settings = hiddenSettings();
    settings.mode = WatermarkMode::full;
    for (auto _ : state) {
        WatermarkRenderEngine::render(shortClip(), settings);
    }
}

void BM_FfmpegOverlayCommand20s(benchmark::State& state) {
    const WatermarkSourceInfo info = WatermarkRenderEngine::inspect(shortClip());
    WatermarkSettings settings = hiddenSettings();
    settings.mode = WatermarkMode::full;
    const QString logoPNG = WatermarkLogoCache::cachedWatermarkLogoURL(logo(), info, settings);
    for (auto _ : state) {
        const auto out = ChildProcess::run(
            bench::ffmpeg(),
            {"-v", "error", "-y", "-i", shortClip(), "-i", logoPNG, "-filter_complex",
             "[0:v][1:v]overlay=x=(main_w-overlay_w)/2:y=54[v]", "-map", "[v]", "-map", "0:a", "-c:v", "libx264",
             "-preset", "faster", "-b:v", "8M", "-g", "60", "-c:a", "aac", "-b:a", "128k", output(QStringLiteral("overlay-cli.mp4"))});
        if (!out.status.success()) state.SkipWithError("ffmpeg failed");
    }
}

BENCHMARK(BM_HiddenSegmentRoute10min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FullOverlayReencode10min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FullNativeRoute20s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfmpegOverlayCommand20s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    longClip();  // generate before timing
    shortClip();
    bench::runBenchmarks(argc, argv);
    return 0;
}
