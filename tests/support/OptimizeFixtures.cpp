/*
 * Turns a choice of clip into the path of a small video that ffmpeg has made. The fixed clips go
 * through a cache keyed by file name, so ffmpeg runs only for a clip not there yet; the derived
 * copies are written anew on each call, over any file of that name. Both ways end in one helper
 * that runs ffmpeg and records a test failure when it exits badly. The cached clips then give an
 * empty path, while the derived copies still return the path they aimed at.
 */
#include "support/OptimizeFixtures.h"

#include "Platform/Foundation/ChildProcess.h"
#include "support/MediaFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <gtest/gtest.h>

#include <mutex>

namespace kivo::test {

namespace {

// Prepending puts the options in reverse, so the command line reads -nostdin -loglevel error -y,
// then the caller's arguments. Without -nostdin ffmpeg could read the terminal's input, and
// without -y it would not replace an existing output.
bool runFFmpeg(QStringList arguments) {
    arguments.prepend(QStringLiteral("-y"));
    arguments.prepend(QStringLiteral("error"));
    arguments.prepend(QStringLiteral("-loglevel"));
    arguments.prepend(QStringLiteral("-nostdin"));
    const ChildProcess::Output output = ChildProcess::run(ffmpegPath(), arguments);
    if (!output.status.success()) {
        ADD_FAILURE() << "ffmpeg failed: " << output.standardError.toStdString();
        return false;
    }
    return true;
}

// Makes `name` in the fixture cache with `arguments` (output path appended) unless it is there.
QString cached(const QString& name, const QStringList& arguments) {
    // Held while ffmpeg runs, so two threads of one process asking for the same clip make it once.
    // Other processes do not share it.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // The arguments are not part of the key: a clip whose arguments change needs a new name or a
    // new folder here, or the old file is served.
    const QString folder = QDir(QStringLiteral(KIVO_FIXTURE_CACHE)).filePath(QStringLiteral("optimize-v1"));
    const QString path = QDir(folder).filePath(name);
    if (QFileInfo::exists(path)) return path;
    QDir().mkpath(folder);
    // ffmpeg writes under a unique name, so the final name never shows a half-written clip to the
    // exists check. The clip's name stays at the end because ffmpeg picks the container from its
    // .mp4 extension.
    const QString partial = QDir(folder).filePath(QStringLiteral(".partial-") + QUuid::createUuid().toString(QUuid::Id128) + name);
    if (!runFFmpeg(QStringList(arguments) << partial)) {
        QFile::remove(partial);
        return {};
    }
    // A concurrent process that made the same clip first loses nothing: the contents match.
    QFile::remove(path);
    // QFile::rename does not replace an existing file, hence the removal before it. When another
    // process has put its clip there in between, the rename fails and this copy is dropped.
    if (!QFile::rename(partial, path)) QFile::remove(partial);
    return path;
}

}  // namespace

QString optimizeClip(OptimizeClip which) {
    const QStringList h264{QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"),
                           QStringLiteral("yuv420p")};
    switch (which) {
    case OptimizeClip::still:
        return cached(QStringLiteral("still.mp4"),
                      QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("color=c=gray:s=320x240:r=25:d=2")} +
                          h264);
    // N is the frame number: frames 0 to 4 give luma 0, frames 5 to 9 give 255, and so on. The 50
    // frames make ten blocks with nine cuts; chroma 128 keeps them grey.
    case OptimizeClip::sceneCuts:
        return cached(QStringLiteral("scene-cuts.mp4"),
                      QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("color=c=black:s=320x240:r=25:d=2"), QStringLiteral("-vf"),
                                  QStringLiteral("geq=lum='255*mod(floor(N/5),2)':cb=128:cr=128")} +
                          h264);
    // Equal target, minimum and maximum rates with nal-hrd=cbr make x264 pad the stream, so even
    // this simple picture fills about 1.5 MB in 2 s.
    case OptimizeClip::highRate:
        return cached(QStringLiteral("high-rate.mp4"),
                      QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("testsrc2=s=320x240:r=25:d=2"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                                  QStringLiteral("-i"), QStringLiteral("sine=f=440:d=2:sample_rate=48000"),
                                  QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"),
                                  QStringLiteral("yuv420p"), QStringLiteral("-b:v"), QStringLiteral("6M"),
                                  QStringLiteral("-minrate"), QStringLiteral("6M"), QStringLiteral("-maxrate"),
                                  QStringLiteral("6M"), QStringLiteral("-bufsize"), QStringLiteral("3M"),
                                  QStringLiteral("-x264-params"), QStringLiteral("nal-hrd=cbr"), QStringLiteral("-c:a"),
                                  QStringLiteral("aac"), QStringLiteral("-shortest")});
    // The odd size comes from the scale filter. libx264 refuses odd sides in 4:2:0, which is why
    // this clip uses mpeg4.
    case OptimizeClip::oddSize:
        return cached(QStringLiteral("odd-size.mp4"),
                      QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("testsrc2=s=854x482:r=25:d=2"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                                  QStringLiteral("-i"), QStringLiteral("sine=f=440:d=2:sample_rate=48000"),
                                  QStringLiteral("-vf"), QStringLiteral("scale=853:481"), QStringLiteral("-c:v"),
                                  QStringLiteral("mpeg4"), QStringLiteral("-q:v"), QStringLiteral("2"),
                                  QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:a"),
                                  QStringLiteral("aac"), QStringLiteral("-shortest")});
    }
    return {};
}

// The offset stands before -i because it applies to the input's timestamps. Mapping 0 takes all
// its streams, where ffmpeg would otherwise pick one of each kind.
QString lateStartCopy(const QString& source, const QString& folder) {
    const QString output = QDir(folder).filePath(QStringLiteral("late.mp4"));
    runFFmpeg({QStringLiteral("-itsoffset"), QStringLiteral("0.6"), QStringLiteral("-i"), source, QStringLiteral("-map"),
               QStringLiteral("0"), QStringLiteral("-c"), QStringLiteral("copy"), output});
    return output;
}

// The container is named outright, so `output` may have any extension. Only the picture changes,
// as audio is copied.
QString blurredCopy(const QString& source, const QString& output) {
    runFFmpeg({QStringLiteral("-i"), source, QStringLiteral("-vf"), QStringLiteral("boxblur=12:2"), QStringLiteral("-c:v"),
               QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:a"),
               QStringLiteral("copy"), QStringLiteral("-f"), QStringLiteral("mp4"), output});
    return output;
}

}  // namespace kivo::test
