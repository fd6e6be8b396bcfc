// test-label: media
// The app itself, stopped in the middle of a smoke join: a SIGTERM quits it through its event
// loop, and it stops its own work before it leaves (status 1, the interrupted case's failure; no
// ffmpeg left for anyone else to reap, no work folder, no output, nothing reported as still
// running); a SIGKILL leaves no ffmpeg running, and the next start removes the work folders the
// killed run left behind.

#include "Platform/Foundation/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>

#include <sys/prctl.h>
#include <unistd.h>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

QString appPath() { return QStringLiteral(KIVO_TEST_BINARY_DIR "/kivo-video"); }

// "pid (comm) state ppid ...": the fields after the command name, which may hold blanks.
QList<QByteArray> statFields(const QString& pid, QByteArray* comm = nullptr) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return {};
    const QByteArray text = stat.readAll();
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    if (open < 0 || close < open) return {};
    if (comm) *comm = text.mid(open + 1, close - open - 1);
    return text.mid(close + 2).split(' ');
}

// The live ffmpeg processes whose parent is `parent` (with the ended ones nobody reaped yet, when
// asked).
QList<qint64> ffmpegChildren(qint64 parent, bool unreaped = false) {
    QList<qint64> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid) continue;
        QByteArray comm;
        const QList<QByteArray> fields = statFields(entry, &comm);
        if (fields.size() > 1 && comm == "ffmpeg" && (unreaped || fields[0] != "Z") && fields[1].toLongLong() == parent) {
            found << pid;
        }
    }
    return found;
}

bool isAlive(qint64 pid) {
    const QList<QByteArray> fields = statFields(QString::number(pid));
    return !fields.isEmpty() && fields[0] != "Z" && fields[0] != "X";
}

// The bound of the waits below: only a hang reaches it, never a busy machine.
constexpr auto hangBound = 240s;

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A grouped join long enough to be caught with its encoder running: a 20 s landscape clip and
// a portrait one, in a folder of their own.
struct AppRun {
    QString folder;
    QString temp;  // the app's TMPDIR
    QString trace;
    std::unique_ptr<ChildProcess> app;
    std::shared_ptr<std::mutex> errorLock = std::make_shared<std::mutex>();
    std::shared_ptr<QByteArray> standardError = std::make_shared<QByteArray>();
};

AppRun startJoin() {
    AppRun run;
    run.folder = test::makeTempFolder(QStringLiteral("inputs"));
    run.temp = test::makeTempFolder(QStringLiteral("apptmp"));
    run.trace = QDir(test::makeTempFolder(QStringLiteral("trace"))).filePath(QStringLiteral("trace.log"));
    test::ClipSpec longClip;
    longClip.seconds = 20;
    const QString a = QDir(run.folder).filePath(QStringLiteral("a.mp4"));
    const QString b = QDir(run.folder).filePath(QStringLiteral("b.mp4"));
    EXPECT_TRUE(QFile::copy(test::clip(longClip), a));
    EXPECT_TRUE(QFile::copy(test::fixture(test::Fixture::portrait30), b));

    test::ScopedEnv gate("KIVOVIDEO_SMOKE", "1");
    test::ScopedEnv module("KIVOVIDEO_SMOKE_MODULE", "join");
    test::ScopedEnv log("KIVOVIDEO_SMOKE_LOG", run.trace.toLocal8Bit().constData());
    test::ScopedEnv inputs("KIVOVIDEO_SMOKE_INPUTS", (a + QLatin1Char(',') + b).toLocal8Bit().constData());
    test::ScopedEnv tmp("TMPDIR", run.temp.toLocal8Bit().constData());
    test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    ChildProcess::Options options;
    options.program = appPath();
    run.app = std::make_unique<ChildProcess>(options);
    run.app->setStderrHandler([lock = run.errorLock, text = run.standardError](const QByteArray& chunk) {
        std::lock_guard guard(*lock);
        text->append(chunk);
    });
    run.app->start();
    return run;
}

QString traceText(const AppRun& run) {
    QFile file(run.trace);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

TEST(SmokeJoinProcess, TerminatedRunStopsItsWorkExitsOneAndLeavesNothing) {
    ASSERT_TRUE(QFileInfo(appPath()).isExecutable()) << "build the app first";
    // An ffmpeg the app left running or did not reap itself becomes this process's child when
    // the app is gone, and shows up below.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    AppRun run = startJoin();
    const qint64 app = run.app->pid();
    QList<qint64> encoders;
    ASSERT_TRUE(waitFor([&] { return !(encoders = ffmpegChildren(app)).isEmpty(); }, hangBound))
        << traceText(run).toStdString();
    ::kill(static_cast<pid_t>(app), SIGTERM);
    const ChildExitStatus status = run.app->waitForExit();
    const QString trace = traceText(run);
    const QString standardError = QString::fromUtf8(*run.standardError);
    EXPECT_TRUE(status.exited) << trace.toStdString();
    EXPECT_EQ(status.exitCode, 1) << trace.toStdString();
    EXPECT_TRUE(trace.contains(QStringLiteral("smoke case failed: join"))) << trace.toStdString();
    EXPECT_EQ(QDir(run.folder).entryList(QDir::Files), (QStringList{QStringLiteral("a.mp4"), QStringLiteral("b.mp4")}));

    EXPECT_EQ(ffmpegChildren(::getpid(), true), QList<qint64>{}) << "ffmpeg outlived the app";
    for (const qint64 pid : encoders) EXPECT_FALSE(isAlive(pid)) << "ffmpeg " << pid << " still running";
    EXPECT_EQ(QDir(run.temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{})
        << "work folders left behind";
    EXPECT_FALSE(standardError.contains(QStringLiteral("Still running at quit"))) << standardError.toStdString();
}

TEST(SmokeJoinProcess, KilledRunLeavesNoFFmpegAndTheNextStartClearsItsFolders) {
    ASSERT_TRUE(QFileInfo(appPath()).isExecutable()) << "build the app first";
    AppRun run = startJoin();
    const qint64 app = run.app->pid();
    QList<qint64> encoders;
    ASSERT_TRUE(waitFor([&] { return !(encoders = ffmpegChildren(app)).isEmpty(); }, hangBound))
        << traceText(run).toStdString();
    ::kill(static_cast<pid_t>(app), SIGKILL);
    run.app->waitForExit();
    for (const qint64 pid : encoders) {
        EXPECT_TRUE(waitFor([&] { return !isAlive(pid); }, hangBound)) << "ffmpeg " << pid << " outlived the app";
    }
    const QStringList left = QDir(run.temp).entryList({QStringLiteral("kivo-*")}, QDir::Dirs);
    EXPECT_FALSE(left.isEmpty()) << "the killed run had no chance to clean up";

    // The next start (the smoke runner off: the app just opens) clears them.
    test::ScopedEnv gate("KIVOVIDEO_SMOKE", nullptr);
    test::ScopedEnv tmp("TMPDIR", run.temp.toLocal8Bit().constData());
    test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    ChildProcess::Options options;
    options.program = appPath();
    ChildProcess next(options);
    next.start();
    EXPECT_TRUE(waitFor([&] { return QDir(run.temp).entryList({QStringLiteral("kivo-*")}, QDir::Dirs).isEmpty(); }, hangBound))
        << QDir(run.temp).entryList(QDir::Dirs | QDir::NoDotAndDotDot).join(' ').toStdString();
    next.terminate();
    next.waitForExit();
}
