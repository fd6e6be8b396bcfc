#include "Platform/Foundation/ChildProcess.h"

#include "Platform/Foundation/Task.h"

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t readChunkSize = 64 * 1024;
// How often the I/O thread looks for the child's exit when it cannot be told (no pidfd, or the
// pipes are held open by something else).
constexpr std::chrono::milliseconds exitPollInterval{20};
// How long the pipes are read after the child has exited while something it started keeps them
// open.
constexpr std::chrono::milliseconds lingerAfterExit{500};

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

ChildExitStatus statusFromWait(int status) {
    ChildExitStatus result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Refuses programs that cannot be run, with a message naming the path.
void checkProgram(const QString& program) {
    if (program.isEmpty()) {
        throw ChildProcessError(QStringLiteral("No program was given to run."));
    }
    if (!QFileInfo(program).isAbsolute()) {
        throw ChildProcessError(QStringLiteral("The program “%1” is not an absolute path.").arg(program));
    }
    const QByteArray path = program.toLocal8Bit();
    struct stat info {};
    if (::stat(path.constData(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            throw ChildProcessError(QStringLiteral("The program “%1” does not exist.").arg(program));
        }
        throw ChildProcessError(QStringLiteral("The program “%1” cannot be read: %2.").arg(program, errnoText(error)));
    }
    if (!S_ISREG(info.st_mode)) {
        throw ChildProcessError(QStringLiteral("The program “%1” is not a file.").arg(program));
    }
    if (::access(path.constData(), X_OK) != 0) {
        throw ChildProcessError(QStringLiteral("The program “%1” is not executable.").arg(program));
    }
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

}  // namespace

struct ChildProcess::Impl : std::enable_shared_from_this<Impl> {
    Options options;
    OutputHandler stdoutHandler;
    OutputHandler stderrHandler;

    mutable std::mutex mutex;
    std::condition_variable finishedCondition;
    bool started = false;
    bool reaped = false;    // waitpid has collected the child
    bool finished = false;  // reaped, pipes drained (or abandoned), every handler call returned
    ChildExitStatus status;
    pid_t pid = -1;

    // Termination: requested by terminate(); the I/O thread escalates to SIGKILL at the deadline.
    std::atomic<bool> terminateRequested{false};
    Clock::time_point killDeadline{};
    bool killed = false;

    int stdoutFd = -1;
    int stderrFd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    int pidFd = -1;
    std::thread ioThread;

    ~Impl() {
        closeFd(stdoutFd);
        closeFd(stderrFd);
        closeFd(wakeRead);
        closeFd(wakeWrite);
        closeFd(pidFd);
    }

    void wake() {
        if (wakeWrite >= 0) {
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(wakeWrite, &byte, 1);
        }
    }

    void terminate() {
        std::lock_guard lock(mutex);
        if (!started || reaped || terminateRequested.load()) return;
        killDeadline = Clock::now() + options.terminateGrace;
        terminateRequested.store(true);
        ::kill(-pid, SIGTERM);
        wake();
    }

    void tryReap(bool block) {
        {
            std::lock_guard lock(mutex);
            if (reaped) return;
        }
        int waitStatus = 0;
        pid_t result;
        do {
            result = ::waitpid(pid, &waitStatus, block ? 0 : WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == pid || (result < 0 && errno == ECHILD)) {
            std::lock_guard lock(mutex);
            reaped = true;
            status = result == pid ? statusFromWait(waitStatus) : ChildExitStatus{};
        }
    }

    bool isReaped() const {
        std::lock_guard lock(mutex);
        return reaped;
    }

    // Reads what is there; false at end of stream (or a hard error).
    bool drain(int& fd, const OutputHandler& handler) {
        char buffer[readChunkSize];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count > 0) {
                if (handler) handler(QByteArray(buffer, static_cast<qsizetype>(count)));
                if (static_cast<std::size_t>(count) < sizeof buffer) return true;
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            closeFd(fd);
            return false;
        }
    }

    void ioLoop();

    static std::mutex registryMutex;
    static std::map<const Impl*, std::weak_ptr<Impl>>& registry();
};

// Every started child not yet finished, for terminateAll().
std::mutex ChildProcess::Impl::registryMutex;
std::map<const ChildProcess::Impl*, std::weak_ptr<ChildProcess::Impl>>& ChildProcess::Impl::registry() {
    static std::map<const Impl*, std::weak_ptr<Impl>> children;
    return children;
}

void ChildProcess::Impl::ioLoop() {
    Clock::time_point reapedAt{};
    for (;;) {
        if (isReaped()) {
            // Everything the child wrote before it exited is in the pipes now.
            if (stdoutFd >= 0) drain(stdoutFd, stdoutHandler);
            if (stderrFd >= 0) drain(stderrFd, stderrHandler);
            if (stdoutFd < 0 && stderrFd < 0) break;
            // Something the child started still holds the pipes: read on for a moment, then let
            // go so a waiter is never stuck behind it.
            if (reapedAt == Clock::time_point{}) reapedAt = Clock::now();
            if (Clock::now() - reapedAt >= lingerAfterExit) {
                if (terminateRequested.load()) ::kill(-pid, SIGKILL);
                closeFd(stdoutFd);
                closeFd(stderrFd);
                break;
            }
        }
        const bool pipesOpen = stdoutFd >= 0 || stderrFd >= 0;
        const bool isReapedNow = isReaped();

        std::vector<pollfd> fds;
        int stdoutIndex = -1, stderrIndex = -1, pidIndex = -1;
        if (stdoutFd >= 0) {
            stdoutIndex = static_cast<int>(fds.size());
            fds.push_back({stdoutFd, POLLIN, 0});
        }
        if (stderrFd >= 0) {
            stderrIndex = static_cast<int>(fds.size());
            fds.push_back({stderrFd, POLLIN, 0});
        }
        if (pidFd >= 0 && !isReapedNow) {
            pidIndex = static_cast<int>(fds.size());
            fds.push_back({pidFd, POLLIN, 0});
        }
        fds.push_back({wakeRead, POLLIN, 0});

        std::chrono::milliseconds timeout{-1};
        if (pidFd < 0 || isReapedNow || !pipesOpen) timeout = exitPollInterval;
        {
            std::lock_guard lock(mutex);
            if (terminateRequested.load() && !killed && !reaped) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killDeadline - Clock::now()) +
                                  std::chrono::milliseconds(1);
                const auto bounded = std::max(left, std::chrono::milliseconds(0));
                timeout = timeout.count() < 0 ? bounded : std::min(timeout, bounded);
            }
        }

        int ready;
        do {
            ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);

        if (ready > 0) {
            if (stdoutIndex >= 0 && fds[stdoutIndex].revents) drain(stdoutFd, stdoutHandler);
            if (stderrIndex >= 0 && fds[stderrIndex].revents) drain(stderrFd, stderrHandler);
            if (fds.back().revents) {
                char sink[64];
                while (::read(wakeRead, sink, sizeof sink) > 0) {
                }
            }
            (void)pidIndex;
        }

        tryReap(false);

        {
            std::lock_guard lock(mutex);
            if (terminateRequested.load() && !killed && !reaped && Clock::now() >= killDeadline) {
                ::kill(-pid, SIGKILL);
                killed = true;
            }
        }
    }

    {
        std::lock_guard lock(registryMutex);
        registry().erase(this);
    }
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    finishedCondition.notify_all();
}

