/*
 * Runs one ffmpeg process, delivers its output line by line while it works, and afterwards
 * explains a failure from the error lines it kept. Chunks arrive on the child's I/O thread, pass
 * through a LineSplitter per stream and reach the configured handlers, whose true result restarts
 * the stall clock. wait, on the caller's thread, reads that clock in its watchdog loop and gathers
 * the Outcome once the child has exited. Both threads and the stop handles meet in State, where a
 * mutex orders start against stop. The text functions at the end sort ffmpeg's chatter from its
 * complaints and read times from its progress lines.
 */
#include "Platform/Tools/StreamingFFmpegProcess.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Numbers.h"

#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace kivo {

namespace {

using Clock = std::chrono::steady_clock;

// ffmpeg redraws its status line with carriage returns, so without splitting there a whole run's
// status would be one growing line.
bool isSeparator(char byte, bool splitAtCarriageReturn) {
    return byte == '\n' || (splitAtCarriageReturn && byte == '\r');
}

// Trimming also removes the "\r" of a "\r\n" ending, and the empty piece between the two is
// dropped when both characters separate.
void emitPiece(const QByteArray& piece, const std::function<void(const QString&)>& line) {
    const QString text = QString::fromUtf8(piece).trimmed();
    if (!text.isEmpty()) line(text);
}

}  // namespace

// ---- line splitting ----------------------------------------------------------------------------

StreamingFFmpegProcess::LineSplitter::LineSplitter(LineSplitting splitting, bool splitAtCarriageReturn)
    : splitting_(splitting), splitAtCarriageReturn_(splitAtCarriageReturn) {}

// Say "fra" and then "me=5\n" arrive. perChunk emits "fra" and "me=5"; parseTail emits "fra" at
// once and later the full "frame=5", so its handler must cope with partial and repeated text.
// Otherwise the handler sees just "frame=5".
void StreamingFFmpegProcess::LineSplitter::feed(const QByteArray& chunk,
                                                const std::function<void(const QString&)>& line) {
    if (chunk.isEmpty()) return;
    // Joins bytes before decoding, so a UTF-8 character cut between two chunks is whole again.
    // perChunk gives that up.
    const QByteArray text = splitting_ == LineSplitting::perChunk ? chunk : tail_ + chunk;
    tail_.clear();

    qsizetype pieceStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isSeparator(text[i], splitAtCarriageReturn_)) {
            emitPiece(text.mid(pieceStart, i - pieceStart), line);
            pieceStart = i + 1;
        }
    }
    if (pieceStart >= text.size()) return;  // ended exactly at a line break

    // What follows the last separator is an unfinished line; the branches below decide whether it
    // is emitted, kept or both.
    QByteArray unterminated = text.mid(pieceStart);
    if (splitting_ == LineSplitting::perChunk) {
        emitPiece(unterminated, line);
        return;
    }
    // A stream that never breaks its lines must not grow the buffer without end: keep the newest
    // text only.
    if (unterminated.size() > maximumTail) unterminated = unterminated.right(maximumTail);
    if (splitting_ == LineSplitting::parseTail) emitPiece(unterminated, line);
    // Kept even when it was just emitted, because the next chunk may complete the line.
    tail_ = std::move(unterminated);
}

// ---- the run -----------------------------------------------------------------------------------

struct StreamingFFmpegProcess::State {
    // The splitters read `configuration`, not the moved-from parameter; this works because
    // `configuration` is declared, and so initialised, before them.
    explicit State(Configuration configurationIn)
        : configuration(std::move(configurationIn)),
          stdoutSplitter(configuration.lineSplitting, configuration.splitAtCarriageReturn),
          stderrSplitter(configuration.lineSplitting, configuration.splitAtCarriageReturn) {}

    Configuration configuration;
    LineSplitter stdoutSplitter;
    LineSplitter stderrSplitter;

    // Guards `started`, `stopRequested` and the `process` pointer.
    std::mutex mutex;
    bool started = false;
    bool stopRequested = false;
    Clock::time_point setUpTime;
    // Written on the I/O thread and read by the watchdog without the mutex. It holds bare clock
    // ticks so that it fits an atomic, and relaxed order is enough because no other data is
    // published through it.
    std::atomic<Clock::rep> lastProgress{0};

    // Last member: destroyed first, so its I/O thread (which uses the members above) has ended
    // before anything else goes.
    std::unique_ptr<ChildProcess> process;

