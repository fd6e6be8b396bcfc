#pragma once

// The join engine's ffmpeg step: runs one ffmpeg command, turns its progress output into a
// fraction of the step, stops a stalled child, and stops the child when the join is cancelled.

#include "Engines/Join/VideoJoiner.h"

#include <QString>
#include <QStringList>

namespace kivo::VideoJoiner {

// Runs ffmpeg with `arguments` (the whole command line after the program name; the last element
// is the output path, which is returned). Callers put "-progress" "pipe:1" into the list.
//
// - progress: 0.02 on the calling thread before the launch, then each parsed value (always in
//   0.02 ... 0.98) from the runner's I/O thread, in order; none after the call has returned.
//   Times count against `totalDuration` (seconds) only when it is above 0; "progress=end" gives
//   0.98 regardless.
// - A run with no accepted progress for more than 12 s (checked 8 s after the start and then
//   every 3 s) is stopped and fails.
// - The join's token (JoinCancellationContext) and the current task's cancellation stop the
//   child; the output file is then deleted and CancellationError thrown. A token already
//   cancelled launches nothing.
//
// Errors: ChildProcessError when ffmpeg cannot be started; VideoJoinerError::exportFailed on an
// exit status other than 0, a file ffmpeg could not finish (its trailer failed), or a stop by
// the watchdog (the partial output is left in place).
QString runFFmpeg(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
                  const ProgressCallback& progress);

}  // namespace kivo::VideoJoiner
