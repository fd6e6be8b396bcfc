// Wall time of the grouped chunk route on four 20 s 1080p mixed clips (landscape 25 fps,
// portrait 30 fps, landscape turned right, landscape 25 fps) beside one ffmpeg command that does
// the same normalisation (same filter chains, same encoder and settings) in a single run.
// Prints both times and their ratio. Clips are generated once into the bench's cache folder.

#include "BenchSupport.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Engines/Join/VideoJoinerGrouped.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <optional>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

// Falls back to a fixed path when the lookup finds nothing, where bench::ffmpeg() would end the
// program.
QString ffmpeg() { return ffmpegBinaryPath().value_or(QStringLiteral("/usr/bin/ffmpeg")); }

QString cacheFolder() {
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("kivo-bench-grouped"));
    QDir().mkpath(folder);
    return folder;
}

// A clip is recognised by its name alone, and a missing file has size 0. After a change to the
// size, rate, length or codec settings here, give the clip a new name or empty the cache folder,
// or the old file is used again.
QString makeClip(const QString& name, int width, int height, int rate) {
    const QString path = QDir(cacheFolder()).filePath(name);
    if (QFileInfo(path).size() > 0) return path;
    const QString video = QStringLiteral("testsrc2=size=%1x%2:rate=%3:duration=20,"
                                         "drawbox=x=0:y=0:w=iw/8:h=ih/8:color=red:t=fill")
                              .arg(width)
                              .arg(height)
                              .arg(rate);
    const auto out = ChildProcess::run(
        ffmpeg(), {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", video, "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=48000:duration=20", "-c:v", "libx264", "-preset", "veryfast",
                   "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-movflags",
                   "+faststart", path});
    if (!out.status.success()) {
        std::fprintf(stderr, "clip generation failed: %s\n", out.standardError.constData());
        std::exit(1);
    }
    return path;
}

// The rotation belongs to the item, not to the file, so one landscape file can stand for an
// upright or a turned clip. The 20.0 has to agree with the duration=20 that makeClip writes.
VideoItem clipAt(const QString& path, VideoItem::Rotation rotation = VideoItem::Rotation::none) {
    const QFileInfo info(path);
    return VideoItem(path, info.fileName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0, rotation,
                     std::nullopt, 20.0);
}

// Four items from three files: the first landscape clip comes back as the last item. The order
// matters, since the portrait and the turned clip stand between the two plain landscape ones.
std::vector<VideoItem> benchClips() {
    const QString landscape = makeClip(QStringLiteral("landscape25.mp4"), 1920, 1080, 25);
    const QString portrait = makeClip(QStringLiteral("portrait30.mp4"), 1080, 1920, 30);
    const QString landscapeB = makeClip(QStringLiteral("landscape25b.mp4"), 1920, 1080, 25);
    return {clipAt(landscape), clipAt(portrait), clipAt(landscapeB, VideoItem::Rotation::right), clipAt(landscape)};
}

