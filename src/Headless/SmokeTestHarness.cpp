/*
 * Runs one smoke case, picked by environment variables, and turns its trace lines into the exit
 * status of the process. The settings pass through run, which opens the trace, reserves the input
 * names and hands the case a line sink; runIfEnabled then posts the status to the main thread. The
 * verdict travels as text: a line that starts with "smoke case failed" marks the trace and a
 * process-wide flag, so the cases return nothing. The names must be bound before a case starts,
 * and the trace is asked for its verdict after the last line.
 */
#include "Headless/SmokeTestHarness.h"

#include "Platform/Foundation/OutputNames.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/Numbers.h"
#include "Headless/SmokeTestCases.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <atomic>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace kivo::SmokeTestHarness {

namespace {

// Set by a failing line and never cleared. It is atomic because failureReported reads it without
// the trace's lock.
std::atomic<bool> anyFailureReported{false};

const QString defaultTracePath = QStringLiteral("/tmp/kivovideo-smoke-trace.log");
const QString defaultInputPath = QStringLiteral("/tmp/kivovideo-test-input.mp4");

// The trace file plus standard output. Lines from several threads stay whole and in write order.
class Trace {
public:
    // Replaces a plain file at `path` (never a folder, never through a symlink). None when the
    // file cannot be made.
    static std::unique_ptr<Trace> open(const QString& path) {
        const QString absolute = QFileInfo(path).absoluteFilePath();
        // Whatever the helper refuses to remove stays in place, and no trace is opened.
        if (FileOps::removeFile(absolute) == FileOps::RemoveResult::refused) return nullptr;
        const QByteArray native = QFile::encodeName(absolute);
        // O_EXCL makes the open fail if something has appeared at the path since the removal, so
        // the trace always starts as a new file. O_CLOEXEC keeps the descriptor out of programs
        // started by a case.
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return nullptr;
        return std::unique_ptr<Trace>(new Trace(fd));
    }

    ~Trace() { close(); }

    void write(const QString& line) {
        const QByteArray bytes = line.toUtf8() + '\n';
        // The lock covers the flag, the file and standard output together, so both places show the
        // lines in the same order.
        std::lock_guard lock(mutex_);
        // This prefix is the contract with the cases: a failure line worded differently would
        // leave the exit status at 0.
        if (line.startsWith(QLatin1String("smoke case failed"))) {
            failed_ = true;
            anyFailureReported = true;
        }
        if (fd_ >= 0) {
            // The result is dropped on purpose: if the file cannot take the line, the failure flag
            // and standard output still work.
            [[maybe_unused]] const auto written = ::write(fd_, bytes.constData(), static_cast<size_t>(bytes.size()));
        }
        Log::standardOutput(lcHeadless(), line);
    }

    void close() {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        // The -1 makes a second close, such as the destructor's, do nothing. A line written after
        // closing still reaches standard output.
        fd_ = -1;
    }

    bool failed() const {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    explicit Trace(int fd) : fd_(fd) {}

    mutable std::mutex mutex_;
    int fd_;
    bool failed_ = false;
};

}  // namespace

bool failureReported() { return anyFailureReported.load(); }

Environment processEnvironment() {
    Environment environment;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString& key : system.keys()) environment.insert(key, system.value(key));
    return environment;
}

QStringList smokeInputPaths(const Environment& environment) {
    if (environment.contains(QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"))) {
        QStringList inputs;
        const QStringList pieces =
            environment.value(QStringLiteral("KIVOVIDEO_SMOKE_INPUTS")).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString& piece : pieces) {
            const QString trimmed = piece.trimmed();
            // " a.mp4 , ,b.mp4" gives two paths, since the blank piece is dropped after trimming.
            // A list with nothing but blanks falls through to the single-input variable, then to
            // the default path.
            if (!trimmed.isEmpty()) inputs << trimmed;
        }
        if (!inputs.isEmpty()) return inputs;
    }
    const QString single = environment.value(QStringLiteral("KIVOVIDEO_SMOKE_INPUT"));
    if (!single.isEmpty()) return {single};
    return {defaultInputPath};
}

