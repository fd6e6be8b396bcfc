#pragma once

// The one ffmpeg runner: runs ffmpeg once as a child process, turns its machine-readable progress
// (standard output) and, where asked, its statistics line (standard error) into progress reports,
// stops a child whose progress stalls, stops it when the run is cancelled, and returns the output
// path or throws an error that carries the exit status and ffmpeg's last error lines.
//
// What differs between the engines' runs (line handling, progress scale, log lines, watchdog,
// the error a failure throws) is an Options value; the presets below are the runs the engines
// make. It reports through the engine's RunEvents (stage, log and progress), on the calling
// thread or the child's I/O thread, never after run() has returned; carrying them to the GUI
// thread is the run helper's work, never the engine's. No progress is reported once the run is
// cancelled: what a stopped ffmpeg prints on its way out (a last "progress=end", a time of zero)
// would move a cancelled job's bar.

#include "Platform/Foundation/RunEvents.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Tools/StreamingFFmpegProcess.h"

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kivo {

class FFmpegRunner {
public:
    using ProgressMapper = std::function<double(double)>;

    enum class ProgressKeys {
        // "out_time_ms=" / "out_time_us=" at a line's start (microseconds both) and the line
        // "progress=end" (reported as mapper(1)); a value that is not a number is skipped, and
        // times count only when totalDuration is above 0.
        standard,
        // "out_time_ms=" anywhere in a line; a value that is not a number counts as 0; a
        // totalDuration at or below 0.001 divides by 0.001; no end report.
        outTimeAnywhere,
    };

    struct Options {
        StreamingFFmpegProcess::LineSplitting lineSplitting = StreamingFFmpegProcess::LineSplitting::parseTail;
        ProgressKeys progressKeys = ProgressKeys::standard;
        // Standard error's statistics "time=HH:MM:SS.ss" counts as progress too.
        bool statisticsTime = true;
        // Turns a fraction 0...1 of totalDuration into the reported value; empty: the fraction.
        ProgressMapper mapper;
        // Reported before the launch, as it is (not mapped), on the calling thread.
        std::optional<double> startReport;
        // Reported as a stage before the launch, when not empty.
        QString stageLabel;
        // Log lines: "ffmpeg start: <output file name>" before the launch, "ffmpeg launch failed:
        // <reason>" when ffmpeg cannot be started, every standard-error line as it comes.
        bool logStart = false;
        bool logLaunchFailure = false;
        bool logErrorLines = false;
        // A failed run also logs "ffmpeg failed: <output file name>: <cause>".
        bool logFailure = false;
        // Stops a child with no progress for more than 12 s (checks 8 s after the start, then
        // every 3 s) and logs "ffmpeg watchdog: stale progress <s>s".
        bool watchdog = true;
        // Stops the child and throws CancellationError when set; an already set flag launches
        // nothing. Every preset takes the calling task's flag.
        std::shared_ptr<CancellationState> stopToken;
        // The output file is deleted when the run is cancelled.
        bool deleteOutputOnCancel = false;
        // A failed run (exit status other than 0, a file ffmpeg could not finish writing, a full
        // disk, a stop by the watchdog) writes `systemLogPrefix` + cause to the system log in
        // this category, then calls `fail` with the cause ("ffmpeg exited with status 1: <last
        // error lines>"; for a full disk "no space left on the disk that holds <folder>", the
        // output's folder), which throws the engine's error. Empty `fail`:
        // VideoProcessingError::exportFailed with the cause. The error thrown gets ffmpeg's error
        // line, or its stall or kill in words (StreamingFFmpegProcess::Outcome::failureReason), as
        // its reason, or the full disk's cause.
        QString systemLogPrefix = QStringLiteral("ffmpeg failed: ");
        const QLoggingCategory& (*logCategory)() = nullptr;
        std::function<void(const QString& cause)> fail;
    };

    struct Result {
        QString outputURL;  // the last argument
        // A standard-error line of this run named a timestamp problem (isTimestampWarning).
        bool hadTimestampWarning = false;

        friend bool operator==(const Result&, const Result&) = default;
    };

    // Runs ffmpeg with `arguments` (the last element is the output path; callers request
    // "-progress" "pipe:1"), reporting its stage, log lines and progress to `events` (their
    // route and phase are not used). Throws ChildProcessError when ffmpeg cannot be started.
    static Result run(const QString& ffmpegPath, const QStringList& arguments, double totalDuration,
                      const RunEvents& events, const Options& options);

    // ---- the engines' runs ----

    // The stand-alone run (Smart Optimize's encode): stage `stageLabel` and 0.02 before the
    // launch, then 0.02 + 0.96 * r (or mapper(r)), 0.98 (or mapper(1)) at the end; start, stall
    // and launch-failure log lines; VideoProcessingError::exportFailed.
    static Options standalone(const QString& stageLabel = QStringLiteral("Encoding"), ProgressMapper mapper = {});
    // The watermark engine's runs: as standalone, complete lines only, and the start report is
    // mapper(0) when a mapper is given.
    static Options watermark(const QString& stageLabel, ProgressMapper mapper = {});
    // The intro/outro engine's runs: the plain fraction (outTimeAnywhere, each read cut by
    // itself), every standard-error line logged, no stage, no watchdog; a failure throws domain
    // "KivoVideo" code 1007 "ffmpeg failed".
    static Options introOutro();
    // The join engine's steps: 0.02 before the launch, 0.02 + 0.96 * r, 0.98 at the end; no log
    // lines; the output is deleted on cancel; VideoJoinerError::exportFailed.
    static Options join();
    // The encoder's fallback transcode: standard output only, 0.04 + 0.86 * r (0.04 for r <= 0),
    // 0.9 at the end, complete lines, no watchdog, no start report.
    static Options encodeFallback();

    // Domain and code of the intro/outro engine's failed run.
    static constexpr const char* introOutroErrorDomain = "KivoVideo";
    static constexpr int introOutroFailedCode = 1007;

    // True when the line, in lower case, holds "non-monotonic dts", "non monotonically increasing
    // dts" or "timestamp discontinuity".
    static bool isTimestampWarning(QStringView line);
};

}  // namespace kivo
