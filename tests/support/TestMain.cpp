// Entry point of every test executable: each process gets its own settings, cache, data and
// temporary folders (removed at exit) and an application object with the offscreen platform (a
// widget application for the views' tests).

#include "Platform/Media/LibavLog.h"

#include <gtest/gtest.h>

#ifdef KIVO_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#endif
#include <QDir>
#include <QTemporaryDir>

extern "C" {
#include <libavutil/log.h>
}

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Encoders chat at info level; keep warnings and errors only.
    av_log_set_level(AV_LOG_WARNING);
    kivo::LibavLog::install();
    ::testing::InitGoogleTest(&argc, argv);

    QTemporaryDir sandbox(QDir::tempPath() + QStringLiteral("/kivo-test-XXXXXX"));
    if (!sandbox.isValid()) return 2;
    const QString config = sandbox.filePath(QStringLiteral("config"));
    const QString temp = sandbox.filePath(QStringLiteral("tmp"));
    QDir().mkpath(config);
    QDir().mkpath(temp);
    const QString runtime = sandbox.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime).constData(), 1);
    setenv("XDG_CONFIG_HOME", QFile::encodeName(config).constData(), 1);
    setenv("TMPDIR", QFile::encodeName(temp).constData(), 1);
    const QString cache = sandbox.filePath(QStringLiteral("cache"));
    QDir().mkpath(cache);
    setenv("XDG_CACHE_HOME", QFile::encodeName(cache).constData(), 1);
    // The record of the outputs the app wrote.
    const QString data = sandbox.filePath(QStringLiteral("data"));
    QDir().mkpath(data);
    setenv("XDG_DATA_HOME", QFile::encodeName(data).constData(), 1);
    setenv("LC_NUMERIC", "C", 0);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

    TestApplication app(argc, argv);
    TestApplication::setApplicationName(QStringLiteral("kivo-video-tests"));
    return RUN_ALL_TESTS();
}
