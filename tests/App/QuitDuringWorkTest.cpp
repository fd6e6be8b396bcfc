// test-label: media
// The real program under a virtual X display, quit by SIGTERM (a logout or shutdown) while it
// works: a clip opened with File ▸ Open encoding in the Encode mode, and two clips joined in the
// Join mode, whose queue would ask before a user's quit. Either way the app quits without asking,
// leaves no partial output and no ffmpeg running. Xvfb and xdotool come with scripts/setup;
// without them the test fails, naming the package.
//
// Every step waits for what it needs: the display to answer, the window or the file dialog to be
// shown (or gone), the pointer and the focus to be where they were sent, a work file, an ffmpeg,
// the program's exit. The bounds only stop a hang, and a step that fails says which it was and
// how long it waited.
//
// Xvfb, xdotool and the program are started with ChildProcess (fork, then exec), as the app starts
// its own tools, and not with QProcess: Qt starts a child with clone(CLONE_VM | CLONE_VFORK), which
// ThreadSanitizer's clone interceptor takes for a fork and answers by running its child-side
// bookkeeping in the memory the child still shares with this process. It leaves the starting
// thread ignoring its own locks, so every later hand-over under a mutex between that thread and
// another looked like a data race in a sanitizer build.

#include "Library/ModuleInspectorStates.h"
#include "Platform/Foundation/ChildProcess.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/Modes/Join/JoinModeView.h"
#include "Views/Modes/Join/JoinQueuePanel.h"
#include "Views/Shell/MainShellView.h"
#include "Views/Shell/MainWindow.h"
#include "support/FakeDesktopServices.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/prctl.h>
#include <unistd.h>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

// The bound of every wait below: it only stops a hang. Each step takes a few seconds on an idle
// machine; with four copies of this test on two cores a file dialog has taken over a minute to
// show, so the bound stays far above that (and under ctest's ten minutes for the whole test).
constexpr auto hangBound = 240s;

// How often a wait looks again: most looks run xdotool, and copies of this test that look
// often keep a busy machine busier still.
constexpr auto lookInterval = 200ms;

// How long a typed answer or a click is given to take effect before it is given again. The file
// dialog's name field completes what is typed in a popup list; keys that come while that list
// appears can be lost (the dialog then only changes folder), and a click that comes while it is
// still shown only closes it. Giving them again is harmless: the dialog's field is cleared
// first, and a second Join while the first one runs only queues a join that the quit cancels.
constexpr auto retryAfter = 20s;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = hangBound) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        QThread::msleep(lookInterval.count());
    }
    return done();
}

// Seconds since `start`, for the messages of a step that failed.
QString secondsSince(std::chrono::steady_clock::time_point start) {
    const auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    return QString::number(waited.count(), 'f', 1) + QStringLiteral(" s");
}

// `program` with `arguments` on the X display `display` (by env(1): an argument list, no shell).
QStringList onDisplay(const QString& display, const QString& program, const QStringList& arguments) {
    return QStringList{QStringLiteral("DISPLAY=") + display, program} + arguments;
}

QString envProgram() {
    static const QString program = test::requiredTool(QStringLiteral("env"), QStringLiteral("coreutils"));
    return program;
}

// Runs xdotool on `display` to its end; its output, or none when it failed or did not end
// within `bound` (and was stopped).
std::optional<QByteArray> xdotool(const QString& display, const QStringList& arguments,
                                  std::chrono::milliseconds bound = hangBound) {
    static const QString program = test::requiredTool(QStringLiteral("xdotool"), QStringLiteral("xdotool"));
    try {
        const ChildProcess::Output output = ChildProcess::run(envProgram(), onDisplay(display, program, arguments), bound);
        if (!output.status.success()) return std::nullopt;
        return output.standardOutput;
    } catch (const ChildProcessError&) {
        return std::nullopt;
    }
}

// Processes whose command line names `text`.
QStringList processesNaming(const QString& text) {
    QStringList found;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = cmdline.readAll();
        if (line.contains(text.toUtf8())) found << pid + QLatin1Char(' ') + QString::fromUtf8(line).replace(QChar(0), QChar(' '));
    }
    return found;
}

// The ffmpeg processes whose parent is `parent`, the ended ones nobody reaped yet among them.
QList<qint64> ffmpegChildren(qint64 parent) {
    QList<qint64> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('(');
        const qsizetype close = text.lastIndexOf(')');
        if (open < 0 || close < open || text.mid(open + 1, close - open - 1) != "ffmpeg") continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == parent) found << entry.toLongLong();
    }
    return found;
}

