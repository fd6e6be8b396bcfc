#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"

#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Tools/FFmpegRunner.h"

#include <mutex>

namespace kivo::IntroOutroOverlayEngine::detail {

namespace {

std::mutex runHookMutex;
FFmpegRun runHook;

RunResult runWithSharedRunner(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
                              const LogUpdate& logUpdate, const Progress& progress) {
    try {
        const QString output = FFmpegRunner::run(ffmpegPath, arguments, std::max(totalDuration, 0.001), {}, logUpdate,
                                                 progress, QStringLiteral("Encoding"),
                                                 FFmpegRunner::ProgressMapper([](double fraction) { return fraction; }),
                                                 Task::currentCancellation());
        return {output, false};
    } catch (const VideoProcessingError&) {
        throw IntroOutroError::ffmpegFailed();
    }
}

}  // namespace

RunResult runFFmpeg(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
                    const LogUpdate& logUpdate, const Progress& progress) {
    FFmpegRun run;
    {
        std::lock_guard lock(runHookMutex);
        run = runHook;
    }
    if (!run) run = runWithSharedRunner;
    return run(ffmpegPath, HardwareEncoders::mapArguments(arguments), totalDuration, logUpdate, progress);
}

void setFFmpegRunForTesting(FFmpegRun run) {
    std::lock_guard lock(runHookMutex);
    runHook = std::move(run);
}

}  // namespace kivo::IntroOutroOverlayEngine::detail
