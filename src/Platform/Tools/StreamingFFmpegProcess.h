#pragma once

// One ffmpeg run that streams: the child's standard output and standard error are cut into lines
// and handed to the caller's parsers as they arrive, a watchdog stops a child whose progress has
// stalled, and a stop request (cancellation) ends the child. Every ffmpeg runner of the system is
// a configuration of this one core plus the shared progress parsing below.
//
// Lines are handled on the child's I/O thread, in order per stream; wait() returns only after the
// last handler call has returned, so no callback runs after a runner has returned.

#include "Platform/Foundation/ChildProcess.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kivo {

class StreamingFFmpegProcess {
public:
    enum class LineSplitting {
        // Text is cut at line breaks and the unterminated tail is kept for the next read; the tail
        // is parsed on every read as it stands, and again whole once its line break arrives.
        parseTail,
        // As parseTail, but only complete lines are parsed.
        completeLines,
        // Every read is cut by itself; nothing is carried over (a line cut by a read boundary
        // gives two pieces).
        perChunk,
    };

    // Called with one decoded, trimmed, non-empty line. Returns true when the line made a progress
    // report (that renews the watchdog's last-progress time).
    using LineHandler = std::function<bool(const QString& line)>;

    struct Watchdog {
        std::chrono::milliseconds firstCheck{8000};
        std::chrono::milliseconds period{3000};
        // The child is stopped at a check that finds more than this since the last progress.
        std::chrono::milliseconds stallLimit{12000};
        // Called (on the waiting thread) with the stall in seconds right before the child is stopped.
        std::function<void(double staleSeconds)> onStall;
    };

    struct Configuration {
        QString ffmpegPath;
        QStringList arguments;
        LineSplitting lineSplitting = LineSplitting::parseTail;
        // Also cut at carriage returns: ffmpeg rewrites its statistics line ending it with CR only,
        // so without this the newest statistics would pile up behind the oldest.
        bool splitAtCarriageReturn = true;
        LineHandler stdoutLine;
        LineHandler stderrLine;
        std::optional<Watchdog> watchdog;
        // After a stop (watchdog or request) the child gets SIGKILL when it has not exited by then.
        std::chrono::milliseconds terminateGrace{2000};
    };

    struct Outcome {
        ChildExitStatus status;
        bool stopRequested = false;  // stop() was called
        bool stalled = false;        // the watchdog stopped the child
        // The child's last standard-error lines, oldest first, without its statistics (the
        // running "frame=" line, the closing summary, an encoder's closing report).
        QStringList lastErrorLines;
        // Seen on any standard-error line of the run, however many lines followed it: a full
        // disk (reportsNoSpace), and a file ffmpeg could not finish ("Error writing trailer").
        bool noSpaceLeft = false;
        bool trailerFailed = false;

        // The exit status (or stall) and the last error lines, for an error's cause.
        QString failureCause() const;
        // Why the run failed as a user may read it: ffmpeg's complaint (errorLine); for a run the
        // watchdog stopped or a signal killed, that said in words with the file being written
        // ("ffmpeg stopped responding while writing “clip.mp4” and was stopped"), the complaint
        // after it; for a run that said nothing, its exit status with that file.
        QString failureReason(const QStringList& arguments) const;
    };

    // What a run's standard error says about a failure, read line by line in order: the last
    // lines that complain (kept), whatever described the run (the banner, the inputs and outputs
    // with their streams and metadata blocks) or counted it (statistics) left out, and whether
    // any line reported a full disk or a file ffmpeg could not finish.
    class ErrorLines {
    public:
        static constexpr int kept = 6;
        // `arguments`: the run's command line, whose files' complaints ("<file>: ...") are never
        // taken for metadata.
        explicit ErrorLines(const QStringList& arguments = {});
        void add(const QString& line);
        const QStringList& lines() const { return lines_; }
        bool noSpaceLeft() const { return noSpaceLeft_; }
        bool trailerFailed() const { return trailerFailed_; }

    private:
        QStringList files_;
        QStringList lines_;
        bool inBlock_ = false;  // within a "Metadata:" or "Side data:" block
        bool noSpaceLeft_ = false;
        bool trailerFailed_ = false;
    };

