#pragma once

// Shared by the benches: the ffmpeg they compare against, the generated 1080p clips they run on,
// their settings, their clock and their run of the registered benchmarks.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Tools/ToolPaths.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <cstdlib>

namespace kivo::bench {

// The located ffmpeg; a bench cannot run without it.
inline QString ffmpeg() {
    const std::optional<QString> path = ToolLookup::ffmpeg();
    if (!path) {
        std::fprintf(stderr, "ffmpeg not found\n");
        std::exit(1);
    }
    return *path;
}

struct ClipSpec {
    QString relativePath;  // under the system temporary folder; kept between runs
    int frameRate = 30;
    int seconds = 10;
    int toneFrequency = 440;
    QString preset = QStringLiteral("ultrafast");
    QStringList extraArguments;  // further output options
};

// A 1920x1080 test pattern with a sine tone, H.264 + AAC, generated once (written to a partial
// name and renamed) and reused by later runs.
inline QString generatedClip(const ClipSpec& spec) {
    const QString file = QDir::temp().filePath(spec.relativePath);
    if (QFileInfo(file).size() > 0) return file;
    QDir().mkpath(QFileInfo(file).absolutePath());
    const QString partial = file + QStringLiteral(".part.mp4");
    const QString seconds = QString::number(spec.seconds);
    QStringList arguments{QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                          QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                          QStringLiteral("testsrc2=size=1920x1080:rate=%1:duration=%2").arg(spec.frameRate).arg(seconds),
                          QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                          QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=%2").arg(spec.toneFrequency).arg(seconds),
                          QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), spec.preset,
                          QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:a"), QStringLiteral("aac")};
    arguments << spec.extraArguments << partial;
    const auto result = ChildProcess::run(ffmpeg(), arguments);
    if (!result.status.success() || !QFile::rename(partial, file)) {
        std::fprintf(stderr, "cannot make the bench clip %s: %s\n", qPrintable(file), result.standardError.constData());
        std::exit(1);
    }
    return file;
}

// `count` clips "clip 1.mp4", "clip 2.mp4", ... in a folder of their own under the temporary
// folder: 30 fps, stereo, each with its own tone, generated once and reused.
inline QStringList generatedClips(const QString& folder, int count, int seconds) {
    QStringList made;
    for (int i = 0; i < count; ++i) {
        made.append(generatedClip({folder + QStringLiteral("/clip %1.mp4").arg(i + 1), 30, seconds, 300 + 100 * i,
                                   QStringLiteral("ultrafast"), {QStringLiteral("-ac"), QStringLiteral("2")}}));
    }
    return made;
}

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The middle of `values` (the mean of the two middle ones for an even count); not for an empty list.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Settings of the bench's own, so the user's grid and quality settings are neither read nor
// changed. Call it before the application object is made.
inline void useOwnSettings() {
    const QString config = QDir::temp().filePath(QStringLiteral("kivo-bench/config"));
    QDir().mkpath(config);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
}

// Runs the benchmarks registered in the program, as the command line picks them.
inline void runBenchmarks(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

}  // namespace kivo::bench
