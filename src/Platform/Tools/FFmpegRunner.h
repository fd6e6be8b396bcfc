#pragma once

// The stand-alone streaming ffmpeg runner: runs ffmpeg once, reports progress parsed from its
// machine-readable progress (standard output) and its statistics (standard error), stops a child
// whose progress stalls, and returns the output path or throws.

#include "Platform/Foundation/Task.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kivo {
class StreamingFFmpegProcess;
}

namespace kivo::FFmpegRunner {

using StageUpdate = std::function<void(const QString&)>;
using LogUpdate = std::function<void(const QString&)>;
using Progress = std::function<void(double)>;
using ProgressMapper = std::function<double(double)>;

// Runs ffmpeg with `arguments` (the last element is the output path, which is returned; callers
// request "-progress" "pipe:1").
//
// - stageUpdate gets `stageLabel` once, then progress gets 0.02, both on the calling thread.
//   Later values come from the runner's I/O thread, in order: 0.02 + 0.96 * r for a time r of
//   `totalDuration` (clamped to 0...1; only when totalDuration > 0) and 0.98 for "progress=end",
//   or `progressMapper` applied to r (to 1 for the end) when given.
// - logUpdate: "ffmpeg start: <output file name>", "ffmpeg watchdog: stale progress <s>s" when a
//   child with no progress for more than 12 s is stopped (checks 8 s after the start, then every
//   3 s), "ffmpeg launch failed: <reason>".
// - stopToken: when it is cancelled the child is stopped and CancellationError thrown (an
//   already cancelled token launches nothing). The output file is left to the caller.
//
// Errors: ChildProcessError when ffmpeg cannot be started; VideoProcessingError::exportFailed on
// any exit status other than 0, a stop by the watchdog included.
QString run(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
            const StageUpdate& stageUpdate, const LogUpdate& logUpdate, const Progress& progress,
            const QString& stageLabel = QStringLiteral("Encoding"),
            const std::optional<ProgressMapper>& progressMapper = std::nullopt,
            std::shared_ptr<CancellationState> stopToken = nullptr);

// Starts the configured child (nothing when stopToken is already cancelled), waits for it while
// stopToken can stop it, and turns the outcome into the errors run() documents: CancellationError,
// ChildProcessError (logged as "ffmpeg launch failed: <reason>"), VideoProcessingError::exportFailed.
void launchAndWait(StreamingFFmpegProcess& process, const std::shared_ptr<CancellationState>& stopToken,
                   const std::function<void(const QString&)>& log);

}  // namespace kivo::FFmpegRunner