// The real program on a virtual display of its own, with `selectedMode` selected at start.
class RealProgram {
public:
    explicit RealProgram(const QString& selectedMode) {
        const QString xvfbProgram = test::requiredTool(QStringLiteral("Xvfb"), QStringLiteral("xvfb"));
        if (xvfbProgram.isEmpty() || test::requiredTool(QStringLiteral("xdotool"), QStringLiteral("xdotool")).isEmpty() ||
            envProgram().isEmpty()) {
            failure_ = QStringLiteral("Xvfb, xdotool or env is missing");
            return;
        }
        config_ = test::makeTempFolder(QStringLiteral("config"));
        QDir().mkpath(config_ + QStringLiteral("/kivo-video"));
        QFile ini(config_ + QStringLiteral("/kivo-video/kivo-video.ini"));
        if (!ini.open(QIODevice::WriteOnly)) {
            failure_ = QStringLiteral("the settings file could not be written");
            return;
        }
        ini.write("[General]\nkivoVideo.selectedMode=" + selectedMode.toUtf8() + "\n");
        ini.close();

        // Xvfb picks a free display itself and prints its number once it is ready. It never
        // resets (-noreset): by default it starts over each time its last client leaves, and
        // drops a client connecting meanwhile; the program, started just as the xdotool that
        // found the display answering went away, was turned away so on a busy machine.
        auto displayNumber = std::make_shared<Shared<QByteArray>>();
        xvfb_ = std::make_unique<ChildProcess>(ChildProcess::Options{
            xvfbProgram,
            {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"), QStringLiteral("-screen"),
             QStringLiteral("0"), QStringLiteral("1920x1200x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")},
            {},
            std::chrono::milliseconds(1500)});
        xvfb_->setStdoutHandler([displayNumber](const QByteArray& chunk) { displayNumber->change([&](QByteArray& text) { text += chunk; }); });
        auto start = std::chrono::steady_clock::now();
        xvfb_->start();
        if (!waitUntil([&] { return displayNumber->get().contains('\n') || !xvfb_->isRunning(); }) ||
            !xvfb_->isRunning()) {
            failure_ = QStringLiteral("Xvfb never named its display (%1)").arg(secondsSince(start));
            return;
        }
        display_ = QLatin1Char(':') + QString::fromLatin1(displayNumber->get().trimmed());
        start = std::chrono::steady_clock::now();
        if (!waitUntil([&] { return xdotool(display_, {QStringLiteral("getmouselocation")}).has_value(); })) {
            failure_ = QStringLiteral("the display %1 never answered (%2)").arg(display_, secondsSince(start));
            return;
        }

        app_ = std::make_unique<ChildProcess>(ChildProcess::Options{
            envProgram(),
            {QStringLiteral("DISPLAY=") + display_, QStringLiteral("QT_QPA_PLATFORM=xcb"),
             QStringLiteral("XDG_CONFIG_HOME=") + config_, QStringLiteral("KIVOVIDEO_VISUAL_REDUCE_MOTION=1"),
             QStringLiteral(KIVO_TEST_BINARY_DIR "/kivo-video")},
            {},
            std::chrono::milliseconds(1500)});
        // Its messages go where this test's go.
        app_->setStderrHandler([](const QByteArray& chunk) { std::cerr.write(chunk.constData(), chunk.size()); });
        start = std::chrono::steady_clock::now();
        app_->start();
        if (!waitUntil([&] { return !(windowId_ = visibleWindow(QStringLiteral("kivo"))).isEmpty() || !app_->isRunning(); }) ||
            windowId_.isEmpty()) {
            failure_ = QStringLiteral("the program's window was never shown (%1)").arg(secondsSince(start));
            return;
        }
    }

    // True once the program's window is shown; else failure() says which step failed.
    bool ready() const { return failure_.isEmpty(); }
    const QString& failure() const { return failure_; }
    ChildProcess& app() { return *app_; }
    const QString& config() const { return config_; }

