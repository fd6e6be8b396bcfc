/*
 * Drives one ffmpeg process from launch to result, with the differences between callers held in an
 * options value. Handlers for the two output streams turn lines into progress, log lines and a
 * timestamp-warning flag while the calling thread waits for the child. Once the wait is over,
 * cancellation is judged first, then failure, and only then is a result returned. The presets at
 * the end fill in the options, and each takes the cancellation flag of the task that is current
 * when the preset is built, so a preset belongs in the task that will run it.
 */
#include "Platform/Tools/FFmpegRunner.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kivo {

namespace {

// NaN needs its own test: it fails every comparison, so clamp would hand it back unchanged.
double clampedFraction(double value) { return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0); }

// "out_time_ms=" anywhere in the line: the fraction of `totalDuration`; a value that is not a
// number counts as 0. None for other lines.
std::optional<double> anywhereOutTimeFraction(const QString& line, double totalDuration) {
    if (!line.contains(QLatin1String("out_time_ms="))) return std::nullopt;
    const auto pieces = QStringView(line).split(u'=', Qt::SkipEmptyParts);
    // The number is taken after the last "=". "out_time_ms=2500000" with a total of 10 is 2.5 s,
    // hence 0.25. With nothing after the "=", the key itself is the last piece, fails to parse and
    // counts as 0.
    const double microseconds = pieces.isEmpty() ? 0.0 : Numbers::parseDouble(pieces.last().trimmed()).value_or(0.0);
    const double divisor = totalDuration > 0.001 ? totalDuration : 0.001;
    return clampedFraction(microseconds / 1'000'000.0 / divisor);
}

}  // namespace

