#include "support/ProcessTraces.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Task.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <thread>

namespace kivo::test {

namespace {

int threadCount() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:")) return line.mid(8).trimmed().toInt();
    }
    return -1;
}

// ThreadSanitizer starts a background thread of its own with the first thread the process
// makes. Make it exist before the first count, so that it is not taken for a thread that a run
// left behind.
void startSanitizerThread() {
#if defined(__SANITIZE_THREAD__)
    static const bool started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)started;
#endif
}

}  // namespace

ProcessTraces ProcessTraces::now() {
    startSanitizerThread();
    ProcessTraces traces;
    traces.threads = threadCount();
    traces.tasks = static_cast<int>(Task::liveTaskNames().size());
    traces.children = ChildProcess::liveCount();
    traces.tempFolders = QDir(QDir::tempPath()).entryList({QStringLiteral("kivo-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    return traces;
}

ProcessTraces ProcessTraces::settledTo(const ProcessTraces& baseline) {
    // The bound only stops a hang: on a busy machine an ended thread may wait a while to be reaped.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ProcessTraces traces = now();
    while (traces.threads > baseline.threads && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        traces = now();
    }
    return traces;
}

}  // namespace kivo::test
