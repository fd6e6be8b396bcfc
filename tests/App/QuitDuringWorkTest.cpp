// test-label: media
// The real program under a virtual X display, quit by SIGTERM (a logout or shutdown) while it
// works: a clip opened with File ▸ Open encoding in the Encode mode, and two clips joined in the
// Join mode, whose queue would ask before a user's quit. Either way the app quits without asking,
// leaves no partial output and no ffmpeg running. Xvfb and xdotool come with scripts/setup;
// without them the test fails, naming the package.

#include "Library/ModuleInspectorStates.h"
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
#include <QProcess>
#include <QScopeGuard>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        QThread::msleep(50);
    }
    return done();
}

int xdotool(const QString& display, const QStringList& arguments) {
    static const QString program = test::requiredTool(QStringLiteral("xdotool"), QStringLiteral("xdotool"));
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    tool.setProcessEnvironment(environment);
    tool.start(program, arguments);
    tool.waitForFinished(10000);
    return tool.exitCode();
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
        if (xvfbProgram.isEmpty() || test::requiredTool(QStringLiteral("xdotool"), QStringLiteral("xdotool")).isEmpty()) {
            return;
        }
        config_ = test::makeTempFolder(QStringLiteral("config"));
        QDir().mkpath(config_ + QStringLiteral("/kivo-video"));
        QFile ini(config_ + QStringLiteral("/kivo-video/kivo-video.ini"));
        if (!ini.open(QIODevice::WriteOnly)) return;
        ini.write("[General]\nkivoVideo.selectedMode=" + selectedMode.toUtf8() + "\n");
        ini.close();

        // Xvfb picks a free display itself and prints its number once it is ready.
        xvfb_.start(xvfbProgram, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                  QStringLiteral("0"), QStringLiteral("1920x1200x24"), QStringLiteral("-nolisten"),
                                  QStringLiteral("tcp")});
        if (!xvfb_.waitForStarted()) return;
        QByteArray displayNumber;
        if (!waitUntil([&] {
                xvfb_.waitForReadyRead(50);
                displayNumber += xvfb_.readAllStandardOutput();
                return displayNumber.contains('\n');
            }, 60s)) {
            return;
        }
        display_ = QLatin1Char(':') + QString::fromLatin1(displayNumber.trimmed());
        if (!waitUntil([&] { return xdotool(display_, {QStringLiteral("getmouselocation")}) == 0; }, 60s)) return;

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display_);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_);
        environment.insert(QStringLiteral("KIVOVIDEO_VISUAL_REDUCE_MOTION"), QStringLiteral("1"));
        app_.setProcessEnvironment(environment);
        app_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app_.start(QStringLiteral(KIVO_TEST_BINARY_DIR "/kivo-video"), {});
        if (!app_.waitForStarted()) return;
        if (!waitUntil([&] { return !windowId().isEmpty(); }, 60s)) return;
        QThread::msleep(500);
        ready_ = true;
    }

    ~RealProgram() {
        if (app_.state() != QProcess::NotRunning) {
            app_.kill();
            app_.waitForFinished(5000);
        }
        xvfb_.terminate();
        xvfb_.waitForFinished(5000);
    }

    bool ready() const { return ready_; }
    QProcess& app() { return app_; }
    const QString& config() const { return config_; }

    QString windowId() {
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display_);
        tool.setProcessEnvironment(environment);
        tool.start(test::requiredTool(QStringLiteral("xdotool"), QStringLiteral("xdotool")),
                   {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("kivo")});
        tool.waitForFinished(10000);
        const QList<QByteArray> ids = tool.readAllStandardOutput().trimmed().split('\n');
        return tool.exitCode() == 0 && !ids.isEmpty() ? QString::fromLatin1(ids.front()) : QString();
    }

    // File ▸ Open (its shortcut, with the window focused: there is no window manager), the path
    // typed into the file dialog.
    void open(const QString& path) {
        xdotool(display_, {QStringLiteral("windowfocus"), windowId()});
        QThread::msleep(300);
        xdotool(display_, {QStringLiteral("key"), QStringLiteral("ctrl+o")});
        QThread::msleep(1500);
        xdotool(display_, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), path});
        QThread::msleep(300);
        xdotool(display_, {QStringLiteral("key"), QStringLiteral("Return")});
        QThread::msleep(1000);
    }

    // A click at `point` of the main window.
    void click(QPoint point) {
        xdotool(display_, {QStringLiteral("mousemove"), QStringLiteral("--window"), windowId(), QString::number(point.x()),
                           QString::number(point.y())});
        QThread::msleep(200);
        xdotool(display_, {QStringLiteral("click"), QStringLiteral("1")});
    }

private:
    QString config_;
    QString display_;
    QProcess xvfb_;
    QProcess app_;
    bool ready_ = false;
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
    test::processEventsFor(500ms);
    auto* view = qobject_cast<JoinModeView*>(window.shell()->stageView());
    if (!view || !view->footer()->primaryButton()->isVisible()) return {};
    QWidget* button = view->footer()->primaryButton();
    return button->mapTo(&window, button->rect().center());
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
    ASSERT_TRUE(program.ready());
    QProcess& app = program.app();
    program.open(input);

    // Caught while it writes.
    // The encode writes a hidden work file beside the output; the output's name appears only
    // when it is finished.
    const auto workFiles = [&] {
        return QDir(folder).entryInfoList({QStringLiteral(".long take copy.mp4.*")}, QDir::Files | QDir::Hidden);
    };
    ASSERT_TRUE(waitUntil([&] {
        const QFileInfoList work = workFiles();
        return !work.isEmpty() && work.front().size() > 0;
    }, 30s)) << "the encode never started";
    EXPECT_FALSE(QFileInfo::exists(output)) << "the output's name appeared before the encode finished";
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(20000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);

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
    ASSERT_TRUE(program.ready());
    QProcess& app = program.app();
    const QPoint join = joinButtonCentre(program.config(), {a, b});
    ASSERT_FALSE(join.isNull()) << "no Join button with two clips";
    program.open(a);
    program.open(b);
    program.click(join);

    const qint64 pid = app.processId();
    QList<qint64> encoders;
    ASSERT_TRUE(waitUntil([&] { return !(encoders = ffmpegChildren(pid)).isEmpty(); }, 60s)) << "the join never started";
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // Generous for a test: it takes a moment or two (no question stands in the way).
    ASSERT_TRUE(app.waitForFinished(5000)) << "still running 5 s after SIGTERM";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);

    EXPECT_EQ(ffmpegChildren(pid), QList<qint64>{}) << "ffmpeg outlived the app";
    EXPECT_EQ(ffmpegChildren(::getpid()), QList<qint64>{}) << "ffmpeg outlived the app";
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("a.mp4"), QStringLiteral("b.mp4")}))
        << "an output or a work file was left";
    EXPECT_EQ(processesNaming(folder), QStringList()) << "something still works on the folder";
}
