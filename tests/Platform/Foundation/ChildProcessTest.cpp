/*
 * Runs real child processes, mostly short bash scripts, through ChildProcess and checks their
 * output, exit status and clean-up. The usual path is bashOptions() for the settings, collect() to
 * attach the handlers, start(), then waitForExit(), after which the gathered bytes are compared.
 * Tests that signal a stubborn script first wait for it to print "ready", so that its trap is in
 * place. The run() tests have no object to ask for a pid, so two of their scripts write it to a
 * file. liveCount() is compared with exact numbers, so those tests need every earlier child to be
 * gone.
 */
#include "Platform/Foundation/ChildProcess.h"

#include "Platform/Foundation/Task.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

const QString bash = QStringLiteral("/bin/bash");

// Generous bounds so a loaded machine never fails a test; they only catch hangs.
constexpr auto hangLimit = 60s;

// Signal 0 delivers nothing and only checks that the pid exists. A failure other than ESRCH, such
// as EPERM, still means that it does. A zombie counts as existing too, so false also proves that
// the child was reaped.
bool processExists(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }
// True while a process of the group is alive (zombies of orphans, which the system's init reaps
// in its own time, do not count).
bool groupHasLiveMember(qint64 pgid) {
    // Each process has a folder in /proc named after its pid; entries whose names are not numbers
    // are skipped below.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool isPid = false;
        entry.toLongLong(&isPid);
        if (!isPid) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        // A process may end between the listing and this open, which is no error here.
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // "pid (comm) state ppid pgrp ...": comm may hold spaces, so split after the last ')'.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // For "12 (my sh) S 1 40 ..." the split starts at "S", so fields[0] is the state,
        // fields[1] the parent 1 and fields[2] the group 40. The size check also covers a read
        // that came back empty.
        if (fields.size() > 2 && fields[2].toLongLong() == pgid && fields[0] != "Z") return true;
    }
    return false;
}

// What the handlers have received so far. Tests take the mutex while the child may still write;
// after waitForExit() they read without it, which relies on no handler running any more by then.
struct Collected {
    std::mutex mutex;
    QByteArray out;
    QByteArray err;
    std::vector<std::pair<int, QByteArray>> chunks;  // 1 = stdout, 2 = stderr
};

// Must be called before start(). The handlers keep references to collected, so it has to outlive
// their last call.
void collect(ChildProcess& process, Collected& collected) {
    process.setStdoutHandler([&](const QByteArray& chunk) {
        std::lock_guard lock(collected.mutex);
        collected.out += chunk;
        collected.chunks.emplace_back(1, chunk);
    });
    process.setStderrHandler([&](const QByteArray& chunk) {
        std::lock_guard lock(collected.mutex);
        collected.err += chunk;
        collected.chunks.emplace_back(2, chunk);
    });
}

// The grace is the time a child gets between SIGTERM and SIGKILL. The empty third field leaves the
// working folder unset.
ChildProcess::Options bashOptions(const QString& script, std::chrono::milliseconds grace = 1500ms) {
    return ChildProcess::Options{bash, {QStringLiteral("-c"), script}, {}, grace};
}

}  // namespace

TEST(ChildProcessTest, SigtermIgnoringChildIsKilledAfterTheGraceAndReaped) {
    // An ignored signal stays ignored across fork and exec, so the sleeps shrug off SIGTERM as
    // bash does, and only SIGKILL to the whole group can end them all early.
    ChildProcess process(bashOptions(QStringLiteral("trap '' TERM; echo ready; sleep 30 & wait; sleep 30"), 300ms));
    Collected collected;
    collect(process, collected);
    process.start();
    const qint64 pid = process.pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), pid) << "the child leads its own process group";
    EXPECT_EQ(ChildProcess::liveCount(), 1);
    // "ready" is printed after the trap is set. A SIGTERM sent sooner would end bash at once, and
    // the status would show SIGTERM instead of SIGKILL.
    ASSERT_TRUE(test::processEventsUntil([&] {
        std::lock_guard lock(collected.mutex);
        return collected.out == "ready\n";
    }));
    EXPECT_TRUE(process.isRunning());

    process.terminate();
    process.terminate();  // idempotent
    const auto status = process.waitForExit(hangLimit);
    ASSERT_TRUE(status.has_value()) << "SIGKILL did not follow the grace period";
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_FALSE(process.isRunning());
    // The background sleep was in the same group and is gone too; the leader left no zombie.
    EXPECT_FALSE(groupHasLiveMember(pid));
    EXPECT_FALSE(processExists(pid));
    EXPECT_EQ(ChildProcess::liveCount(), 0);
}

