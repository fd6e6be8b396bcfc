#include "support/OutputGate.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::test {

namespace {

QString shellQuoted(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

constexpr auto hangBound = std::chrono::seconds(60);

// Polls `done` until it holds or the hang bound passes.
bool pollUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + hangBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        QThread::usleep(500);
    }
    return true;
}

}  // namespace

OutputGate::OutputGate() : folder_(makeTempFolder(QStringLiteral("gate"))) {}

QString OutputGate::script(const QString& body) {
    QString text = QStringLiteral("echo $$ > ") + shellQuoted(folder_ + QStringLiteral("/pid")) + QLatin1Char('\n');
    const QString pause = QStringLiteral("{pause}");
    qsizetype from = 0;
    for (qsizetype at = body.indexOf(pause); at >= 0; at = body.indexOf(pause, from)) {
        // A FIFO for each stop: a release opens the one the fake waits at now, never one the
        // fake is still leaving.
        const QString fifo = folder_ + QStringLiteral("/pause-%1").arg(++pauses_);
        if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0) ADD_FAILURE() << "cannot make " << fifo.toStdString();
        text += body.mid(from, at - from) + QStringLiteral("read -r _ < ") + shellQuoted(fifo);
        from = at + pause.size();
    }
    return text + body.mid(from);
}

bool OutputGate::release(const std::function<bool()>& ready) {
    // Opening the FIFO for writing without blocking succeeds only while the fake has it open for
    // reading, that is, while it waits at the gate (everything before it written).
    if (released_ >= pauses_) {
        ADD_FAILURE() << "the fake's script has no stop left";
        return false;
    }
    const QByteArray path = QFile::encodeName(folder_ + QStringLiteral("/pause-%1").arg(++released_));
    int fd = -1;
    if (!pollUntil([&] { return (fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; })) {
        ADD_FAILURE() << "the fake never came to the gate";
        return false;
    }
    const bool readyNow = !ready || pollUntil(ready);
    if (!readyNow) ADD_FAILURE() << "what the gate waits for never happened";
    // The fake goes on either way, so it never hangs.
    const char line = '\n';
    [[maybe_unused]] const auto written = ::write(fd, &line, 1);
    ::close(fd);
    return readyNow;
}

bool OutputGate::outputRead(int fd) const {
    QFile pidFile(folder_ + QStringLiteral("/pid"));
    if (!pidFile.open(QIODevice::ReadOnly)) return false;
    const qint64 pid = pidFile.readAll().trimmed().toLongLong();
    if (pid <= 0) return false;
    // A second reader of the same pipe, which only looks at how much is left in it.
    const QByteArray pipe = QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd).toLocal8Bit();
    const int reader = ::open(pipe.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) return false;
    int unread = -1;
    const bool known = ::ioctl(reader, FIONREAD, &unread) == 0;
    ::close(reader);
    return known && unread == 0;
}

}  // namespace kivo::test