    // The first shown window whose name matches `name`; empty when none is shown.
    QString visibleWindow(const QString& name) const {
        const auto found = xdotool(display_, {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), name});
        if (!found) return {};
        const QByteArray ids = found->trimmed();
        return ids.isEmpty() ? QString() : QString::fromLatin1(ids.split('\n').front());
    }

    // File ▸ Open (its shortcut, with the window focused: there is no window manager), the path
    // typed into the file dialog once it is shown and focused; returns when the dialog is gone
    // (the clip is in the list by then: the dialog's answer adds it). Empty when every step
    // happened, else the step that did not and how long it was waited for.
    QString open(const QString& path) {
        const QString dialogName = QStringLiteral("^Open Videos");
        const auto step = [](const QString& what, std::chrono::steady_clock::time_point start) {
            return what + QStringLiteral(" (after ") + secondsSince(start) + QLatin1Char(')');
        };
        // Ctrl+O, given again while no dialog shows: a press that comes while the window is not
        // yet active again after the last dialog is lost. A second press once the dialog is
        // shown reaches nothing (the dialog blocks the window).
        auto start = std::chrono::steady_clock::now();
        QString dialog;
        int presses = 0;
        while (dialog.isEmpty() && std::chrono::steady_clock::now() - start < hangBound) {
            if (!xdotool(display_, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), windowId_}, retryAfter)) {
                QThread::msleep(lookInterval.count());
                continue;
            }
            if (!xdotool(display_, {QStringLiteral("key"), QStringLiteral("ctrl+o")}))
                return step(QStringLiteral("xdotool could not press Ctrl+O"), start);
            ++presses;
            // Shown: xdotool looks for it itself until it is there.
            const auto shown = xdotool(display_, {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                                  QStringLiteral("--name"), dialogName},
                                       retryAfter);
            if (shown) dialog = QString::fromLatin1(shown->trimmed().split('\n').front());
        }
        if (dialog.isEmpty()) {
            return step(QStringLiteral("the file dialog was never shown after Ctrl+O was pressed ") + QString::number(presses) +
                            QStringLiteral(" times"),
                        start);
        }
        start = std::chrono::steady_clock::now();
        const auto gone = [&] { return visibleWindow(dialogName).isEmpty(); };
        int tries = 0;
        while (std::chrono::steady_clock::now() - start < hangBound) {
            ++tries;
            // The name field has the focus in a dialog just shown; its text is replaced.
            if (!xdotool(display_, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog}, retryAfter)) {
                if (gone()) return {};
                QThread::msleep(lookInterval.count());
                continue;
            }
            if (!xdotool(display_, {QStringLiteral("key"), QStringLiteral("ctrl+a")}) ||
                !xdotool(display_, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), path}) ||
                !xdotool(display_, {QStringLiteral("key"), QStringLiteral("Return")})) {
                return step(QStringLiteral("xdotool could not type the path into the file dialog"), start);
            }
            if (waitUntil(gone, retryAfter)) return {};
        }
        return step(QStringLiteral("the file dialog was still shown after the path and Return were typed ") +
                        QString::number(tries) + QStringLiteral(" times"),
                    start);
    }

    // A click at `point` of the main window, once the pointer is there.
    bool click(QPoint point) {
        return xdotool(display_, {QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("--window"), windowId_,
                                  QString::number(point.x()), QString::number(point.y())}) &&
               xdotool(display_, {QStringLiteral("click"), QStringLiteral("1")});
    }

private:
    // A value that one thread writes and another reads.
    template <typename T>
    class Shared {
    public:
        T get() const {
            std::lock_guard lock(mutex_);
            return value_;
        }
        template <typename F>
        void change(F&& f) {
            std::lock_guard lock(mutex_);
            f(value_);
        }

    private:
        mutable std::mutex mutex_;
        T value_{};
    };

    QString config_;
    QString display_;
    QString windowId_;
    // The program ends before its display (members end in the reverse order).
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> app_;
    QString failure_;
};

// Where the Join button of the program's window lies with `clips` in the Join list: the same
// window, built here at the program's size with the same settings, measured.
QPoint joinButtonCentre(const QString& config, const QStringList& clips) {
    test::ScopedEnv still("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    UserDefaults defaults(config + QStringLiteral("/kivo-video/kivo-video.ini"));
    VideoLibraryViewModel joinModel([](const JoinRequest& r, const RunEvents&) { return r.outputURL; });
    AppChromeState chrome;
    ModuleInspectorStates moduleStates;
    test::FakeDesktopServices services;
    MainWindow window(joinModel, chrome, moduleStates, defaults, services);
    window.resize(1460, 900);
    window.show();
    joinModel.addURLs(clips);
    const auto button = [&]() -> QWidget* {
        auto* view = qobject_cast<JoinModeView*>(window.shell()->stageView());
        return view && view->footer()->primaryButton()->isVisible() ? view->footer()->primaryButton() : nullptr;
    };
    if (!test::processEventsUntil([&] { return button() != nullptr; })) return {};
    test::processPostedEvents();  // the layouts the list's change asked for
    QWidget* join = button();
    if (!join) return {};
    return join->mapTo(&window, join->rect().center());
}

}  // namespace