// The sink is captured by copy, so the callback stays valid after the caller's reference is gone;
// the adapters below do the same. A fraction of 0.5 is written as "progress 0.500".
std::function<void(double)> progressAdapter(const LineSink& log) {
    return [log](double fraction) { log(QStringLiteral("progress ") + Numbers::fixed(fraction, 3)); };
}
std::function<void(const QString&)> stageAdapter(const LineSink& log) {
    return [log](const QString& text) { log(QStringLiteral("stage ") + text); };
}
std::function<void(const QString&)> logAdapter(const LineSink& log) {
    return [log](const QString& text) { log(QStringLiteral("log ") + text); };
}
std::function<void(const QString&)> routeAdapter(const LineSink& log) {
    return [log](const QString& text) { log(QStringLiteral("route ") + text); };
}

RunEvents traceEvents(const LineSink& log) {
    RunEvents events;
    events.route = routeAdapter(log);
    events.stage = stageAdapter(log);
    events.log = logAdapter(log);
    events.progress = progressAdapter(log);
    return events;
}

bool isEnabled(const Environment& environment) {
    const QString gate = environment.value(QStringLiteral("KIVOVIDEO_SMOKE"));
    // The comparison is exact: "TRUE" or "yes" leaves the runner off.
    return environment.contains(QStringLiteral("KIVOVIDEO_SMOKE")) && (gate == u"1" || gate == u"true");
}

std::optional<int> run(const Environment& environment) {
    if (!isEnabled(environment)) return std::nullopt;
    const QString tracePath = environment.contains(QStringLiteral("KIVOVIDEO_SMOKE_LOG"))
                                  ? environment.value(QStringLiteral("KIVOVIDEO_SMOKE_LOG"))
                                  : defaultTracePath;
    const std::shared_ptr<Trace> trace = Trace::open(tracePath);
    // The caller gets the same empty result as when the runner is off, so no exit is posted.
    if (!trace) return std::nullopt;
    // Each copy of the sink shares ownership of the trace, so an adapter still held by an engine
    // cannot outlive it.
    const LineSink log = [trace](const QString& line) { trace->write(line); };

    const QStringList inputs = smokeInputPaths(environment);
    const QString caseName = environment.contains(QStringLiteral("KIVOVIDEO_SMOKE_MODULE"))
                                 ? environment.value(QStringLiteral("KIVOVIDEO_SMOKE_MODULE")).toLower()
                                 : QStringLiteral("watermark");
    log(QStringLiteral("smoke module ") + caseName);

    SmokeTestCases::Context context{environment, inputs, log};
    // The inputs are one run: no output replaces one of them or another output.
    OutputNames::Run run;
    run.addInputs(inputs);
    // Stays in force until this function returns, so it covers the whole case. It is declared
    // after the run it draws on and is therefore released before it.
    const OutputNames::Binding names(run.reservation());
    try {
        if (caseName == u"joinqueue") {
            SmokeTestCases::joinQueue(context);
        } else if (caseName == u"nativejoin") {
            SmokeTestCases::nativeJoin(context);
        } else if (caseName == u"join") {
            SmokeTestCases::join(context);
        } else if (caseName == u"thumb") {
            SmokeTestCases::thumb(context);
        } else if (caseName == u"facefind") {
            SmokeTestCases::faceFind(context);
        } else if (caseName == u"optimize") {
            SmokeTestCases::optimize(context);
        } else {
            // Also takes every name not listed above; the "smoke module" line shows which name was
            // given.
            SmokeTestCases::watermark(context);
        }
    } catch (...) {
        // The cases write their own failure lines; anything that escapes one still fails the run.
        log(QStringLiteral("smoke case failed: ") + caseName + QLatin1Char(' ') + describeCurrentException());
    }

    log(QStringLiteral("smoke finished"));
    // Read only now, after the case and the catch above have written their lines, so a late
    // failure still counts.
    const bool failed = trace->failed();
    trace->close();
    return failed ? 1 : 0;
}

void runIfEnabled() {
    const auto status = run(processEnvironment());
    if (!status) return;
    // Exit has an effect only while the event loop runs, so the call is queued for the main thread
    // and not made here.
    MainThread::post([code = *status] { QCoreApplication::exit(code); });
}

}  // namespace kivo::SmokeTestHarness