    explicit StreamingFFmpegProcess(Configuration configuration);
    // Stops (and reaps) a child that still runs.
    ~StreamingFFmpegProcess();
    StreamingFFmpegProcess(const StreamingFFmpegProcess&) = delete;
    StreamingFFmpegProcess& operator=(const StreamingFFmpegProcess&) = delete;

    // Launches the child; the last-progress time starts here. Throws ChildProcessError when the
    // executable is missing or cannot be started.
    void start();

    // Thread-safe, idempotent: SIGTERM now, SIGKILL after the grace. Before start() it marks the
    // run stopped (start() then launches nothing and throws CancellationError).
    void stop();
    // A stop action that stays safe to call after this object is gone (for cancellation tokens).
    std::function<void()> stopHandle() const;

    // Blocks until the child has exited and every line handler call has returned, running the
    // watchdog meanwhile.
    Outcome wait();

    // True for a statistics line of ffmpeg or of an encoder it runs: the running "frame=" /
    // "size=" line, the closing "video:... muxing overhead" summary, libx264's opening notes and
    // closing report, the AAC encoder's closing report, x265's "[info]" lines. They say nothing
    // about a failure.
    static bool isStatisticsLine(QStringView line);
    // True for a warning or note ffmpeg prints on its way, also after its real complaint: "[aac]
    // 2 frames left in the queue on closing", "Last message repeated 3 times", "Finishing stream
    // 0:1 without any data written to it.". Never the reason a run failed.
    static bool isTrailingNote(QStringView line);

    // The line of `lines` (standard error, oldest first) that says why ffmpeg failed, as a user may
    // read it: the last line that is not banner, input or output description, metadata of any
    // shape, statistics, a trailing note (isTrailingNote) or the closing "Conversion failed!".
    // Every file the run named (`arguments`: each input, the output) stands there by its name
    // alone, so no folder of the user's or of our temporary work shows; a "[libx264 @
    // 0x55d1c2a0]" context loses its address. Empty when no line says anything.
    static QString errorLine(const QStringList& lines, const QStringList& arguments);

    // The last argument (ffmpeg's output path); empty for an empty list.
    static QString outputPath(const QStringList& arguments);

    // Wires ffmpeg's progress into a configuration: each "out_time" line on standard output and
    // each statistics "time=" on standard error goes to `timeSeconds` (which answers whether the
    // line counted as progress), and "progress=end" calls `onEnd`.
    static void parseProgress(Configuration& configuration, std::function<bool(double seconds)> timeSeconds,
                              std::function<void()> onEnd);

    // The line cutting on its own, for tests of the splitting rules: feeds chunks of one stream.
    class LineSplitter {
    public:
        static constexpr qsizetype maximumTail = 64 * 1024;
        LineSplitter(LineSplitting splitting, bool splitAtCarriageReturn);
        // Calls `line` for every line the chunk yields, in order.
        void feed(const QByteArray& chunk, const std::function<void(const QString&)>& line);

    private:
        LineSplitting splitting_;
        bool splitAtCarriageReturn_;
        QByteArray tail_;
    };

private:
    struct State;
    std::shared_ptr<State> state_;
};

// ffmpeg's progress output, as every runner reads it.
namespace FFmpegProgress {

// The line "progress=end".
bool isEnd(QStringView line);
// A line starting "out_time_ms=" or "out_time_us=" (both carry microseconds): the value in
// seconds; none for other lines or a value that is not a number (such as "N/A"). Blanks around
// the value are allowed.
std::optional<double> outTimeSeconds(QStringView line);
// A statistics line holding "time=HH:MM:SS.ss": the time in seconds; none without a time of
// exactly three numeric fields (such as "time=N/A").
std::optional<double> statisticsTimeSeconds(QStringView line);
// The fraction of the run reported for a time: 0.02 for f <= 0 or not a number, else
// 0.02 + 0.96 * min(f, 1).
double mappedFraction(double fraction);

}  // namespace FFmpegProgress

}  // namespace kivo