FFmpegRunner::Result FFmpegRunner::run(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
                                       const RunEvents& events, const Options& options) {
    const QString output = StreamingFFmpegProcess::outputPath(arguments);
    const auto log = [&events](const QString& line) { events.reportLog(line); };
    const std::shared_ptr<CancellationState>& stopToken = options.stopToken;
    const auto stopped = [&stopToken] { return stopToken && stopToken->isCancelled(); };
    const auto deliver = [&](double value) {
        // The flag is read again for each report, so progress stops as soon as cancellation is
        // set; log and stage reports don't pass through this gate. A run without a stop token is
        // never considered stopped.
        if (!stopped()) events.reportProgress(value);
    };
    const auto mapped = [&options](double fraction) { return options.mapper ? options.mapper(fraction) : fraction; };
    // A time of the run, as progress: only against a positive total.
    const auto reportTime = [&](double seconds) {
        // Written as a negation so that a NaN total is refused along with zero and negative ones.
        // The false result passes on to the line handler, which then reports that the line gave no
        // progress.
        if (!(totalDuration > 0)) return false;
        deliver(mapped(clampedFraction(seconds / totalDuration)));
        return true;
    };
    // Set from the standard-error handler and read by the calling thread after the wait, hence
    // atomic.
    std::atomic<bool> hadTimestampWarning{false};

    StreamingFFmpegProcess::Configuration configuration;
    configuration.ffmpegPath = ffmpegPath;
    configuration.arguments = arguments;
    configuration.lineSplitting = options.lineSplitting;
    if (options.progressKeys == ProgressKeys::standard) {
        configuration.stdoutLine = [&](const QString& line) {
            if (FFmpegProgress::isEnd(line)) {
                // The end marker needs no total duration, and it goes through the mapper too, so
                // the bar stops at the top of the run's own scale rather than at 1.
                deliver(mapped(1.0));
                return true;
            }
            if (const auto seconds = FFmpegProgress::outTimeSeconds(line)) return reportTime(*seconds);
            return false;
        };
    } else {
        configuration.stdoutLine = [&](const QString& line) {
            const auto fraction = anywhereOutTimeFraction(line, totalDuration);
            if (!fraction) return false;
            deliver(mapped(*fraction));
            return true;
        };
    }
    // Statistics times are used only with the standard keys. The intro/outro preset leaves
    // statisticsTime at its default of true, and this condition is what turns it off there.
    const bool statisticsTime = options.statisticsTime && options.progressKeys == ProgressKeys::standard;
    configuration.stderrLine = [&, statisticsTime](const QString& line) {
        if (isTimestampWarning(line)) hadTimestampWarning.store(true, std::memory_order_relaxed);
        if (options.logErrorLines) log(line);
        if (!statisticsTime) return false;
        const auto seconds = FFmpegProgress::statisticsTimeSeconds(line);
        return seconds && reportTime(*seconds);
    };
    if (options.watchdog) {
        StreamingFFmpegProcess::Watchdog watchdog;
        watchdog.onStall = [&](double staleSeconds) {
            log(QStringLiteral("ffmpeg watchdog: stale progress ") + Numbers::fixed(staleSeconds, 1) + QStringLiteral("s"));
        };
        configuration.watchdog = watchdog;
    }
    StreamingFFmpegProcess process(std::move(configuration));

    if (options.logStart) log(QStringLiteral("ffmpeg start: ") + QFileInfo(output).fileName());
    if (!options.stageLabel.isEmpty()) events.reportStage(options.stageLabel);
    if (options.startReport) deliver(*options.startReport);

    // Builds the error instead of throwing it, so the throw stays visible at both call sites; the
    // output file is removed first when the options ask for it.
    const auto cancelled = [&] {
        if (options.deleteOutputOnCancel && !output.isEmpty()) FileOps::removeFile(output);  // a failure is ignored
        return CancellationError();
    };
    // Last check before the launch. The start log line and the stage have already gone out by now,
    // while the start report was held back if the flag was set.
    if (stopped()) throw cancelled();
    try {
        process.start();
    } catch (const ChildProcessError& error) {
        if (options.logLaunchFailure) log(QStringLiteral("ffmpeg launch failed: ") + describe(error));
        throw;
    }
    CancellationRegistration registration(stopToken, process.stopHandle());
    const StreamingFFmpegProcess::Outcome outcome = process.wait();
    // Ends the link between the stop token and the child once the child is done, before the
    // outcome is judged.
    registration.reset();

    // Has to come before the outcome check: a child stopped by cancellation can also look like a
    // failed one, and the caller would get an export error instead of a cancellation.
    if (stopped()) throw cancelled();
    // ffmpeg exits with 0 even when it could not finish the file (a full disk, an index larger
    // than the room kept for it): such a file is not whole. A full disk is what the user reads
    // then, not ffmpeg's last lines; the logs keep both.
    if (!outcome.status.success() || outcome.stalled || outcome.trailerFailed || outcome.noSpaceLeft) {
        const QString exitCause = outcome.failureCause();
        const QString cause = outcome.noSpaceLeft ? noSpaceCause(output) : exitCause;
        // On a full disk the logs get both texts, joined by "; ", while the error carries only the
        // disk's cause.
        const QString logged = outcome.noSpaceLeft ? cause + QStringLiteral("; ") + exitCause : exitCause;
        const QString where = QFileInfo(output).fileName() + QStringLiteral(": ") + logged;
        Log::system(options.logCategory ? options.logCategory() : lcTools(), options.systemLogPrefix + where);
        if (options.logFailure) log(QStringLiteral("ffmpeg failed: ") + where);
        // The window says why in ffmpeg's own error line (or that ffmpeg stalled or was killed);
        // the cause above stays for the logs.
        const QString reason = outcome.noSpaceLeft ? cause : outcome.failureReason(arguments);
        // The engine's own error and the default one both pass through the catch below. If fail is
        // empty or returns without throwing, the default error is thrown, so a failed run can't
        // reach the result.
        try {
            if (options.fail) options.fail(cause);
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, cause);
        } catch (Error& error) {
            // A reason that the thrower already set is kept. The bare rethrow preserves the
            // error's concrete type, which callers may catch by.
            if (error.reason().isEmpty() && !reason.isEmpty()) error.setReason(reason);
            throw;
        }
    }
    return Result{output, hadTimestampWarning.load(std::memory_order_relaxed)};
}

