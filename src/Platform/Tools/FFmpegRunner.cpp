#include "Platform/Tools/FFmpegRunner.h"

#include "Platform/Foundation/Log.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Tools/StreamingFFmpegProcess.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace kivo::FFmpegRunner {

QString run(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
            const StageUpdate& stageUpdate, const LogUpdate& logUpdate, const Progress& progress,
            const QString& stageLabel, const std::optional<ProgressMapper>& progressMapper,
            std::shared_ptr<CancellationState> stopToken) {
    const QString output = StreamingFFmpegProcess::outputPath(arguments);
    auto log = [&logUpdate](const QString& line) {
        if (logUpdate) logUpdate(line);
    };
    // A stopped run reports nothing more: what ffmpeg prints on its way out (a last
    // "progress=end", a time of zero) would move the cancelled job's bar.
    auto report = [&progress, &stopToken](double value) {
        if (progress && !(stopToken && stopToken->isCancelled())) progress(value);
    };
    auto reportFraction = [&](double fraction) {
        if (progressMapper && *progressMapper) {
            report((*progressMapper)(fraction));
        } else {
            report(FFmpegProgress::mappedFraction(fraction));
        }
    };
    auto timeFraction = [&](double seconds) {
        if (!(totalDuration > 0)) return false;
        double fraction = seconds / totalDuration;
        fraction = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
        reportFraction(fraction);
        return true;
    };

    StreamingFFmpegProcess::Configuration configuration;
    configuration.ffmpegPath = ffmpegPath;
    configuration.arguments = arguments;
    configuration.lineSplitting = StreamingFFmpegProcess::LineSplitting::parseTail;
    StreamingFFmpegProcess::parseProgress(configuration, timeFraction, [&] {
        if (progressMapper && *progressMapper) {
            report((*progressMapper)(1.0));
        } else {
            report(0.98);
        }
    });
    StreamingFFmpegProcess::Watchdog watchdog;
    watchdog.onStall = [&](double staleSeconds) {
        log(QStringLiteral("ffmpeg watchdog: stale progress ") + Numbers::fixed(staleSeconds, 1) + QStringLiteral("s"));
    };
    configuration.watchdog = watchdog;
    StreamingFFmpegProcess process(std::move(configuration));

    log(QStringLiteral("ffmpeg start: ") + QFileInfo(output).fileName());
    if (stageUpdate) stageUpdate(stageLabel);
    report(0.02);

    FFmpegRunner::launchAndWait(process, stopToken, log);
    return output;
}

void launchAndWait(StreamingFFmpegProcess& process, const std::shared_ptr<CancellationState>& stopToken,
                   const std::function<void(const QString&)>& log) {
    if (stopToken && stopToken->isCancelled()) throw CancellationError();
    try {
        process.start();
    } catch (const ChildProcessError& error) {
        log(QStringLiteral("ffmpeg launch failed: ") + describe(error));
        throw;
    }
    CancellationRegistration registration(stopToken, process.stopHandle());
    const auto outcome = process.wait();
    registration.reset();

    if (stopToken && stopToken->isCancelled()) throw CancellationError();
    if (!outcome.status.success() || outcome.stalled) {
        const QString cause = outcome.failureCause();
        Log::system(lcTools(), QStringLiteral("ffmpeg failed: ") + cause);
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, cause);
    }
}

}  // namespace kivo::FFmpegRunner