    void markProgress() { lastProgress.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    Clock::time_point lastProgressTime() const {
        return Clock::time_point(Clock::duration(lastProgress.load(std::memory_order_relaxed)));
    }

    // Sharing the mutex with start leaves two cases: the request comes first and start throws, or
    // the process is already set and gets terminated. No stop can fall between them.
    void stop() {
        std::lock_guard lock(mutex);
        stopRequested = true;
        if (process) process->terminate();
    }

    // What the child's standard error said about a failure.
    std::mutex errorMutex;
    ErrorLines errorLines{configuration.arguments};

    // Runs on the I/O thread, while wait copies the kept lines from another one, hence the lock.
    void keepErrorLine(const QString& line) {
        std::lock_guard lock(errorMutex);
        errorLines.add(line);
    }

    // The line is recorded before the handler sees it, so error text is kept even without a
    // handler. A handler returning false leaves the stall clock running, so chatter alone does not
    // hide a stall.
    void handle(LineSplitter& splitter, const LineHandler& handler, const QByteArray& chunk, bool isError) {
        splitter.feed(chunk, [&](const QString& line) {
            if (isError) keepErrorLine(line);
            if (handler && handler(line)) markProgress();
        });
    }
};

// The state is shared so that stop handles can refer to it weakly and find out when it is gone.
StreamingFFmpegProcess::StreamingFFmpegProcess(Configuration configuration)
    : state_(std::make_shared<State>(std::move(configuration))) {}

StreamingFFmpegProcess::~StreamingFFmpegProcess() = default;

void StreamingFFmpegProcess::start() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    // A second call does nothing, and a run that has ended cannot be started again through the
    // same object.
    if (s.started) return;
    // A stop that came before the start is honoured here, and no child is launched.
    if (s.stopRequested) throw CancellationError();

    ChildProcess::Options options;
    options.program = s.configuration.ffmpegPath;
    options.arguments = s.configuration.arguments;
    options.terminateGrace = s.configuration.terminateGrace;
    auto process = std::make_unique<ChildProcess>(std::move(options));
    // The handlers run on the process's I/O thread, which ends before `s` is destroyed.
    State* raw = &s;
    process->setStdoutHandler([raw](const QByteArray& chunk) {
        raw->handle(raw->stdoutSplitter, raw->configuration.stdoutLine, chunk, false);
    });
    process->setStderrHandler([raw](const QByteArray& chunk) {
        raw->handle(raw->stderrSplitter, raw->configuration.stderrLine, chunk, true);
    });
    // Both times are set before the launch. With the initial 0 the first check would measure the
    // silence from the clock's epoch and report a stall at once.
    s.setUpTime = Clock::now();
    s.markProgress();
    process->start();  // throws ChildProcessError; nothing is left running then
    // Stored after a successful launch, so when start throws, `process` stays null and `started`
    // false, and wait returns without blocking.
    s.process = std::move(process);
    s.started = true;
}

void StreamingFFmpegProcess::stop() { state_->stop(); }

// The handle may outlive this object: once the state is gone, lock gives null and the call does
// nothing. While it runs, the locked pointer keeps the state alive.
std::function<void()> StreamingFFmpegProcess::stopHandle() const {
    return [weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock()) state->stop();
    };
}

StreamingFFmpegProcess::Outcome StreamingFFmpegProcess::wait() {
    State& s = *state_;
    Outcome outcome;
    {
        std::lock_guard lock(s.mutex);
        // Without a started child there is nothing to wait for; the outcome then carries just the
        // stop request.
        if (!s.started) {
            outcome.stopRequested = s.stopRequested;
            return outcome;
        }
    }
    // The mutex is released before blocking, otherwise stop could not get in until the child had
    // ended. The reference stays good because `process` is not replaced once `started` is set.
    ChildProcess& process = *s.process;
    const auto& watchdog = s.configuration.watchdog;
    if (!watchdog) {
        outcome.status = process.waitForExit();
    } else {
        auto nextCheck = s.setUpTime + watchdog->firstCheck;
        for (;;) {
            // Rounds up, so 0.4 ms left means a wait of 1 ms; rounding down would give 0 and run
            // the check before its time.
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(nextCheck - Clock::now());
            if (remaining.count() > 0) {
                if (auto status = process.waitForExit(remaining)) {
                    outcome.status = *status;
                    break;
                }
                continue;  // woke a little early
            }
            if (process.isRunning()) {
                const auto stale = Clock::now() - s.lastProgressTime();
                // With a limit of 60 seconds, a handler that last returned true 61 seconds ago
                // means a stall, however much other output came since.
                if (stale > watchdog->stallLimit) {
                    if (watchdog->onStall) watchdog->onStall(std::chrono::duration<double>(stale).count());
                    outcome.stalled = true;
                    // The loop goes on after this, because the exit status comes from waitForExit
                    // above. A child still running and silent at the next check is reported and
                    // terminated again, so onStall may be called more than once.
                    process.terminate();
                }
            }
            // Counts from the planned time, not from now, so delays do not add up: a first check
            // at 10 s and a period of 5 s give 10, 15, 20.
            nextCheck += watchdog->period;
        }
    }
    {
        std::lock_guard lock(s.errorMutex);
        outcome.lastErrorLines = s.errorLines.lines();
        outcome.noSpaceLeft = s.errorLines.noSpaceLeft();
        outcome.trailerFailed = s.errorLines.trailerFailed();
    }
    std::lock_guard lock(s.mutex);
    // Read after the exit, so a stop requested at any point during the run is included.
    outcome.stopRequested = s.stopRequested;
    return outcome;
}

