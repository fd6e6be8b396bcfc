// The clips' damage check on two long files: how long it takes (wall and processor) and how much
// memory its stretches hold at once, against one read of the file's sound by ffmpeg.
//
//   - a 2 h Matroska film whose sound ends after 10 s (goal: about the time of one read of its
//     sound: every stretch reads only its own span, not on to the file's end);
//   - a 2 h 60 fps MP4, whose index lists every packet (goal: a few hundred MB at most, whatever
//     the number of cores).
//
//   SourceDamageBench [file ...]   (default: the two generated films, kept in the temporary folder)

#include "BenchSupport.h"

#include "Engines/Shared/SourceDamage.h"
#include "Platform/Foundation/Error.h"

#include <QCoreApplication>
#include <QFile>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace kivo;

namespace {

// A film of `seconds` made of a 10 s piece looped by stream copy, so that hours are made in
// seconds: in Matroska with the sound of the first piece only, in MP4 with the sound looped too.
// Made once and kept.
QString loopedFilm(const QString& name, int frameRate, int seconds, const QString& container) {
    const QString file = QDir::temp().filePath(QStringLiteral("kivo-bench/damage/") + name);
    if (QFileInfo(file).size() > 0) return file;
    QDir().mkpath(QFileInfo(file).absolutePath());
    const QString piece = QDir::temp().filePath(QStringLiteral("kivo-bench/damage/piece-%1.mp4").arg(frameRate));
    const QString tone = QStringLiteral("sine=frequency=440:sample_rate=48000:duration=10");
    const auto run = [](const QStringList& arguments) {
        const auto result = ChildProcess::run(bench::ffmpeg(), QStringList{QStringLiteral("-nostdin"), QStringLiteral("-v"),
                                                                           QStringLiteral("error"), QStringLiteral("-y")} +
                                                                   arguments);
        if (!result.status.success()) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", result.standardError.constData());
            std::exit(1);
        }
    };
    run({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("testsrc2=size=320x240:rate=%1:duration=10").arg(frameRate), QStringLiteral("-f"), QStringLiteral("lavfi"),
         QStringLiteral("-i"), tone, QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"),
         QStringLiteral("ultrafast"), QStringLiteral("-g"), QString::number(frameRate), QStringLiteral("-c:a"), QStringLiteral("aac"),
         piece});
    const QString partial = file + QStringLiteral(".part.") + container;
    const QString loops = QString::number(seconds / 10 - 1);
    if (container == u"mkv") {
        // The picture looped; the sound of the first piece only.
        run({QStringLiteral("-stream_loop"), loops, QStringLiteral("-i"), piece, QStringLiteral("-i"), piece, QStringLiteral("-map"),
             QStringLiteral("0:v"), QStringLiteral("-map"), QStringLiteral("1:a"), QStringLiteral("-c"), QStringLiteral("copy"),
             partial});
    } else {
        run({QStringLiteral("-stream_loop"), loops, QStringLiteral("-i"), piece, QStringLiteral("-c"), QStringLiteral("copy"),
             partial});
    }
    if (!QFile::rename(partial, file)) std::exit(1);
    return file;
}

double processorSeconds() {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    return static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
           static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
}

// The process's resident memory, in MB.
double residentMB() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2) return 0;
    return static_cast<double>(fields[1].toLongLong() * sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void measure(const QString& file) {
    // One read of the file's sound, decoded by ffmpeg.
    auto start = bench::Clock::now();
    ChildProcess::run(bench::ffmpeg(), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                        QStringLiteral("-i"), file, QStringLiteral("-map"), QStringLiteral("0:a"),
                                        QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    const double soundRead = bench::secondsSince(start);

    const double before = residentMB();
    std::atomic<bool> running{true};
    double peak = before;
    std::thread sampler([&] {
        while (running) {
            peak = std::max(peak, residentMB());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const double processor = processorSeconds();
    start = bench::Clock::now();
    QString verdict = QStringLiteral("intact");
    try {
        SourceDamage::checkAllIntact({{file}});
    } catch (const std::exception& error) {
        verdict = describe(error);
    }
    const double wall = bench::secondsSince(start);
    running = false;
    sampler.join();
    std::printf("%s: checked in %.2f s wall, %.2f s processor, %.0f MB held at most (%s); ffmpeg reads its sound in %.2f s\n",
                qPrintable(QFileInfo(file).fileName()), wall, processorSeconds() - processor, peak - before, qPrintable(verdict),
                soundRead);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    QStringList files;
    for (int i = 1; i < argc; ++i) files << QString::fromLocal8Bit(argv[i]);
    if (files.isEmpty()) {
        files << loopedFilm(QStringLiteral("2h sound 10s.mkv"), 25, 7200, QStringLiteral("mkv"))
              << loopedFilm(QStringLiteral("2h 60fps.mp4"), 60, 7200, QStringLiteral("mp4"));
    }
    for (const QString& file : files) measure(file);
    return 0;
}
