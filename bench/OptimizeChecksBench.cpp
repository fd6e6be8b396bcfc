// Smart Optimize on a 60 s 1080p clip at 20 Mbit/s with key frames every 2 s: how much of the
// run goes to the checks of the encoded file (timeline and SSIM samples) against the encode
// itself (goal: at most 25 %), and how long the analysis before the encode takes (source
// inspection and motion). Reads the stage times from the optimizer's own log lines; run it again
// through farm-bench to time the whole process.
//
//   OptimizeChecksBench [clip]     (default: a generated clip kept in the temporary folder)

#include "BenchSupport.h"

#include "Engines/Optimize/VideoOptimizer.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Numbers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/resource.h>

#include <cstdio>
#include <map>

using namespace kivo;

namespace {

// The seconds of the "t=" field of the first line that starts with `prefix`; 0 when absent.
double stageSeconds(const QStringList& lines, const QString& prefix) {
    for (const QString& line : lines) {
        if (!line.startsWith(prefix)) continue;
        const qsizetype at = line.indexOf(QStringLiteral("t="));
        if (at < 0) return 0;
        QString value = line.mid(at + 2).section(QLatin1Char(' '), 0, 0);
        value.chop(1);  // the trailing "s"
        return Numbers::parseDouble(value).value_or(0);
    }
    return 0;
}

// Processor seconds of this process and of its finished children (the ffmpeg runs).
double processorSeconds() {
    const auto seconds = [](const rusage& usage) {
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self) + seconds(children);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString source = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                    : bench::generatedClip({QStringLiteral("kivo-bench/optimize/1080p-60s-20M-gop2s.mp4"), 30, 60, 440,
                                                            QStringLiteral("ultrafast"),
                                                            {QStringLiteral("-b:v"), QStringLiteral("20M"), QStringLiteral("-maxrate"),
                                                             QStringLiteral("20M"), QStringLiteral("-bufsize"), QStringLiteral("20M"),
                                                             QStringLiteral("-g"), QStringLiteral("60")}});
    // Work on a copy: the run writes beside its input.
    const QString folder = QDir::temp().filePath(QStringLiteral("kivo-bench/optimize/run"));
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    const QString input = QDir(folder).filePath(QStringLiteral("clip.mp4"));
    QFile::copy(source, input);

    QStringList lines;
    std::map<QString, double> cpu;
    VideoOptimizer::Settings settings;
    settings.mode = VideoOptimizer::Mode::automatic;
    try {
        VideoOptimizer::optimize(input, settings, {.log = [&](const QString& line) {
            // The processor time at the stage lines: the load of the machine does not change it.
            for (const char* mark : {"stage encode=running", "stage encode=done", "stage validate timeline=running",
                                     "stage validate quality=done"}) {
                if (line.startsWith(QLatin1String(mark))) cpu[QString::fromLatin1(mark)] = processorSeconds();
            }
            lines << line;
        }});
    } catch (...) {
        std::fprintf(stderr, "optimize failed: %s\n%s\n", qPrintable(describeCurrentException()), qPrintable(lines.join(QLatin1Char('\n'))));
        return 1;
    }
    const double inspection = stageSeconds(lines, QStringLiteral("stage inspect source=done"));
    const double motion = stageSeconds(lines, QStringLiteral("stage inspect motion=done"));
    const double encode = stageSeconds(lines, QStringLiteral("stage encode=done"));
    const double timeline = stageSeconds(lines, QStringLiteral("stage validate timeline=done"));
    const double ssim = stageSeconds(lines, QStringLiteral("stage validate quality=done"));
    const double checks = timeline + ssim;
    const double analysis = inspection + motion;
    for (const QString& line : lines) std::printf("%s\n", qPrintable(line));
    std::printf("inspect %.3fs motion %.3fs timeline %.3fs ssim %.3fs encode %.3fs -> checks/encode %.1f %% "
                "(goal <= 25 %%), analysis/encode %.1f %%\n",
                inspection, motion, timeline, ssim, encode, encode > 0 ? 100.0 * checks / encode : 0.0,
                encode > 0 ? 100.0 * analysis / encode : 0.0);
    const double encodeCpu = cpu[QStringLiteral("stage encode=done")] - cpu[QStringLiteral("stage encode=running")];
    const double checksCpu =
        cpu[QStringLiteral("stage validate quality=done")] - cpu[QStringLiteral("stage validate timeline=running")];
    std::printf("processor time: checks %.3fs encode %.3fs -> %.1f %%\n", checksCpu, encodeCpu,
                encodeCpu > 0 ? 100.0 * checksCpu / encodeCpu : 0.0);
    QDir(folder).removeRecursively();
    return encode > 0 ? 0 : 1;
}
