#pragma once

// The intro/outro engine's ffmpeg runner: the lighter sibling of the watermark runner. Progress is
// a plain fraction 0...1 (the caller maps it), every standard-error line goes to the log, and the
// result says whether ffmpeg complained about timestamps. No watchdog, no stage line.

#include "Platform/Foundation/Task.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <memory>

namespace kivo {

struct FFmpegRunResult {
    QString outputURL;  // the last argument
    // A standard-error line of this run named a timestamp problem (isTimestampWarning).
    bool hadTimestampWarning = false;

    friend bool operator==(const FFmpegRunResult&, const FFmpegRunResult&) = default;
};

namespace IntroOutroFFmpegRunner {

using StageUpdate = std::function<void(const QString&)>;
using LogUpdate = std::function<void(const QString&)>;
using Progress = std::function<void(double)>;

// Domain and code of the error thrown when ffmpeg exits with a status other than 0.
inline constexpr const char* errorDomain = "KivoVideo";
inline constexpr int ffmpegFailedCode = 1007;

// True when the line, in lower case, holds "non-monotonic dts", "non monotonically increasing dts"
// or "timestamp discontinuity".
bool isTimestampWarning(QStringView line);

// Runs ffmpeg with `arguments` (the last element is the output path; callers pass "-progress"
// "pipe:1").
//
// - Each read of standard output is split by itself into lines (no carry-over); every line holding
//   "out_time_ms=" reports value / 1e6 / max(totalDuration, 0.001) clamped to 0...1, with an
//   unparsable value counting as 0. Nothing is reported at the start or the end.
// - Every non-empty standard-error line goes to logUpdate trimmed, in its own letter case.
// - stageUpdate is accepted and not called.
// - Callbacks arrive on the runner's I/O thread; stopToken (optional) stops the child and throws
//   CancellationError.
//
// Errors: ChildProcessError when ffmpeg cannot be started (nothing logged); kivo::Error with domain
// "KivoVideo", code 1007, message "ffmpeg failed" on any exit status other than 0. Partial output
// is the caller's.
FFmpegRunResult run(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
                    const StageUpdate& stageUpdate, const LogUpdate& logUpdate, const Progress& progress,
                    std::shared_ptr<CancellationState> stopToken = nullptr);

}  // namespace IntroOutroFFmpegRunner

}  // namespace kivo
