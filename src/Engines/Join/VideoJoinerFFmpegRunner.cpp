#include "Engines/Join/VideoJoinerFFmpegRunner.h"

#include "Platform/Foundation/Task.h"
#include "Platform/Tools/FFmpegRunner.h"

namespace kivo::VideoJoiner {

QString runFFmpeg(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
                  const ProgressCallback& progress) {
    FFmpegRunner::Options options = FFmpegRunner::join();
    // The join's token stops the child as well as the task: its one operation handler is this
    // run's stop while the run lasts.
    const std::shared_ptr<JoinCancellationToken> token = JoinCancellationContext::current();
    if (token) {
        options.stopToken = CancellationState::makeLinked({options.stopToken, token->state()});
        token->registerOperationCancellation([stop = options.stopToken] { stop->cancel(); });
    }
    struct ClearOnExit {
        JoinCancellationToken* token;
        ~ClearOnExit() {
            if (token) token->clearOperationCancellation();
        }
    } clear{token.get()};
    return FFmpegRunner::run(ffmpegPath, arguments, totalDuration, RunEvents::progressOnly(progress), options).outputURL;
}

}  // namespace kivo::VideoJoiner