QString StreamingFFmpegProcess::Outcome::failureCause() const {
    QString cause;
    // Tested before the status, since a stalled child was terminated from here and its status
    // would show that instead of the cause.
    if (stalled) {
        cause = QStringLiteral("ffmpeg stalled and was stopped");
    } else if (status.exited) {
        cause = QStringLiteral("ffmpeg exited with status ") + QString::number(status.exitCode);
    } else {
        cause = QStringLiteral("ffmpeg was killed by signal ") + QString::number(status.signal);
    }
    if (!lastErrorLines.isEmpty()) cause += QStringLiteral(": ") + lastErrorLines.join(QStringLiteral(" | "));
    return cause;
}

namespace {

// The files a run names: each input and the output.
QStringList runFiles(const QStringList& arguments) {
    QStringList files;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const bool input = i > 0 && arguments[i - 1] == QLatin1String("-i");
        // The last argument counts as the output. For "-i a.mov b.mp4" the list is a.mov and
        // b.mp4; an input that is also last is added once. Empty arguments are left out because
        // isAboutFile would match them to any line that starts with a colon.
        if ((input || i == arguments.size() - 1) && !arguments[i].isEmpty()) files << arguments[i];
    }
    return files;
}

// "<file>: ..." for a file of the run, by its path or its name: a complaint about it.
bool isAboutFile(const QString& line, const QStringList& files) {
    return std::any_of(files.begin(), files.end(), [&](const QString& file) {
        const QString name = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
        // A path ending in a slash has an empty name, which would match each line starting with a
        // colon, hence the extra test.
        return line.startsWith(file + QLatin1Char(':')) || (!name.isEmpty() && line.startsWith(name + QLatin1Char(':')));
    });
}

