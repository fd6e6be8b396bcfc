// The Join previews:
// - the trim sheet's strip (16 frames, at most 240 x 140) of a 10-minute 1080p clip, against the
//   same 16 grabs made by the ffmpeg command line (one run per frame, input seek, scaled, no
//   output written);
// - the player's decoding of 1080p H.264 on one thread (pictures converted to BGRA as shown),
//   reported as a multiple of real time ("x_realtime").
// Clips are generated on first use into the temporary folder and kept for later runs.

#include "BenchSupport.h"

#include "Modes/Join/TrimStrip.h"
#include "Platform/Media/PlayerDecoder.h"

#include <benchmark/benchmark.h>

#include <chrono>

using namespace kivo;

namespace {

const QString& tenMinuteClip() {
    static const QString path = bench::generatedClip({QStringLiteral("kivo-bench/preview-1080p-600s.mp4"), 25, 600});
    return path;
}

const QString& twentySecondClip() {
    static const QString path = bench::generatedClip(
        {QStringLiteral("kivo-bench/preview-1080p-20s-veryfast.mp4"), 30, 20, 440, QStringLiteral("veryfast")});
    return path;
}

void TrimStripOfTenMinutes(benchmark::State& state) {
    const QString path = tenMinuteClip();
    for (auto _ : state) {
        const QList<QImage> images = TrimStrip::makeThumbnails(path);
        if (images.size() != TrimStrip::kFrameCount) state.SkipWithError("frames missing");
        benchmark::DoNotOptimize(images.constData());
    }
}

void FFmpegSixteenGrabsOfTenMinutes(benchmark::State& state) {
    const QString path = tenMinuteClip();
    const QString ffmpeg = bench::ffmpeg();
    const double duration = 600;
    for (auto _ : state) {
        for (int i = 0; i < TrimStrip::kFrameCount; ++i) {
            const QString time = QString::number(i * duration / (TrimStrip::kFrameCount - 1), 'f', 3);
            const auto result = ChildProcess::run(
                ffmpeg, {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"), time,
                         QStringLiteral("-i"), path, QStringLiteral("-an"), QStringLiteral("-frames:v"), QStringLiteral("1"),
                         QStringLiteral("-vf"), QStringLiteral("scale=240:140:force_original_aspect_ratio=decrease"),
                         QStringLiteral("-pix_fmt"), QStringLiteral("bgra"), QStringLiteral("-f"), QStringLiteral("null"),
                         QStringLiteral("-")});
            if (!result.status.success()) state.SkipWithError("ffmpeg failed");
        }
    }
}

void PlayerDecodeOneThread(benchmark::State& state, QSize box) {
    const QString path = twentySecondClip();
    double media = 0;
    double wall = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        PlayerDecoder::Settings settings;
        settings.decoderThreads = 1;
        PlayerDecoder decoder(path, settings);
        decoder.setMaximumSize(box);
        double last = 0;
        for (;;) {
            PlayerDecoder::Item item = decoder.next();
            if (auto* picture = std::get_if<PlayerDecoder::Picture>(&item)) {
                last = picture->time + picture->duration;
                benchmark::DoNotOptimize(picture->frame.data());
            } else if (std::holds_alternative<PlayerDecoder::End>(item)) {
                break;
            }
        }
        media += last;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["x_realtime"] = media / wall;
}

}  // namespace

BENCHMARK(TrimStripOfTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(FFmpegSixteenGrabsOfTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(PlayerDecodeOneThread, full_1080p, QSize())->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(PlayerDecodeOneThread, fit_960x540, QSize(960, 540))->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
