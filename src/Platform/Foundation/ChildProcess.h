#pragma once

// One child process: argv list (never a shell), stdin from /dev/null, its own process group,
// stdout and stderr read without blocking, SIGTERM then SIGKILL after a grace period, always
// reaped. Every live child is in a registry that quit and cancellation can reach.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kivo {

// The executable is missing or could not be started. Message: the reason, with the path.
class ChildProcessError : public PlatformError {
public:
    explicit ChildProcessError(const QString& message, QString cause = {})
        : PlatformError(PlatformErrorCode::childProcess, message, std::move(cause)) {}
};

struct ChildExitStatus {
    bool exited = false;  // normal exit (then exitCode is valid); otherwise killed by `signal`
    int exitCode = -1;
    int signal = 0;
    bool success() const { return exited && exitCode == 0; }
};

class ChildProcess {
public:
    using OutputHandler = std::function<void(const QByteArray& chunk)>;

    struct Options {
        QString program;  // an absolute path; no PATH lookup
        QStringList arguments;
        QString workingDirectory;  // empty: inherit
        std::chrono::milliseconds terminateGrace{1500};
    };

    explicit ChildProcess(Options options);
    // Terminates (SIGTERM, then SIGKILL) and reaps a child that is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Handlers get raw chunks as they arrive, on the process's own I/O thread, in order per stream.
    // Set them before start().
    void setStdoutHandler(OutputHandler handler);
    void setStderrHandler(OutputHandler handler);

    // Spawns the child. Throws ChildProcessError when the program is missing, not executable or
    // cannot be spawned.
    void start();
    bool isRunning() const;
    qint64 pid() const;

    // Blocks until the child has exited, both pipes are drained and every handler call has
    // returned. Returns the exit status.
    ChildExitStatus waitForExit();
    // As waitForExit, but gives up after `timeout` (returns none; the child keeps running).
    std::optional<ChildExitStatus> waitForExit(std::chrono::milliseconds timeout);

    // Thread-safe, idempotent: SIGTERM to the child's process group now, SIGKILL after the grace
    // period if it has not exited. Returns at once.
    void terminate();

    // Runs a program to its exit, capturing both streams whole. Cancellation of the current task
    // terminates the child and throws CancellationError. A timeout terminates it too and throws
    // ChildProcessError.
    struct Output {
        ChildExitStatus status;
        QByteArray standardOutput;
        QByteArray standardError;

        // Why the run failed, for an error's cause: "<name> exited with status 1: <its last
        // error lines>" (or "... was killed by signal 9").
        QString failureCause(const QString& name) const;
    };
    static Output run(const QString& program, const QStringList& arguments,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Terminates every live child (quit). Returns when all have been reaped or after the grace.
    static void terminateAll();
    static int liveCount();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kivo