// A line ffmpeg prints to describe, not to complain: its banner, its inputs and outputs, their
// streams, metadata and side data, the stream mapping and the key help. `inBlock` carries
// whether the lines before opened a metadata or side data block, whose entries take any shape
// ("DURATION        : 00:00:30.000000000", "com.apple.quicktime.location.ISO6709: +48.85+002.29/").
bool isDescriptionLine(const QString& line, bool& inBlock, const QStringList& files) {
    static const QLatin1String openings[] = {
        QLatin1String("ffmpeg version"), QLatin1String("built with"),    QLatin1String("configuration:"),
        QLatin1String("Input #"),        QLatin1String("Output #"),      QLatin1String("Stream #"),
        QLatin1String("Stream mapping:"), QLatin1String("Duration:"),    QLatin1String("Chapters:"),
        QLatin1String("Chapter #"),      QLatin1String("Press [q]"),     QLatin1String("Conversion failed!"),
        QLatin1String("Exiting normally"),
    };
    // Metadata keys are padded to 16 characters: a shorter key stands before spaces, a longer one
    // before the colon. Side data entries ("cpb: ...", "displaymatrix: ...") are lower case.
    static const QRegularExpression padded(QStringLiteral("^[^\\s\\[\\]/:][^\\[\\]/:]*?\\s+:(\\s|$)"));
    // Also matches some real complaints, such as "clip: No such file or directory" for an input
    // named "clip"; the file check below has to run before it.
    static const QRegularExpression lowerCase(QStringLiteral("^[a-z0-9_]+\\s*: "));
    // Has no padding to recognise it by, so a long file name looks the same; it is trusted just
    // inside a block.
    static const QRegularExpression longKey(QStringLiteral("^[^\\s\\[\\]/:]{16,}:(\\s|$)"));
    // The further lines of a metadata value with several lines, which ffmpeg prints with an empty
    // key.
    static const QRegularExpression continued(QStringLiteral("^:(\\s|$)"));
    static const QRegularExpression library(QStringLiteral("^lib(av|sw|postproc)[a-z]*\\s+\\d+\\."));

    if (line == QLatin1String("Metadata:") || line == QLatin1String("Side data:")) {
        inBlock = true;
        return true;
    }
    // Comes before the entry patterns, because "holiday_video_01.mp4: Invalid data" would
    // otherwise pass for a long metadata key. Such a line also ends the block.
    if (isAboutFile(line, files)) {
        inBlock = false;
        return false;
    }
    const bool entry = padded.match(line).hasMatch() || lowerCase.match(line).hasMatch();
    if (inBlock && (entry || longKey.match(line).hasMatch() || continued.match(line).hasMatch())) return true;
    // The first line that does not look like an entry closes the block, so long keys and
    // continuations after it are no longer taken for metadata.
    inBlock = false;
    if (entry || library.match(line).hasMatch()) return true;
    // A filter graph's line of the stream mapping: "overlay:default (graph 0) -> Stream #0:0 (libx264)".
    if (line.contains(QLatin1String(" -> ")) && line.contains(QLatin1String("(graph "))) return true;
    return std::any_of(std::begin(openings), std::end(openings), [&](QLatin1String o) { return line.startsWith(o); });
}

// A file's name for a user: a hidden work name beside an output (".clip.mp4.<UUID>.partial.mp4")
// names the output it becomes.
QString shownName(const QString& path) {
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    static const QRegularExpression work(
        QStringLiteral("^\\.(.+)\\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.[^.]+(\\.[^.]+)?$"));
    const QRegularExpressionMatch match = work.match(name);
    // For the hidden name in the example the capture is "clip.mp4". A name that does not fit, say
    // with lower-case hex digits, is shown unchanged.
    return match.hasMatch() ? match.captured(1) : name;
}

}  // namespace

StreamingFFmpegProcess::ErrorLines::ErrorLines(const QStringList& arguments) : files_(runFiles(arguments)) {}

// Expects the lines in the order ffmpeg printed them, since `inBlock_` carries the block state
// from one call to the next.
void StreamingFFmpegProcess::ErrorLines::add(const QString& line) {
    // Both flags are taken before filtering and stay set, so they survive even when their line is
    // dropped from the limited list.
    noSpaceLeft_ = noSpaceLeft_ || reportsNoSpace(line);
    trailerFailed_ = trailerFailed_ || line.contains(QLatin1String("Error writing trailer"));
    if (isStatisticsLine(line) || isDescriptionLine(line, inBlock_, files_)) return;
    lines_.append(line);
    while (lines_.size() > kept) lines_.removeFirst();
}

// Goes from the most certain cause to the vaguest: stall, signal, ffmpeg's own words, then the
// bare exit status. In the first two cases ffmpeg's last line is merely appended, as it need not
// be the cause.
QString StreamingFFmpegProcess::Outcome::failureReason(const QStringList& arguments) const {
    const QString said = errorLine(lastErrorLines, arguments);
    const QString file = QStringLiteral("\u201c") + shownName(outputPath(arguments)) + QStringLiteral("\u201d");
    const QString after = said.isEmpty() ? QString() : QStringLiteral("; its last error: ") + said;
    if (stalled) return QStringLiteral("ffmpeg stopped responding while writing ") + file + QStringLiteral(" and was stopped") + after;
    if (!status.exited) {
        return QStringLiteral("ffmpeg was stopped (killed by signal %1) while writing ").arg(status.signal) + file + after;
    }
    if (!said.isEmpty()) return said;
    // Reached when the run is treated as failed although ffmpeg reported success and left no
    // complaint.
    if (status.exitCode == 0) return QStringLiteral("ffmpeg could not finish writing ") + file;
    return QStringLiteral("ffmpeg failed while writing %1 (exit status %2)").arg(file).arg(status.exitCode);
}