// CPU seconds (user + system) of every child process reaped so far: on a busy machine a steadier
// measure of the work done than wall time.
double childCpuSeconds() {
    // RUSAGE_CHILDREN counts a child only once it has ended and been waited for, so callers take
    // the difference of two readings around finished work. Seconds and microseconds are summed
    // apart: 1.7 s user and 0.6 s system give 1 + 1,300,000 / 1e6 = 2.3.
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Totals over all runs of each side, read by main after the benchmarks. The ratios hold because
// both sides are registered for the same number of runs.
double routeSeconds = 0, routeCpu = 0;
double referenceSeconds = 0, referenceCpu = 0;

void routeRun(benchmark::State& state) {
    // Clips are made before the loop, so generating them on a first run enters neither the wall
    // time nor the CPU difference.
    const std::vector<VideoItem> clips = benchClips();
    const QString output = QDir(cacheFolder()).filePath(QStringLiteral("route.mp4"));
    for (auto _ : state) {
        const double cpu = childCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        // Reading the profiles and choosing layout and rate are timed as part of the route.
        // referenceRun does the same planning before its clock starts, so its time is that of the
        // ffmpeg process alone.
        const std::vector<JoinAssetProfile> profiles = loadAssetProfiles(clips);
        const LayoutSummary summary = layoutSummary(profiles);
        const std::int64_t rate = selectedFrameRateProfile(profiles).selectedRate;
        groupedChunkJoin(clips, profiles, output, summary, rate, {}, {});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        routeSeconds += seconds;
        routeCpu += childCpuSeconds() - cpu;
        // The benchmarks are registered with UseManualTime, so the time reported is the one handed
        // over here, and each iteration has to set it.
        state.SetIterationTime(seconds);
    }
}

// The same per-clip chains and encoder settings in one command over the four files.
void referenceRun(benchmark::State& state) {
    const std::vector<VideoItem> clips = benchClips();
    const std::vector<JoinAssetProfile> profiles = loadAssetProfiles(clips);
    const LayoutSummary summary = layoutSummary(profiles);
    const std::int64_t rate = selectedFrameRateProfile(profiles).selectedRate;
    // Canvas, bit rate and frame rate come from the join's own helpers, so the command aims at the
    // same picture as the route.
    const QSizeF canvas = renderSize(profiles, summary.orientation);
    const std::int64_t bitRate = bitrate(canvas, estimatedSourceBitRate(clips));
    const QString output = QDir(cacheFolder()).filePath(QStringLiteral("reference.mp4"));

    QStringList inputs;
    QStringList chains;
    QString pads;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        // The clip's position is also its ffmpeg input number. For i = 2 the chain reads [2:v:0],
        // the filter for a right turn, then [v2], and the pads gain [v2][2:a:0]. The repeated
        // landscape file is therefore opened twice, as inputs 0 and 3.
        const QString n = QString::number(i);
        inputs << QStringLiteral("-i") << clips[i].url;
        chains << QStringLiteral("[%1:v:0]").arg(n) + *ffmpegVideoFilter(canvas, clips[i].rotation, rate) +
                      QStringLiteral("[v%1]").arg(n);
        pads += QStringLiteral("[v%1][%1:a:0]").arg(n);
    }
    // concat takes its pads segment by segment, video before audio, which is the order the loop
    // built. Four clips give concat=n=4:v=1:a=1.
    const QString graph = chains.join(QLatin1Char(';')) + QLatin1Char(';') + pads +
                          QStringLiteral("concat=n=%1:v=1:a=1[v][a]").arg(clips.size());
    // The normalize run's encoder settings, taken from its own argument list.
    const QStringList normalize = HardwareEncoders::mapArguments(
        hardwareNormalizeArgs(QStringLiteral("list"), output, canvas, VideoItem::Rotation::none, rate, bitRate,
                              std::nullopt));
    // Both markers must be in the list and in this order, because indexOf gives -1 for a missing
    // one. The slice starts at -c:v and stops just before -avoid_negative_ts: with positions 10
    // and 18 it keeps the 8 arguments 10 to 17.
    const qsizetype from = normalize.indexOf(QStringLiteral("-c:v"));
    const qsizetype to = normalize.indexOf(QStringLiteral("-avoid_negative_ts"));
    QStringList args = {"-hide_banner", "-loglevel", "error", "-y"};
    args << inputs << "-filter_complex" << graph << "-map" << "[v]" << "-map" << "[a]"
         << normalize.mid(from, to - from) << "-c:a" << "aac" << "-b:a" << "128k" << "-movflags" << "+faststart"
         << output;

    for (auto _ : state) {
        const double cpu = childCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const auto out = ChildProcess::run(ffmpeg(), args);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        referenceSeconds += seconds;
        referenceCpu += childCpuSeconds() - cpu;
        if (!out.status.success()) state.SkipWithError(out.standardError.constData());
        state.SetIterationTime(seconds);
    }
}

}  // namespace

// Alternating, so that a change in the machine's load falls on both.
BENCHMARK(referenceRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// Benchmarks run in the order they are registered: reference, route, route, reference. A load that
// grows steadily then cancels out: if the four runs were slowed by 1, 2, 3 and 4 s, each side
// would carry 5 s.
BENCHMARK(routeRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(routeRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(referenceRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bench::runBenchmarks(argc, argv);
    // A filter on the command line can leave one side out. Its total then stays 0, and no ratio is
    // printed.
    if (referenceSeconds > 0 && routeSeconds > 0) {
        std::printf("wall: grouped route %.2f s, one ffmpeg command %.2f s, ratio %.3f\n", routeSeconds,
                    referenceSeconds, routeSeconds / referenceSeconds);
        // The CPU figures hold child processes only, so work the route does inside this process
        // shows in the wall line but not here. A ratio below 1 means the route used less.
        std::printf("cpu:  grouped route %.2f s, one ffmpeg command %.2f s, ratio %.3f\n", routeCpu, referenceCpu,
                    routeCpu / referenceCpu);
    }
    return 0;
}