TEST(QuitDuringEncode, QuittingTheProgramMidEncodeLeavesNoPartialFileAndNoFFmpeg) {
    const QString folder = test::makeTempFolder(QStringLiteral("quit-encode"));
    const QString input = QDir(folder).filePath(QStringLiteral("long take.mp4"));
    const QString output = QDir(folder).filePath(QStringLiteral("long take copy.mp4"));
    test::ClipSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    spec.seconds = 20;
    ASSERT_TRUE(QFile::copy(test::clip(spec), input));

    RealProgram program(QStringLiteral("encode"));
    ASSERT_TRUE(program.ready()) << program.failure().toStdString();
    ChildProcess& app = program.app();
    const QString opened = program.open(input);
    ASSERT_TRUE(opened.isEmpty()) << opened.toStdString();

    // Caught while it writes.
    // The encode writes a hidden work file beside the output; the output's name appears only
    // when it is finished.
    const auto workFiles = [&] {
        return QDir(folder).entryInfoList({QStringLiteral(".long take copy.mp4.*")}, QDir::Files | QDir::Hidden);
    };
    ASSERT_TRUE(waitUntil([&] {
        const QFileInfoList work = workFiles();
        return !work.isEmpty() && work.front().size() > 0;
    })) << "the encode never started";
    EXPECT_FALSE(QFileInfo::exists(output)) << "the output's name appeared before the encode finished";
    const auto terminated = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(app.pid()), SIGTERM);
    const std::optional<ChildExitStatus> status = app.waitForExit(hangBound);
    ASSERT_TRUE(status) << "still running " << secondsSince(terminated).toStdString() << " after SIGTERM";
    EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
    EXPECT_EQ(status->exitCode, 0);

    EXPECT_FALSE(QFileInfo::exists(output)) << "a partial output was left";
    EXPECT_TRUE(workFiles().isEmpty()) << "the work file was left";
    EXPECT_TRUE(QFileInfo::exists(input));
    EXPECT_EQ(processesNaming(folder), QStringList()) << "something still works on the folder";
}

// The join queue asks before a user's quit; a termination signal asks nothing: it cancels the
// running join (and the waiting ones) and the program ends within moments, as in every mode.
TEST(QuitDuringJoin, TerminatedMidJoinQuitsWithoutAskingAndLeavesNothing) {
    // An ffmpeg the app left running becomes this process's child when the app is gone.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const QString folder = test::makeTempFolder(QStringLiteral("quit-join"));
    const QString a = QDir(folder).filePath(QStringLiteral("a.mp4"));
    const QString b = QDir(folder).filePath(QStringLiteral("b.mp4"));
    // A landscape and a portrait clip: the join re-encodes, long enough to be caught.
    test::ClipSpec longClip;
    longClip.seconds = 20;
    ASSERT_TRUE(QFile::copy(test::clip(longClip), a));
    ASSERT_TRUE(QFile::copy(test::fixture(test::Fixture::portrait30), b));

    RealProgram program(QStringLiteral("join"));
    ASSERT_TRUE(program.ready()) << program.failure().toStdString();
    ChildProcess& app = program.app();
    const QPoint join = joinButtonCentre(program.config(), {a, b});
    ASSERT_FALSE(join.isNull()) << "no Join button with two clips";
    for (const QString& clip : {a, b}) {
        const QString opened = program.open(clip);
        ASSERT_TRUE(opened.isEmpty()) << "opening " << QFileInfo(clip).fileName().toStdString() << ": "
                                      << opened.toStdString();
    }
    const qint64 pid = app.pid();
    QList<qint64> encoders;
    const auto joining = [&] { return !(encoders = ffmpegChildren(pid)).isEmpty(); };
    const auto clicked = std::chrono::steady_clock::now();
    int clicks = 0;
    while (!joining() && std::chrono::steady_clock::now() - clicked < hangBound) {
        ASSERT_TRUE(program.click(join)) << "xdotool could not click Join";
        ++clicks;
        waitUntil(joining, retryAfter);
    }
    ASSERT_FALSE(encoders.isEmpty()) << "the join never started (" << secondsSince(clicked).toStdString() << ", "
                                     << clicks << " clicks on Join)";
    const auto terminated = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // No question stands in the way: it ends within moments. The bound only stops a hang.
    const std::optional<ChildExitStatus> status = app.waitForExit(hangBound);
    ASSERT_TRUE(status) << "still running " << secondsSince(terminated).toStdString() << " after SIGTERM";
    EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
    EXPECT_EQ(status->exitCode, 0);

    EXPECT_EQ(ffmpegChildren(pid), QList<qint64>{}) << "ffmpeg outlived the app";
    EXPECT_EQ(ffmpegChildren(::getpid()), QList<qint64>{}) << "ffmpeg outlived the app";
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("a.mp4"), QStringLiteral("b.mp4")}))
        << "an output or a work file was left";
    EXPECT_EQ(processesNaming(folder), QStringList()) << "something still works on the folder";
}
