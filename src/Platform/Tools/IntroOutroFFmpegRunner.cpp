/*
 * Runs ffmpeg once and passes its output on through plain callbacks. Standard output is turned
 * into a fraction of the total duration, and standard error feeds the log callback and a
 * timestamp-warning flag. The calling thread starts the child, links it to the stop token, waits,
 * and then checks cancellation before the exit status. The handlers capture local variables and
 * parameters by reference, which works because run stays in its frame until the wait is over.
 */
#include "Platform/Tools/IntroOutroFFmpegRunner.h"

#include "Platform/Foundation/Numbers.h"
#include "Platform/Tools/StreamingFFmpegProcess.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kivo::IntroOutroFFmpegRunner {

namespace {

// The fraction a progress line reports, or none for a line without "out_time_ms=".
std::optional<double> outTimeFraction(const QString& line, double totalDuration) {
    if (!line.contains(QLatin1String("out_time_ms="))) return std::nullopt;
    const auto pieces = QStringView(line).split(u'=', Qt::SkipEmptyParts);
    // With a total of 8, "out_time_ms=2000000" is 2 s and gives 0.25. An empty value leaves the
    // key as the last piece, which doesn't parse and becomes 0.
    const double microseconds = pieces.isEmpty() ? 0.0 : Numbers::parseDouble(pieces.last().trimmed()).value_or(0.0);
    const double divisor = totalDuration > 0.001 ? totalDuration : 0.001;
    const double fraction = microseconds / 1'000'000.0 / divisor;
    // Clamp would let NaN through, so it is mapped to 0 first; times beyond the total stop at 1.
    return std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
}

}  // namespace

bool isTimestampWarning(QStringView line) {
    const QString lower = line.toString().toLower();
    return lower.contains(QLatin1String("non-monotonic dts")) ||
           lower.contains(QLatin1String("non monotonically increasing dts")) ||
           lower.contains(QLatin1String("timestamp discontinuity"));
}

FFmpegRunResult run(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
                    const StageUpdate& /*stageUpdate*/, const LogUpdate& logUpdate, const Progress& progress,
                    std::shared_ptr<CancellationState> stopToken) {
    // Shared between the standard-error handler and the calling thread, which reads it after the
    // wait.
    std::atomic<bool> hadTimestampWarning{false};

    StreamingFFmpegProcess::Configuration configuration;
    configuration.ffmpegPath = ffmpegPath;
    configuration.arguments = arguments;
    configuration.lineSplitting = StreamingFFmpegProcess::LineSplitting::perChunk;
    configuration.stdoutLine = [&](const QString& line) {
        const auto fraction = outTimeFraction(line, totalDuration);
        if (!fraction) return false;
        if (progress) progress(*fraction);
        // The line counts as progress even when the caller gave no progress callback.
        return true;
    };
    configuration.stderrLine = [&](const QString& line) {
        if (isTimestampWarning(line)) hadTimestampWarning.store(true, std::memory_order_relaxed);
        if (logUpdate) logUpdate(line);
        // Standard error is never counted as progress here, whatever the line holds.
        return false;
    };
    StreamingFFmpegProcess process(std::move(configuration));

    // A flag that is already set ends the run before any child exists.
    if (stopToken && stopToken->isCancelled()) throw CancellationError();
    process.start();  // ChildProcessError goes to the caller unlogged
    CancellationRegistration registration(stopToken, process.stopHandle());
    const auto outcome = process.wait();
    registration.reset();

    // Checked ahead of the exit status, since a stopped child may also exit with a failure; the
    // caller then sees a cancellation, not "ffmpeg failed".
    if (stopToken && stopToken->isCancelled()) throw CancellationError();
    if (!outcome.status.success()) {
        throw Error(QLatin1String(errorDomain), ffmpegFailedCode, QStringLiteral("ffmpeg failed"));
    }
    return FFmpegRunResult{StreamingFFmpegProcess::outputPath(arguments),
                           hadTimestampWarning.load(std::memory_order_relaxed)};
}

}  // namespace kivo::IntroOutroFFmpegRunner
