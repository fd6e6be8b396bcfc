#include "Engines/Join/VideoJoinerFFmpegRunner.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Tools/StreamingFFmpegProcess.h"

#include <algorithm>

namespace kivo::VideoJoiner {

namespace {

void deleteOutput(const QString& output) {
    if (!output.isEmpty()) FileOps::removeFile(output);  // a failed deletion is ignored
}

}  // namespace

QString runFFmpeg(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
                  const ProgressCallback& progress) {
    const QString output = StreamingFFmpegProcess::outputPath(arguments);
    const std::shared_ptr<JoinCancellationToken> token = JoinCancellationContext::current();
    const std::shared_ptr<CancellationState> task = Task::currentCancellation();

    auto cancelled = [&] { return (token && token->isCancelled()) || (task && task->isCancelled()); };
    // A cancelled run reports nothing more: what a stopped ffmpeg prints on its way out (a last
    // "progress=end", a time of zero) would move the cancelled job's bar.
    auto report = [&progress, &cancelled](double value) {
        if (progress && !cancelled()) progress(value);
    };
    auto timeFraction = [totalDuration, &report](double seconds) {
        if (!(totalDuration > 0)) return false;
        report(FFmpegProgress::mappedFraction(seconds / totalDuration));
        return true;
    };

    StreamingFFmpegProcess::Configuration configuration;
    configuration.ffmpegPath = ffmpegPath;
    configuration.arguments = arguments;
    configuration.lineSplitting = StreamingFFmpegProcess::LineSplitting::parseTail;
    StreamingFFmpegProcess::parseProgress(configuration, timeFraction, [&] { report(0.98); });
    configuration.watchdog = StreamingFFmpegProcess::Watchdog{};
    StreamingFFmpegProcess process(std::move(configuration));

    report(0.02);
    // A join cancelled before its step starts launches nothing.
    if (cancelled()) {
        deleteOutput(output);
        throw CancellationError();
    }
    process.start();  // ChildProcessError goes to the caller as it is

    const auto stop = process.stopHandle();
    if (token) token->registerOperationCancellation(stop);
    CancellationRegistration taskRegistration(task, stop);

    const auto outcome = process.wait();
    if (token) token->clearOperationCancellation();
    taskRegistration.reset();

    if (cancelled()) {
        deleteOutput(output);
        throw CancellationError();
    }
    // ffmpeg exits with 0 even when it could not finish the file (a full disk, an index larger
    // than the room kept for it): the file is then not whole.
    const bool trailerFailed = std::any_of(outcome.lastErrorLines.begin(), outcome.lastErrorLines.end(),
                                           [](const QString& line) { return line.contains(QLatin1String("Error writing trailer")); });
    if (!outcome.status.success() || outcome.stalled || trailerFailed) {
        const QString cause = outcome.failureCause();
        Log::system(lcJoin(), QStringLiteral("Join ffmpeg failed: ") + cause);
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed, cause);
    }
    return output;
}

}  // namespace kivo::VideoJoiner
