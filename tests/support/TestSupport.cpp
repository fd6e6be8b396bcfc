/*
 * Waits for events and threads, and makes, copies and reads files for the tests. The event waits
 * alternate short runs of the Qt loop with short sleeps, while the thread wait polls the kernel's
 * /proc entries and leaves the loop alone. New folders go under the process's temporary folder.
 * Helpers that must succeed record a test failure themselves, whereas the plain readers report an
 * unreadable file by an empty result.
 */
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <dirent.h>
#include <unistd.h>

namespace kivo::test {

// For example, the default four minutes become forty under ThreadSanitizer and twelve under
// AddressSanitizer.
std::chrono::milliseconds hangBound(std::chrono::milliseconds bound) {
#if defined(__SANITIZE_THREAD__)
    return bound * 10;
#elif defined(__SANITIZE_ADDRESS__)
    return bound * 3;
#else
    return bound;
#endif
}

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const std::chrono::milliseconds bound = hangBound(timeout);
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // One last look, since the condition may have come true after the loop's check.
        if (timer.elapsed() > bound.count()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void processEventsFor(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

void processPostedEvents() {
    // A few rounds: an event handled may post another (a layout request, a deletion).
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents();
        // Qt holds back deferred deletions when events are processed outside a running event loop,
        // so they are asked for by type.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

QString testTempDir() { return QDir::tempPath(); }

QString requiredTool(const QString& program, const QString& package) {
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
        ADD_FAILURE() << program.toStdString() << " is missing: install the Debian package " << package.toStdString()
                      << " (scripts/setup does)";
    }
    return path;
}

// The random suffix is what makes the folder new, as in case-1a2b3c4d: mkpath also succeeds on a
// folder that exists.
QString makeTempFolder(const QString& name) {
    const QString path = QDir(testTempDir()).filePath(
        name + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
    QDir().mkpath(path);
    return path;
}

// QFile::copy never overwrites, so a `name` already taken in `folder` fails the test too.
QString copyInto(const QString& folder, const QString& name, const QString& source) {
    const QString path = QDir(folder).filePath(name);
    if (QFile::copy(source, path)) return path;
    ADD_FAILURE() << "cannot copy " << source.toStdString() << " to " << path.toStdString();
    return {};
}

QString copyToNewFolder(const QString& source, const QString& name) {
    return copyInto(makeTempFolder(), name.isEmpty() ? QFileInfo(source).fileName() : name, source);
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A failed ASSERT leaves only this function, so the caller carries on with the test already
    // marked as failed.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    EXPECT_EQ(file.write(bytes), bytes.size()) << path.toStdString();
}

// The prefix becomes a wildcard pattern, so *, ? and [ in it are not literal. Folders and names
// starting with a dot are listed too.
QStringList entriesWithPrefix(const QString& folder, const QString& prefix) {
    return QDir(folder).entryList({prefix + QLatin1Char('*')},
                                  QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

QByteArray fileChecksum(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads through the device piece by piece, so a large video is not loaded whole. The result is
    // 32 raw bytes, not hex text.
    hash.addData(&file);
    return hash.result();
}

QStringList fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QString text = QString::fromUtf8(file.readAll());
    // Without this, "a\nb\n" would split into three lines, the last empty. An empty file still
    // gives one empty line, unlike an unreadable one.
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    return text.split(QLatin1Char('\n'));
}

int threadCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        // The folder has one entry per thread, besides "." and "..".
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// This is the number that names the thread's folder under /proc/self/task, as waitUntilAsleep
// needs.
int currentThreadId() { return static_cast<int>(::gettid()); }

bool waitUntilAsleep(int tid) {
    const QString stat = QStringLiteral("/proc/self/task/%1/stat").arg(tid);
    const auto asleep = [&stat] {
        QFile file(stat);
        if (!file.open(QIODevice::ReadOnly)) return false;
        // "tid (name) S ...": the state follows the name, which may hold anything.
        const QByteArray line = file.readAll();
        // Only numbers follow the state, so the last ')' closes the name. In "7 (a) b) S" it is at
        // 7, and the state at 9.
        const qsizetype close = line.lastIndexOf(')');
        return close >= 0 && line.size() > close + 2 && line[close + 2] == 'S';
    };
    // A thread that has ended has no stat file and never counts as asleep, so waiting for one
    // takes the full minute.
    for (int waited = 0; waited < 60'000; ++waited) {
        if (asleep()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return asleep();
}

}  // namespace kivo::test