ChildProcess::ChildProcess(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

ChildProcess::~ChildProcess() {
    if (!impl_) return;
    bool started;
    {
        std::lock_guard lock(impl_->mutex);
        started = impl_->started;
    }
    if (!started) return;
    impl_->terminate();
    if (impl_->ioThread.joinable()) {
        if (impl_->ioThread.get_id() == std::this_thread::get_id()) {
            impl_->ioThread.detach();
        } else {
            impl_->ioThread.join();
        }
    }
}

void ChildProcess::setStdoutHandler(OutputHandler handler) { impl_->stdoutHandler = std::move(handler); }
void ChildProcess::setStderrHandler(OutputHandler handler) { impl_->stderrHandler = std::move(handler); }

namespace {

// What the forked child needs, prepared before the fork: after it only async-signal-safe calls
// are made.
struct LaunchPlan {
    QByteArray program;
    std::vector<QByteArray> argumentBytes;
    std::vector<char*> argv;
    QByteArray workingDirectory;
    int stdoutWrite = -1;
    int stderrWrite = -1;
};

// In the child, between fork and exec. Reports a failure as an errno through `errorWrite`.
[[noreturn]] void execChild(const LaunchPlan& plan, pid_t parent, int errorWrite) {
    // Dies with the thread that started it, and so with the app, even when the app is killed
    // (SIGKILL leaves no chance to stop children). A parent that is already gone: give up.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Its own process group (so a stop reaches everything it starts), default signal handling
    // (the app ignores SIGPIPE and catches SIGTERM; a child must not inherit that).
    ::setpgid(0, 0);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int error = 0;
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(plan.stdoutWrite, 1) < 0 || ::dup2(plan.stderrWrite, 2) < 0) {
        error = errno;
    }
    if (!error && !plan.workingDirectory.isEmpty() && ::chdir(plan.workingDirectory.constData()) != 0) error = errno;
    if (!error) {
        // Nothing else of ours reaches the child, whether or not it was opened close-on-exec.
        if (errorWrite > 3) ::close_range(3, static_cast<unsigned>(errorWrite - 1), 0);
        ::close_range(static_cast<unsigned>(errorWrite + 1), ~0U, 0);
        ::execve(plan.program.constData(), plan.argv.data(), environ);
        error = errno;
    }
    [[maybe_unused]] const auto written = ::write(errorWrite, &error, sizeof error);
    ::_exit(127);
}

// Forks and execs on the calling thread. Returns the child's pid, or -errno. The child is made
// with vfork: it borrows the app's memory (no copy of a large process's page tables, no
// copy-on-write faults after it) and the calling thread waits until it has exec'd; between the
// two it only makes system calls on the plan made before.
pid_t forkChild(const LaunchPlan& plan) {
    int errorPipe[2] = {-1, -1};
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) return -errno;
    // No handler of the app may run in the child before it has reset them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = ::getpid();
    const pid_t pid = ::vfork();
    if (pid == 0) execChild(plan, parent, errorPipe[1]);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    closeFd(errorPipe[1]);
    if (pid < 0) {
        closeFd(errorPipe[0]);
        return -forkError;
    }
    ::setpgid(pid, pid);  // also here, so a stop sent right away reaches the group
    int childError = 0;
    ssize_t count;
    do {
        count = ::read(errorPipe[0], &childError, sizeof childError);
    } while (count < 0 && errno == EINTR);
    closeFd(errorPipe[0]);
    if (count == static_cast<ssize_t>(sizeof childError)) {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        return -(childError ? childError : ECHILD);
    }
    return pid;
}

}  // namespace

