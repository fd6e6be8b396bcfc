#pragma once

// The watermark engine's ffmpeg runner: one ffmpeg run with its progress mapped into the caller's
// bar, for the single-pass encode and for every burst, copy and concat step of the hidden route.
//
// Reads ffmpeg's "-progress pipe:1" keys from standard output and the statistics "time=" figure
// from standard error, complete lines only; a watchdog stops a child whose progress has been stale
// for more than 12 s (checks 8 s after the start, then every 3 s).

#include "Platform/Foundation/Task.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kivo::WatermarkFFmpegRunner {

using StageUpdate = std::function<void(const QString&)>;
using LogUpdate = std::function<void(const QString&)>;
using Progress = std::function<void(double)>;
using ProgressMapper = std::function<double(double)>;

// Runs ffmpeg with `arguments` (the last element is the output path, which is returned; callers
// pass "-progress" "pipe:1" and "-stats_period" "0.5").
//
// - logUpdate gets "ffmpeg start: <output file name>", then stageUpdate gets `stageLabel`, then
//   progress gets the start report (mapper(0), else 0.02), all on the calling thread.
// - Later reports come from the runner's I/O thread, in order per stream: for a time t of
//   `totalDuration` (only when totalDuration > 0), r = t / totalDuration clamped to 0...1 and the
//   report is mapper(r), else 0.02 + 0.96 * r; "progress=end" reports mapper(1), else 0.98.
// - logUpdate also gets "ffmpeg watchdog: stale progress <s>s" when the watchdog stops the child
//   and "ffmpeg launch failed: <reason>" when ffmpeg cannot be started. Standard error is not
//   logged.
// - stopToken (optional): when cancelled the child is stopped and CancellationError thrown.
//
// Errors: ChildProcessError when ffmpeg cannot be started; VideoProcessingError::exportFailed on
// any exit status other than 0, a stop by the watchdog included. Partial output is the caller's.
QString run(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
            const StageUpdate& stageUpdate, const LogUpdate& logUpdate, const Progress& progress,
            const QString& stageLabel, const ProgressMapper& progressMapper = {},
            std::shared_ptr<CancellationState> stopToken = nullptr);

}  // namespace kivo::WatermarkFFmpegRunner
