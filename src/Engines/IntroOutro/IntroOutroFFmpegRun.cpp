/*
 * Runs ffmpeg for both ffmpeg routes. runFFmpeg adapts the arguments to the available encoders,
 * adds the colour options and hands the result to FFmpegRunner, or to a replacement set through
 * setFFmpegRunForTesting and guarded by a mutex.
 */
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"

#include "Platform/Foundation/Task.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Tools/FFmpegRunner.h"

#include <mutex>

namespace kivo::IntroOutroOverlayEngine::detail {

namespace {

std::mutex runHookMutex;
FFmpegRun runHook;

RunResult runWithRunner(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
                        const LogUpdate& logUpdate, const Progress& progress) {
    // A cancelled batch stops the running ffmpeg, and its progress stops with it.
    const FFmpegRunner::Result result =
        FFmpegRunner::run(ffmpegPath, arguments, totalDuration, RunEvents{.log = logUpdate, .progress = progress},
                          FFmpegRunner::introOutro());
    return {result.outputURL, result.hadTimestampWarning};
}

}  // namespace

RunResult runFFmpeg(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
                    const LogUpdate& logUpdate, const Progress& progress, const EncodedColour& colour) {
    FFmpegRun run;
    {
        // Copied under the lock and called after it, so a long run does not block
        // setFFmpegRunForTesting.
        std::lock_guard lock(runHookMutex);
        run = runHook;
    }
    if (!run) run = runWithRunner;
    // A piece of a joined file goes by its source's colour, a whole encode by its chosen output
    // colour. The encoder mapping comes first because the colour options are added to its result.
    const bool hdr = colour.pieceOf ? colour.pieceOf->isHdr() : colour.output.isHdr();
    const QStringList mapped = HardwareEncoders::mapArguments(arguments, !hdr);
    const QStringList runnable =
        colour.pieceOf ? sourceColourArguments(mapped, *colour.pieceOf) : colour.output.encoderArguments(mapped);
    return run(ffmpegPath, runnable, totalDuration, logUpdate, progress);
}

void setFFmpegRunForTesting(FFmpegRun run) {
    std::lock_guard lock(runHookMutex);
    runHook = std::move(run);
}

}  // namespace kivo::IntroOutroOverlayEngine::detail