void ChildProcess::start() {
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        if (d.started) throw ChildProcessError(QStringLiteral("The program “%1” was already started.").arg(d.options.program));
    }
    checkProgram(d.options.program);

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int wakePipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &wakePipe[0], &wakePipe[1]}) closeFd(*fd);
    };
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
        ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        closeAll();
        throw ChildProcessError(QStringLiteral("Cannot start “%1”: %2.").arg(d.options.program, errnoText(error)));
    }

    auto plan = std::make_shared<LaunchPlan>();
    plan->program = d.options.program.toLocal8Bit();
    plan->argumentBytes.reserve(static_cast<std::size_t>(d.options.arguments.size()) + 1);
    plan->argumentBytes.push_back(plan->program);
    for (const QString& argument : d.options.arguments) plan->argumentBytes.push_back(argument.toLocal8Bit());
    for (QByteArray& bytes : plan->argumentBytes) plan->argv.push_back(bytes.data());
    plan->argv.push_back(nullptr);
    plan->workingDirectory = d.options.workingDirectory.toLocal8Bit();
    plan->stdoutWrite = outPipe[1];
    plan->stderrWrite = errPipe[1];

    ::fcntl(outPipe[0], F_SETFL, ::fcntl(outPipe[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(errPipe[0], F_SETFL, ::fcntl(errPipe[0], F_GETFL) | O_NONBLOCK);
    d.stdoutFd = std::exchange(outPipe[0], -1);
    d.stderrFd = std::exchange(errPipe[0], -1);
    d.wakeRead = std::exchange(wakePipe[0], -1);
    d.wakeWrite = std::exchange(wakePipe[1], -1);

    // The child is forked by the I/O thread, which lives until the child has been reaped: the
    // parent-death signal follows the thread that forked, so a short-lived caller thread must
    // not be the one. The thread carries the starter's task context (task-local values).
    // The starter waits for the fork's result under a plain mutex and condition: the I/O thread
    // hands it over and goes on to its loop, keeping nothing the starter still reads.
    struct Launch {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<pid_t> pid;
        void report(pid_t value) {
            {
                std::lock_guard lock(mutex);
                pid = value;
            }
            ready.notify_one();
        }
    };
    auto launch = std::make_shared<Launch>();
    try {
        d.ioThread = Task::spawnThread([impl = impl_, plan, launch]() mutable {
            const pid_t pid = forkChild(*plan);
            if (pid < 0) {
                launch->report(pid);
                return;
            }
            impl->pidFd = openPidFd(pid);
            {
                std::lock_guard lock(impl->mutex);
                impl->pid = pid;
                impl->started = true;
            }
            {
                std::lock_guard lock(Impl::registryMutex);
                Impl::registry()[impl.get()] = impl;
            }
            launch->report(pid);
            launch.reset();
            impl->ioLoop();
        });
    } catch (const std::exception& error) {
        closeAll();
        throw ChildProcessError(QStringLiteral("Cannot start “%1”: %2.").arg(d.options.program, QString::fromLocal8Bit(error.what())));
    }
    const pid_t pid = [&] {
        std::unique_lock lock(launch->mutex);
        launch->ready.wait(lock, [&] { return launch->pid.has_value(); });
        return *launch->pid;
    }();
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (pid < 0) {
        d.ioThread.join();
        closeFd(d.stdoutFd);
        closeFd(d.stderrFd);
        throw ChildProcessError(QStringLiteral("Cannot start “%1”: %2.").arg(d.options.program, errnoText(-pid)));
    }
}

bool ChildProcess::isRunning() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->started && !impl_->reaped;
}

qint64 ChildProcess::pid() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->started ? impl_->pid : 0;
}