TEST(ChildProcessTest, ChildThatHonoursSigtermEndsAtOnce) {
    // exec puts sleep in the place of bash under the same pid. The 240 s grace is longer than the
    // 60 s wait below, so a child that needed SIGKILL would make that wait run out.
    ChildProcess process(bashOptions(QStringLiteral("exec sleep 300"), 240s));
    process.start();
    process.terminate();
    // Long before the grace ran out: SIGTERM alone ended it.
    const auto status = process.waitForExit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGTERM);
}

TEST(ChildProcessTest, NormalExitIsReapedWithItsCode) {
    ChildProcess process(bashOptions(QStringLiteral("echo hello; echo oops >&2; exit 3")));
    Collected collected;
    collect(process, collected);
    process.start();
    const qint64 pid = process.pid();
    const auto status = process.waitForExit();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_FALSE(status.success());
    EXPECT_EQ(collected.out, "hello\n");
    EXPECT_EQ(collected.err, "oops\n");
    int raw = 0;
    // With WNOHANG an unreaped child that still ran would give 0 instead of blocking the test. -1
    // with ECHILD means that the kernel has no such child left to wait for.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), &raw, WNOHANG), -1) << "already reaped: no zombie";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(pid)));
}

TEST(ChildProcessTest, ExitIsSeenWhileSomethingItStartedHoldsThePipes) {
    // The background sleep inherits the write ends of both pipes, so end of file comes only after
    // five seconds, well after bash has gone. The exit must be noticed from the process itself,
    // and what bash wrote before it must still be delivered.
    ChildProcess process(bashOptions(QStringLiteral("sleep 5 & echo hi; echo bye >&2")));
    Collected collected;
    collect(process, collected);
    process.start();
    const auto status = process.waitForExit(hangLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
    EXPECT_EQ(collected.out, "hi\n");
    EXPECT_EQ(collected.err, "bye\n");
    ::kill(-static_cast<pid_t>(process.pid()), SIGKILL);
}

// 1048576 bytes are far more than a pipe holds by default on Linux, so the child blocks in its
// write until the parent reads that very stream. A parent that drained one stream to its end
// before the other would never finish.
TEST(ChildProcessTest, OneMegabyteOnEachStreamDoesNotDeadlock) {
    // stderr is filled first while nobody would read stdout in a naive reader, and vice versa.
    ChildProcess process(bashOptions(QStringLiteral(
        "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o; "
        "head -c 1048576 /dev/zero | tr '\\0' E >&2")));
    Collected collected;
    collect(process, collected);
    process.start();
    const auto status = process.waitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "deadlocked";
    EXPECT_TRUE(status->success());
    EXPECT_EQ(collected.out, QByteArray(1048576, 'o'));
    // Different letters for the first and third block show that stderr kept its order, not just
    // its length.
    EXPECT_EQ(collected.err, QByteArray(1048576, 'e') + QByteArray(1048576, 'E'));
}

TEST(ChildProcessTest, HandlersSeeEveryByteInOrder) {
    // Every line within a stream is different, so a lost, repeated or swapped piece changes the
    // result. stdout alone comes to 588895 bytes, too much for one default pipe buffer.
    ChildProcess process(bashOptions(QStringLiteral("seq 1 100000; seq 1 50000 >&2")));
    Collected collected;
    collect(process, collected);
    process.start();
    ASSERT_TRUE(process.waitForExit().success());
    QByteArray expectedOut, expectedErr;
    for (int i = 1; i <= 100000; ++i) expectedOut += QByteArray::number(i) + '\n';
    for (int i = 1; i <= 50000; ++i) expectedErr += QByteArray::number(i) + '\n';
    EXPECT_EQ(collected.out, expectedOut);
    EXPECT_EQ(collected.err, expectedErr);
    EXPECT_GT(collected.chunks.size(), 1u) << "the output should arrive in pieces";
}

TEST(ChildProcessTest, StdinReadsEndOfFileAtOnce) {
    // At end of file read fails and prints "eof", and cat then copies nothing and returns. A stdin
    // that stayed open would leave the script hanging in read.
    ChildProcess process(bashOptions(QStringLiteral("if read -r line; then echo got; else echo eof; fi; cat; echo done")));
    Collected collected;
    collect(process, collected);
    process.start();
    const auto status = process.waitForExit(hangLimit);
    ASSERT_TRUE(status.has_value()) << "the child waited for input";
    EXPECT_EQ(collected.out, "eof\ndone\n");
}

TEST(ChildProcessTest, ProgramsThatCannotRunGiveAClearError) {
    const QString folder = test::makeTempFolder(QStringLiteral("programs"));
    const QString notExecutable = folder + QStringLiteral("/plain.sh");
    {
        QFile file(notExecutable);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The content is a valid script, but a newly created file has no execute permission, and
        // that alone must stop it.
        file.write("#!/bin/sh\necho hi\n");
    }
    const QString badInterpreter = folder + QStringLiteral("/bad-interpreter");
    {
        QFile file(badInterpreter);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The file exists and gets its execute bit, so only the kernel finds out, during exec,
        // that the interpreter is missing. The failure has to travel back from there to start().
        file.write("#!/nonexistent/interpreter\n");
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    struct Case {
        QString program;
        QString expectedText;
    };
    const std::vector<Case> cases = {
        {folder + QStringLiteral("/missing-tool"), QStringLiteral("does not exist")},
        {notExecutable, QStringLiteral("not executable")},
        {folder, QStringLiteral("not a file")},
        {QStringLiteral("ffmpeg"), QStringLiteral("not an absolute path")},
        {QString(), QStringLiteral("No program")},
        {badInterpreter, QStringLiteral("Cannot start")},  // passes the checks, fails in exec
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        ChildProcess process(ChildProcess::Options{c.program, {}, {}});
        try {
            process.start();
            ADD_FAILURE() << "started";
        } catch (const ChildProcessError& error) {
            EXPECT_TRUE(error.message().contains(c.expectedText)) << error.message().toStdString();
            // The case without a program has no path that the message could name.
            if (!c.program.isEmpty()) {
                EXPECT_TRUE(error.message().contains(c.program)) << error.message().toStdString();
            }
        }
        EXPECT_FALSE(process.isRunning());
        EXPECT_EQ(process.waitForExit().exitCode, -1);  // never started: returns at once
    }
    EXPECT_EQ(ChildProcess::liveCount(), 0);
    // run() must let the start error through as an exception, not turn it into an exit status.
    EXPECT_THROW(ChildProcess::run(folder + QStringLiteral("/missing-tool"), {}), ChildProcessError);
}

TEST(ChildProcessTest, ChildGetsOnlyItsThreeStreamsAndDefaultSignals) {
    // A descriptor of ours opened without close-on-exec must not reach the child.
    const int leaky = ::open("/dev/null", O_RDONLY);
    // The descriptor stays open until both children below have run; otherwise there would be
    // nothing to leak.
    ASSERT_GE(leaky, 0);
    // The app ignores SIGPIPE; a child must still die of it quietly, as from a terminal.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    // ls shows its own descriptors: the three streams and the one it reads the folder through.
    const auto descriptors = ChildProcess::run(QStringLiteral("/bin/ls"), {QStringLiteral("/proc/self/fd")});
    // The pipeline's status is that of head, so success says nothing about yes. The proof is the
    // silent stderr: with SIGPIPE still ignored, yes would get a write error and report it there.
    // bash cannot undo a signal ignored at its own start, so ChildProcess has to reset it.
    const auto pipe = ChildProcess::run(bash, {QStringLiteral("-c"), QStringLiteral("yes | head -c 1 >/dev/null")});
    std::signal(SIGPIPE, previous);
    ::close(leaky);
    EXPECT_TRUE(descriptors.status.success());
    // Opening the folder takes the lowest free number, 3. An inherited extra descriptor would add
    // a line to this list.
    EXPECT_EQ(descriptors.standardOutput, "0\n1\n2\n3\n");
    EXPECT_TRUE(pipe.status.success());
    EXPECT_EQ(pipe.standardError, "") << "yes saw EPIPE instead of dying of SIGPIPE";
}

TEST(ChildProcessTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    const QString folder = test::makeFakeToolFolder(QStringLiteral("ffmpeg"),
                                                    QStringLiteral("printf '%s\\n' \"$@\"\necho \"cwd=$PWD\" >&2\n"));
    const QString workDir = test::makeTempFolder(QStringLiteral("work dir"));
    // A shell would change each of these except the plain option and perhaps the accented text: it
    // would trip over the quote, run the command, split at the semicolon and pipe, and expand the
    // star. The accented words check that the text arrives as UTF-8.
    const QStringList arguments = {QStringLiteral("-i"), QStringLiteral("it's a clip.mp4"), QStringLiteral("$(touch pwned)"),
                                   QStringLiteral("a;b|c > d"), QStringLiteral("Überraschung café"), QStringLiteral("*")};
    ChildProcess process(ChildProcess::Options{folder + QStringLiteral("/ffmpeg"), arguments, workDir});
    Collected collected;
    collect(process, collected);
    process.start();
    ASSERT_TRUE(process.waitForExit().success());
    EXPECT_EQ(QString::fromUtf8(collected.out), arguments.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    EXPECT_EQ(QString::fromUtf8(collected.err).trimmed(), QStringLiteral("cwd=") + workDir);
    // The command in the argument would have created its file here, in the child's working folder.
    EXPECT_FALSE(QFile::exists(workDir + QStringLiteral("/pwned")));
}

TEST(ChildProcessTest, HandlersRunWithTheStartersTaskLocals) {
    static TaskLocal<int> marker(0);
    // Stays -1 if the handler never runs, which tells that failure apart from a handler that ran
    // without the binding.
    std::atomic<int> seen{-1};
    {
        // The binding covers start() and the wait, so the handler must see 42 on whichever thread
        // it is called.
        TaskLocal<int>::Binding binding(marker, 42);
        ChildProcess process(bashOptions(QStringLiteral("echo x")));
        process.setStdoutHandler([&](const QByteArray&) { seen = marker.get(); });
        process.start();
        process.waitForExit();
    }
    EXPECT_EQ(seen.load(), 42);
}

TEST(ChildProcessTest, DestroyingARunningProcessStopsAndReapsIt) {
    // Kept outside the block because the object is gone when the pid is checked.
    qint64 pid = 0;
    {
        // Stubborn from its first line on: destroyed only once it says so.
        Collected collected;
        // Declared after collected and so destroyed before it: the handlers may still be called
        // while the destructor stops the child.
        ChildProcess process(bashOptions(QStringLiteral("trap '' TERM; echo ready; sleep 30"), 200ms));
        collect(process, collected);
        process.start();
        pid = process.pid();
        ASSERT_TRUE(test::processEventsUntil([&] {
            std::lock_guard lock(collected.mutex);
            return collected.out == "ready\n";
        }));
    }
    // No waiting here: the destructor itself must see the child through SIGTERM, the 200 ms grace,
    // SIGKILL and the reaping before it returns.
    EXPECT_FALSE(processExists(pid));
    EXPECT_EQ(ChildProcess::liveCount(), 0);
}

TEST(ChildProcessTest, TerminateAllStopsEveryLiveChild) {
    // Sized once and never grown, because a Collected holds a mutex and cannot be moved. It comes
    // before children so that the buffers outlive the processes writing to them.
    std::vector<Collected> collected(2);
    std::vector<std::unique_ptr<ChildProcess>> children;
    // This child dies of SIGTERM at once, while the next one needs SIGKILL after its grace, so
    // both ways out are taken in one call.
    children.push_back(std::make_unique<ChildProcess>(bashOptions(QStringLiteral("echo ready; exec sleep 30"))));
    children.push_back(
        std::make_unique<ChildProcess>(bashOptions(QStringLiteral("trap '' TERM; echo ready; sleep 30"), 200ms)));
    for (std::size_t i = 0; i < children.size(); ++i) {
        collect(*children[i], collected[i]);
        children[i]->start();
    }
    // Both running, the second one ignoring SIGTERM by now.
    for (Collected& output : collected) {
        ASSERT_TRUE(test::processEventsUntil([&] {
            std::lock_guard lock(output.mutex);
            return output.out == "ready\n";
        }));
    }
    EXPECT_EQ(ChildProcess::liveCount(), 2);
    // The checks that follow do not wait, so the call may return only when both children have
    // ended and been reaped.
    ChildProcess::terminateAll();
    EXPECT_EQ(ChildProcess::liveCount(), 0);
    for (auto& child : children) {
        EXPECT_FALSE(child->isRunning());
        // Needs pid() to keep the number after the exit; with 0, kill() would address the test's
        // own group and report it as existing.
        EXPECT_FALSE(processExists(child->pid()));
    }
}

TEST(ChildProcessRunTest, CapturesBothStreamsWhole) {
    // The zero byte in the middle shows that output is handled as bytes with a length. The
    // expected value needs its explicit 3 for the same reason, as it would otherwise stop after
    // "a".
    const auto output = ChildProcess::run(bash, {QStringLiteral("-c"), QStringLiteral("printf 'a\\0b'; printf err >&2; exit 7")});
    EXPECT_EQ(output.status.exitCode, 7);
    EXPECT_EQ(output.standardOutput, QByteArray("a\0b", 3));
    EXPECT_EQ(output.standardError, "err");
}

TEST(ChildProcessRunTest, TimeoutStopsTheChildAndThrows) {
    const QString folder = test::makeTempFolder(QStringLiteral("timeout"));
    const QString pidFile = folder + QStringLiteral("/pid");
    try {
        // After bash -c and the script, the next argument becomes $0 and the one after it $1, so
        // "bash" only fills the name and pidFile is what the script writes to.
        ChildProcess::run(bash, {QStringLiteral("-c"), QStringLiteral("echo $$ > \"$1\"; trap '' TERM; sleep 30"),
                                 QStringLiteral("bash"), pidFile},
                          300ms);
        ADD_FAILURE() << "no timeout";
    } catch (const ChildProcessError& error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("did not finish"))) << error.message().toStdString();
    }
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The exception may leave run() only after the child was killed and reaped, since nothing
    // waits for it here.
    EXPECT_FALSE(processExists(file.readAll().trimmed().toLongLong()));
    EXPECT_EQ(ChildProcess::liveCount(), 0);
}

TEST(ChildProcessRunTest, CancellingTheTaskStopsTheChild) {
    const QString folder = test::makeTempFolder(QStringLiteral("cancel"));
    const QString pidFile = folder + QStringLiteral("/pid");
    std::atomic<bool> started{false};
    auto handle = Task::run([&] {
        started = true;
        return ChildProcess::run(bash, {QStringLiteral("-c"), QStringLiteral("echo $$ > \"$1\"; exec sleep 30"),
                                        QStringLiteral("bash"), pidFile});
    });
    // Waits for content and not just for the file, because the shell creates it empty before echo
    // writes the pid.
    ASSERT_TRUE(test::processEventsUntil([&] { return QFile(pidFile).size() > 0; }));
    handle.cancel();
    // The bounded wait comes first, so that a child which survives the cancel fails the test here
    // instead of blocking it in result().
    ASSERT_TRUE(handle.waitFor(hangLimit)) << "the task is stuck behind its child";
    EXPECT_THROW(handle.result(), CancellationError);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(processExists(file.readAll().trimmed().toLongLong()));
}

TEST(ChildProcessRunTest, AlreadyCancelledTaskStartsNoChild) {
    const QString folder = test::makeTempFolder(QStringLiteral("precancel"));
    const QString marker = folder + QStringLiteral("/ran");
    // Holds the task back until it has been cancelled, so run() is entered with the cancellation
    // already in place.
    std::atomic<bool> go{false};
    auto handle = Task::run([&] {
        while (!go) std::this_thread::sleep_for(1ms);
        return ChildProcess::run(QStringLiteral("/usr/bin/touch"), {marker});
    });
    handle.cancel();
    go = true;
    EXPECT_THROW(handle.result(), CancellationError);
    // touch would have created this file, so its absence shows that the program never ran.
    EXPECT_FALSE(QFile::exists(marker));
}
