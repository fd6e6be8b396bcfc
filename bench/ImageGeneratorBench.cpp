// Frame grabbing: 16 frames spread over a 60 s 1080p clip, against decoding the whole clip.
//
// The clip (H.264, 25 fps, key frame every 250 frames, as x264 makes it by default) is generated
// on first use into the temporary folder and kept there for later runs.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Media/ImageGenerator.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Tools/ToolPaths.h"

#include <QDir>
#include <QFileInfo>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

using namespace kivo;

namespace {

// The path is worked out once per process, by the static's initialiser, and later calls return the
// same string. Each benchmark calls this before its timed loop, so making the clip never counts
// towards a result. Failure ends the process, so callers get no error to check.
const QString& benchClip() {
    static const QString path = [] {
        const QString file = QDir::temp().filePath(QStringLiteral("kivo-bench-1080p-60s.mp4"));
        // A missing file also has size 0, so this one test covers both missing and empty.
        if (QFileInfo(file).size() > 0) return file;
        // ffmpeg writes under a second name that is renamed only after success, so an interrupted
        // encode can't be taken for a finished clip by the size test on the next run. The name
        // still ends in .mp4 because ffmpeg picks the container from it.
        const QString partial = file + QStringLiteral(".part.mp4");
        const std::optional<QString> ffmpeg = ToolLookup::ffmpeg();
        if (!ffmpeg) {
            std::fprintf(stderr, "ffmpeg not found\n");
            std::exit(1);
        }
        const auto result = ChildProcess::run(
            *ffmpeg,
            {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
             QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc2=size=1920x1080:rate=25:duration=60"),
             QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"),
             QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), partial});
        if (!result.status.success() || !QFile::rename(partial, file)) {
            std::fprintf(stderr, "cannot make the bench clip: %s\n", result.standardError.constData());
            std::exit(1);
        }
        return file;
    }();
    return path;
}

void grabSpread(benchmark::State& state, bool exact, QSize limit) {
    const QString path = benchClip();
    for (auto _ : state) {
        // Built inside the loop, so each iteration pays for a new generator and reuses nothing
        // held by the last one.
        ImageGenerator generator{MediaAsset(path)};
        generator.appliesPreferredTrackTransform = true;
        generator.maximumSize = limit;
        if (exact) {
            generator.requestedTimeToleranceBefore = MediaTime::zero();
            generator.requestedTimeToleranceAfter = MediaTime::zero();
        }
        for (int i = 0; i < 16; ++i) {
            // Takes the middle of each of 16 equal slices of 3.75 s: i = 0 gives 1.875 s and i =
            // 15 gives 58.125 s, so no grab falls on the clip's very start or end.
            const Frame frame = generator.copyImage(MediaTime::fromSeconds((i + 0.5) * 60.0 / 16));
            benchmark::DoNotOptimize(frame.data());
        }
    }
    // kIsRate divides the total by the elapsed time, giving frames per second.
    state.counters["frames"] = benchmark::Counter(16.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Grab16_DefaultTolerance_Full(benchmark::State& state) { grabSpread(state, false, QSize()); }
void BM_Grab16_DefaultTolerance_480(benchmark::State& state) { grabSpread(state, false, QSize(480, 480)); }
void BM_Grab16_ZeroTolerance_Full(benchmark::State& state) { grabSpread(state, true, QSize()); }

// The work a grab that decoded everything would do: every frame of the clip, no conversion.
void BM_DecodeWholeClip(benchmark::State& state) {
    const QString path = benchClip();
    for (auto _ : state) {
        libav::InputFile input = libav::InputFile::open(path);
        const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVCodec* codec = avcodec_find_decoder(input->streams[index]->codecpar->codec_id);
        libav::CodecContextPtr decoder(avcodec_alloc_context3(codec));
        avcodec_parameters_to_context(decoder.get(), input->streams[index]->codecpar);
        // 0 lets libavcodec choose the thread count; it must be set before avcodec_open2 to take
        // effect.
        decoder->thread_count = 0;
        avcodec_open2(decoder.get(), codec, nullptr);
        libav::PacketPtr packet = libav::makePacket();
        libav::FramePtr frame = libav::makeFrame();
        int frames = 0;
        while (av_read_frame(input.get(), packet.get()) >= 0) {
            if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
            // Runs for packets of other streams too, since av_read_frame hands over a new
            // reference each time.
            av_packet_unref(packet.get());
            while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) ++frames;
        }
        // A null packet starts draining: frames still held back for reordering or by decoder
        // threads come out only after it.
        avcodec_send_packet(decoder.get(), nullptr);
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) ++frames;
        benchmark::DoNotOptimize(frames);
    }
}

}  // namespace

BENCHMARK(BM_Grab16_DefaultTolerance_Full)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Grab16_DefaultTolerance_480)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Grab16_ZeroTolerance_Full)->Unit(benchmark::kMillisecond)->UseRealTime();
// Two fixed iterations, each decoding 60 x 25 = 1500 frames. Wall time matters here because the
// decoder's own threads don't show in the main thread's CPU time.
BENCHMARK(BM_DecodeWholeClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