// Also serves ffprobe's raw error output, so it filters again even though lines from ErrorLines
// have been through most of these tests.
QString StreamingFFmpegProcess::errorLine(const QStringList& lines, const QStringList& arguments) {
    // Read in order, so that a metadata block is known by its header.
    const QStringList files = runFiles(arguments);
    bool inBlock = false;
    QString chosen;
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        // isDescriptionLine comes before isTrailingNote so that notes also update the block state.
        // Notes are filtered here but not in ErrorLines::add, so they can still appear in
        // lastErrorLines.
        if (line.isEmpty() || isStatisticsLine(line) || isDescriptionLine(line, inBlock, files) || isTrailingNote(line)) {
            continue;
        }
        // Overwritten on each pass, so the last complaint wins.
        chosen = line;
    }
    if (chosen.isEmpty()) return {};
    // "[libx264 @ 0x55d1c2a0] ..." -> "[libx264] ...".
    static const QRegularExpression address(QStringLiteral("^\\[([^\\]@]*?) @ 0x[0-9a-fA-F]+\\]"));
    // The address differs from run to run and tells a reader nothing.
    chosen.replace(address, QStringLiteral("[\\1]"));
    // The files of the run by their names, the longest path first (a folder's path may start another's).
    QStringList paths;
    for (const QString& file : files) {
        if (file.contains(QLatin1Char('/'))) paths << file;
    }
    // With inputs "/v/in" and "/v/in/x.mp4", replacing the shorter one first would leave
    // "in/x.mp4" instead of "x.mp4".
    std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& path : paths) chosen.replace(path, path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
    return chosen;
}

// Matches by fixed openings, so an unfamiliar line is not statistics and stays available as a
// possible error.
bool StreamingFFmpegProcess::isStatisticsLine(QStringView line) {
    if (line.startsWith(QLatin1String("frame=")) || line.startsWith(QLatin1String("size="))) return true;
    if (line.startsWith(QLatin1String("video:")) && line.contains(QLatin1String("muxing overhead"))) return true;
    if (line.startsWith(QLatin1String("x265 [info]:")) || line.startsWith(QLatin1String("encoded "))) return true;
    // "[libx264 @ 0x55d1c2a0] frame I:1 Avg QP:20.17 size: 4483", "[aac @ 0x55d1c2b0] Qavg: 417.655"
    static const QLatin1String encoderReports[] = {
        QLatin1String("frame I:"), QLatin1String("frame P:"), QLatin1String("frame B:"),
        QLatin1String("consecutive B-frames:"), QLatin1String("mb I "), QLatin1String("mb P "),
        QLatin1String("mb B "), QLatin1String("8x8 transform"), QLatin1String("coded y,uvDC,uvAC"),
        QLatin1String("i16 v,h,dc,p:"), QLatin1String("i8 v,h,dc"), QLatin1String("i4 v,h,dc"),
        QLatin1String("i8c dc,h,v,p:"), QLatin1String("Weighted P-Frames:"), QLatin1String("ref P L0:"),
        QLatin1String("ref B L0:"), QLatin1String("ref B L1:"), QLatin1String("kb/s:"),
        QLatin1String("final ratefactor:"), QLatin1String("direct mvs"), QLatin1String("Qavg:"),
    };
    if (line.startsWith(QLatin1String("[libx264 @ "))) {
        // Its opening notes: "using SAR=1/1", "using cpu capabilities: ...", "profile High, level
        // 1.1, 4:2:0, 8-bit", "264 - core 164 ... options: ...".
        static const QLatin1String notes[] = {QLatin1String("using SAR="), QLatin1String("using cpu capabilities:"),
                                              QLatin1String("profile "), QLatin1String("264 - core ")};
        const qsizetype close = line.indexOf(QLatin1String("] "));
        // The offset of 2 skips the "] " that ends the encoder's tag, so the notes are compared
        // with the text after it.
        if (close >= 0 && std::any_of(std::begin(notes), std::end(notes),
                                      [&](QLatin1String note) { return line.mid(close + 2).startsWith(note); })) {
            return true;
        }
    }
    // The report openings count just behind these two encoder tags; the same words from another
    // component are kept as a message.
    if (!line.startsWith(QLatin1String("[libx264 @ ")) && !line.startsWith(QLatin1String("[aac @ "))) return false;
    const qsizetype close = line.indexOf(QLatin1String("] "));
    if (close < 0) return false;
    const QStringView report = line.mid(close + 2);
    return std::any_of(std::begin(encoderReports), std::end(encoderReports),
                       [&](QLatin1String start) { return report.startsWith(start); });
}

