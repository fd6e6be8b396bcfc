/*
 * Runs one ffmpeg command and turns its output into stage, log and progress callbacks, then
 * returns the output path. run() wires the parsers to a Reporter, announces the start and hands
 * the process to FFmpegRunner::launchAndWait. The handlers refer to run()'s own locals and
 * parameters, so they must not outlive the call.
 */
#include "Platform/Tools/WatermarkFFmpegRunner.h"

#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Tools/FFmpegRunner.h"
#include "Platform/Tools/StreamingFFmpegProcess.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace kivo::WatermarkFFmpegRunner {

namespace {

// Turns the run's own fraction (or its end) into the value the caller sees.
struct Reporter {
    const Progress& progress;
    const ProgressMapper& mapper;
    const std::shared_ptr<CancellationState>& stopToken;

    // A stopped run reports nothing more: what ffmpeg prints on its way out would move the
    // cancelled job's bar.
    void deliver(double value) const {
        if (progress && !(stopToken && stopToken->isCancelled())) progress(value);
    }
    void start() const { deliver(mapper ? mapper(0.0) : 0.02); }
    // Without a mapper, 0 gives 0.02 and 1 gives 0.98, matching start() and end().
    void fraction(double r) const { deliver(mapper ? mapper(r) : FFmpegProgress::mappedFraction(r)); }
    void end() const { deliver(mapper ? mapper(1.0) : 0.98); }
};

}  // namespace

QString run(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
            const StageUpdate& stageUpdate, const LogUpdate& logUpdate, const Progress& progress,
            const QString& stageLabel, const ProgressMapper& progressMapper,
            std::shared_ptr<CancellationState> stopToken) {
    const QString output = StreamingFFmpegProcess::outputPath(arguments);
    const auto log = [&logUpdate](const QString& line) {
        if (logUpdate) logUpdate(line);
    };
    const Reporter reporter{progress, progressMapper, stopToken};

    StreamingFFmpegProcess::Configuration configuration;
    configuration.ffmpegPath = ffmpegPath;
    configuration.arguments = arguments;
    // A partial "out_time_us=12" cut from "out_time_us=12000000" would read as a far smaller time,
    // so tails wait for their line break.
    configuration.lineSplitting = StreamingFFmpegProcess::LineSplitting::completeLines;
    StreamingFFmpegProcess::parseProgress(
        configuration,
        [&](double seconds) {
            // The negated test also catches a NaN duration; such a run reports no fractions.
            if (!(totalDuration > 0)) return false;
            const double r = seconds / totalDuration;
            // NaN is handled first because clamp would pass it through. At 15 s of 60 s, r is
            // 0.25, shown as 0.26 without a mapper.
            reporter.fraction(std::isnan(r) ? 0.0 : std::clamp(r, 0.0, 1.0));
            return true;
        },
        [&] { reporter.end(); });
    StreamingFFmpegProcess::Watchdog watchdog;
    watchdog.onStall = [&](double staleSeconds) {
        log(QStringLiteral("ffmpeg watchdog: stale progress ") + Numbers::fixed(staleSeconds, 1) + QStringLiteral("s"));
    };
    // With the default timings, a child silent from the start passes the checks at 8 s and 11 s
    // and is stopped at 14 s.
    configuration.watchdog = watchdog;
    StreamingFFmpegProcess process(std::move(configuration));

    log(QStringLiteral("ffmpeg start: ") + QFileInfo(output).fileName());
    if (stageUpdate) stageUpdate(stageLabel);
    // Sent before the launch, so the starting value cannot follow a real fraction.
    reporter.start();

    FFmpegRunner::launchAndWait(process, stopToken, log);
    return output;
}

}  // namespace kivo::WatermarkFFmpegRunner