ChildExitStatus ChildProcess::waitForExit() {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->started) return {};
    impl_->finishedCondition.wait(lock, [&] { return impl_->finished; });
    return impl_->status;
}

std::optional<ChildExitStatus> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->started) return ChildExitStatus{};
    if (!impl_->finishedCondition.wait_for(lock, timeout, [&] { return impl_->finished; })) return std::nullopt;
    return impl_->status;
}

void ChildProcess::terminate() { impl_->terminate(); }

QString ChildProcess::Output::failureCause(const QString& name) const {
    QString cause = status.exited ? name + QStringLiteral(" exited with status ") + QString::number(status.exitCode)
                                  : name + QStringLiteral(" was killed by signal ") + QString::number(status.signal);
    QStringList lines;
    for (const QByteArray& line : standardError.split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (!text.isEmpty()) lines.append(text);
    }
    constexpr qsizetype kLastLines = 3;
    if (lines.size() > kLastLines) lines = lines.mid(lines.size() - kLastLines);
    if (!lines.isEmpty()) cause += QStringLiteral(": ") + lines.join(QStringLiteral(" | "));
    return cause;
}

ChildProcess::Output ChildProcess::run(const QString& program, const QStringList& arguments,
                                       std::optional<std::chrono::milliseconds> timeout) {
    const auto cancellation = Task::currentCancellation();
    if (cancellation && cancellation->isCancelled()) throw CancellationError();

    // The buffers are written on the I/O thread and read here only after waitForExit() has seen
    // every handler call return.
    auto captured = std::make_shared<Output>();
    Options options;
    options.program = program;
    options.arguments = arguments;
    ChildProcess process(std::move(options));
    process.setStdoutHandler([captured](const QByteArray& chunk) { captured->standardOutput += chunk; });
    process.setStderrHandler([captured](const QByteArray& chunk) { captured->standardError += chunk; });
    process.start();

    CancellationRegistration registration;
    if (cancellation) {
        registration = CancellationRegistration(cancellation, [weak = std::weak_ptr<Impl>(process.impl_)] {
            if (auto impl = weak.lock()) impl->terminate();
        });
    }

    if (timeout) {
        if (!process.waitForExit(*timeout)) {
            process.terminate();
            process.waitForExit();
            throw ChildProcessError(QStringLiteral("“%1” did not finish within %2 seconds and was stopped.")
                                        .arg(program, QString::number(timeout->count() / 1000.0)));
        }
    }
    captured->status = process.waitForExit();
    registration.reset();
    if (cancellation && cancellation->isCancelled()) throw CancellationError();
    return std::move(*captured);
}

void ChildProcess::terminateAll() {
    std::vector<std::shared_ptr<Impl>> live;
    {
        std::lock_guard lock(Impl::registryMutex);
        for (auto& [key, weak] : Impl::registry()) {
            if (auto impl = weak.lock()) live.push_back(std::move(impl));
        }
    }
    std::chrono::milliseconds longestGrace{0};
    for (const auto& impl : live) {
        impl->terminate();
        longestGrace = std::max(longestGrace, impl->options.terminateGrace);
    }
    // SIGKILL comes at the grace; reaping and draining follow right after.
    const auto deadline = Clock::now() + longestGrace + lingerAfterExit + std::chrono::milliseconds(1000);
    for (const auto& impl : live) {
        std::unique_lock lock(impl->mutex);
        impl->finishedCondition.wait_until(lock, deadline, [&] { return impl->finished; });
    }
}

int ChildProcess::liveCount() {
    std::lock_guard lock(Impl::registryMutex);
    return static_cast<int>(Impl::registry().size());
}

}  // namespace kivo