// Lines that can follow the real error and would otherwise be chosen as the last one. The phrases
// are searched anywhere because a count or a component tag stands before them.
bool StreamingFFmpegProcess::isTrailingNote(QStringView line) {
    static const QLatin1String starts[] = {
        QLatin1String("Last message repeated "), QLatin1String("Finishing stream "),
        QLatin1String("ffmpeg stats and -progress period set to"), QLatin1String("Guessed Channel Layout for"),
    };
    static const QLatin1String phrases[] = {
        QLatin1String("frames left in the queue on closing"), QLatin1String("Starting second pass: moving the moov atom"),
        QLatin1String("deprecated pixel format used"), QLatin1String("frames duplicated"),
    };
    return std::any_of(std::begin(starts), std::end(starts), [&](QLatin1String s) { return line.startsWith(s); }) ||
           std::any_of(std::begin(phrases), std::end(phrases), [&](QLatin1String p) { return line.contains(p); });
}

// Replaces both line handlers, which later run on the I/O thread. The result of `timeSeconds`
// decides whether a line counts as progress for the watchdog, so returning false for an unchanged
// time lets a stall show. `onEnd` is called unchecked and must not be empty.
void StreamingFFmpegProcess::parseProgress(Configuration& configuration, std::function<bool(double)> timeSeconds,
                                           std::function<void()> onEnd) {
    configuration.stdoutLine = [timeSeconds, onEnd = std::move(onEnd)](const QString& line) {
        if (FFmpegProgress::isEnd(line)) {
            onEnd();
            return true;
        }
        if (const auto seconds = FFmpegProgress::outTimeSeconds(line)) return timeSeconds(*seconds);
        return false;
    };
    // The callback is moved here and copied above; with the order reversed the first handler would
    // get an emptied function.
    configuration.stderrLine = [timeSeconds = std::move(timeSeconds)](const QString& line) {
        if (const auto seconds = FFmpegProgress::statisticsTimeSeconds(line)) return timeSeconds(*seconds);
        return false;
    };
}

// Relies on the output standing last on the command line, as runFiles does.
QString StreamingFFmpegProcess::outputPath(const QStringList& arguments) {
    return arguments.isEmpty() ? QString() : arguments.last();
}

// ---- progress parsing --------------------------------------------------------------------------

namespace FFmpegProgress {

// An exact match, so the "progress=continue" that closes the earlier reports is not taken for the
// end.
bool isEnd(QStringView line) { return line == u"progress=end"; }

// Despite its name, ffmpeg's out_time_ms holds microseconds like out_time_us, so both are divided
// by a million: 1500000 gives 1.5.
std::optional<double> outTimeSeconds(QStringView line) {
    if (!line.startsWith(u"out_time_ms=") && !line.startsWith(u"out_time_us=")) return std::nullopt;
    const QStringView value = line.mid(line.indexOf(u'=') + 1).trimmed();
    const auto microseconds = Numbers::parseDouble(value);
    if (!microseconds) return std::nullopt;
    return *microseconds / 1'000'000.0;
}

std::optional<double> statisticsTimeSeconds(QStringView line) {
    const qsizetype at = line.indexOf(u"time=");
    if (at < 0) return std::nullopt;
    QStringView stamp;
    // Takes the first token after "time=", skipping blanks. With nothing there the stamp stays
    // empty and fails the field count below.
    for (QStringView token : line.mid(at + 5).split(u' ', Qt::SkipEmptyParts)) {
        stamp = token;
        break;
    }
    const auto fields = stamp.split(u':', Qt::SkipEmptyParts);
    // Also turns away "N/A", which ffmpeg prints while it has no time yet.
    if (fields.size() != 3) return std::nullopt;
    double seconds = 0;
    for (const QStringView field : fields) {
        const auto number = Numbers::parseDouble(field);
        if (!number) return std::nullopt;
        // For "00:01:30.50" the value goes 0, 1, 90.5.
        seconds = seconds * 60 + *number;
    }
    return seconds;
}

// Keeps the result within 0.02 and 0.98: 0.25 maps to 0.26, and 1 or more to 0.98. NaN is tested
// by name because it fails each comparison and std::min would pass it on.
double mappedFraction(double fraction) {
    if (std::isnan(fraction) || fraction <= 0) return 0.02;
    return 0.02 + 0.96 * std::min(fraction, 1.0);
}

}  // namespace FFmpegProgress

}  // namespace kivo
