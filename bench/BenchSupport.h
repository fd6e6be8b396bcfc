#pragma once

// Shared by the benches: the ffmpeg they compare against and the generated 1080p clips they run on.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Tools/ToolPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cstdio>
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

}  // namespace kivo::bench