// ---- the engines' runs ---------------------------------------------------------------------------

FFmpegRunner::Options FFmpegRunner::standalone(const QString& stageLabel, ProgressMapper mapper) {
    Options options;
    options.lineSplitting = StreamingFFmpegProcess::LineSplitting::parseTail;
    // An empty mapper is replaced here, so options from this preset never carry an empty one.
    options.mapper = mapper ? std::move(mapper) : ProgressMapper(FFmpegProgress::mappedFraction);
    options.startReport = 0.02;
    options.stageLabel = stageLabel;
    options.logStart = true;
    options.logLaunchFailure = true;
    options.logFailure = true;
    options.stopToken = Task::currentCancellation();
    return options;
}

FFmpegRunner::Options FFmpegRunner::watermark(const QString& stageLabel, ProgressMapper mapper) {
    Options options = standalone(stageLabel, mapper);
    options.lineSplitting = StreamingFFmpegProcess::LineSplitting::completeLines;
    // Calling the mapper directly relies on standalone having filled it; an empty std::function
    // would throw. The first report thus sits at the start of the same scale as the later ones.
    options.startReport = options.mapper(0.0);
    return options;
}

FFmpegRunner::Options FFmpegRunner::introOutro() {
    // The mapper stays empty, so run reports the plain fraction, and with no start report set the
    // first progress comes from ffmpeg's output.
    Options options;
    options.lineSplitting = StreamingFFmpegProcess::LineSplitting::perChunk;
    options.progressKeys = ProgressKeys::outTimeAnywhere;
    options.logErrorLines = true;
    options.logFailure = true;
    options.watchdog = false;
    options.stopToken = Task::currentCancellation();
    options.fail = [](const QString& cause) {
        throw Error(QLatin1String(introOutroErrorDomain), introOutroFailedCode, QStringLiteral("ffmpeg failed"), cause);
    };
    return options;
}

FFmpegRunner::Options FFmpegRunner::join() {
    Options options;
    options.lineSplitting = StreamingFFmpegProcess::LineSplitting::parseTail;
    options.mapper = FFmpegProgress::mappedFraction;
    options.startReport = 0.02;
    options.stopToken = Task::currentCancellation();
    options.deleteOutputOnCancel = true;
    options.systemLogPrefix = QStringLiteral("Join ffmpeg failed: ");
    options.logCategory = lcJoin;
    options.fail = [](const QString& cause) { throw VideoJoinerError(VideoJoinerErrorCode::exportFailed, cause); };
    return options;
}

FFmpegRunner::Options FFmpegRunner::encodeFallback() {
    Options options;
    options.lineSplitting = StreamingFFmpegProcess::LineSplitting::completeLines;
    options.statisticsTime = false;
    // Half way gives 0.04 + 0.86 * 0.5 = 0.47, and the end gives 0.9, which leaves the last tenth
    // of the bar unused by this run.
    options.mapper = [](double fraction) { return fraction <= 0 ? 0.04 : 0.04 + 0.86 * std::min(fraction, 1.0); };
    options.watchdog = false;
    options.stopToken = Task::currentCancellation();
    options.logCategory = lcEncode;
    return options;
}

bool FFmpegRunner::isTimestampWarning(QStringView line) {
    // Lower-casing first lets the phrases match whatever capitals the line uses, such as
    // "Non-monotonic DTS"; any one of them is enough.
    const QString lower = line.toString().toLower();
    return lower.contains(QLatin1String("non-monotonic dts")) ||
           lower.contains(QLatin1String("non monotonically increasing dts")) ||
           lower.contains(QLatin1String("timestamp discontinuity"));
}

}  // namespace kivo
