// test-label: media
// The real program under a virtual X display: a clip opened with File ▸ Open starts encoding in
// the Encode mode; quitting (SIGTERM, which closes the app through its event loop) while it
// encodes leaves no partial output and no ffmpeg running. Xvfb and xdotool come with
// scripts/setup; without them the test fails, naming the package.

#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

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

}  // namespace

TEST(QuitDuringEncode, QuittingTheProgramMidEncodeLeavesNoPartialFileAndNoFFmpeg) {
    const QString xvfbProgram = test::requiredTool(QStringLiteral("Xvfb"), QStringLiteral("xvfb"));
    ASSERT_FALSE(xvfbProgram.isEmpty());
    ASSERT_FALSE(test::requiredTool(QStringLiteral("xdotool"), QStringLiteral("xdotool")).isEmpty());
    const QString folder = test::makeTempFolder(QStringLiteral("quit-encode"));
    const QString input = QDir(folder).filePath(QStringLiteral("long take.mp4"));
    const QString output = QDir(folder).filePath(QStringLiteral("long take copy.mp4"));
    test::ClipSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    spec.seconds = 20;
    ASSERT_TRUE(QFile::copy(test::clip(spec), input));

    // The Encode mode is selected at start.
    const QString config = test::makeTempFolder(QStringLiteral("config"));
    QDir().mkpath(config + QStringLiteral("/kivo-video"));
    QFile ini(config + QStringLiteral("/kivo-video/kivo-video.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[General]\nkivoVideo.selectedMode=encode\n");
    ini.close();

    // Xvfb picks a free display itself and prints its number once it is ready.
    QProcess xvfb;
    xvfb.start(xvfbProgram, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                             QStringLiteral("0"), QStringLiteral("1920x1200x24"), QStringLiteral("-nolisten"),
                             QStringLiteral("tcp")});
    ASSERT_TRUE(xvfb.waitForStarted());
    const auto stopXvfb = qScopeGuard([&] {
        xvfb.terminate();
        xvfb.waitForFinished(5000);
    });
    QByteArray displayNumber;
    ASSERT_TRUE(waitUntil([&] {
        xvfb.waitForReadyRead(50);
        displayNumber += xvfb.readAllStandardOutput();
        return displayNumber.contains('\n');
    }, 20s)) << "Xvfb did not start";
    const QString display = QLatin1Char(':') + QString::fromLatin1(displayNumber.trimmed());
    ASSERT_TRUE(waitUntil([&] { return xdotool(display, {QStringLiteral("getmouselocation")}) == 0; }, 10s));

    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    environment.insert(QStringLiteral("KIVOVIDEO_VISUAL_REDUCE_MOTION"), QStringLiteral("1"));
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.start(QStringLiteral(KIVO_TEST_BINARY_DIR "/kivo-video"), {});
    ASSERT_TRUE(app.waitForStarted());
    const auto stopApp = qScopeGuard([&] {
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(5000);
        }
    });
    ASSERT_TRUE(waitUntil([&] {
        return xdotool(display, {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                 QStringLiteral("kivo")}) == 0;
    }, 20s));
    QThread::msleep(500);

    // File ▸ Open (its shortcut, with the window focused: there is no window manager), the path
    // typed into the file dialog.
    xdotool(display, {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                      QStringLiteral("kivo"), QStringLiteral("windowfocus")});
    QThread::msleep(300);
    xdotool(display, {QStringLiteral("key"), QStringLiteral("ctrl+o")});
    QThread::msleep(1500);
    xdotool(display, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), input});
    QThread::msleep(300);
    xdotool(display, {QStringLiteral("key"), QStringLiteral("Return")});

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
