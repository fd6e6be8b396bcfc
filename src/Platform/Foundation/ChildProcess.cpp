#include "Platform/Foundation/ChildProcess.h"

// Placeholder until the posix_spawn implementation lands.
namespace kivo {
struct ChildProcess::Impl {};
ChildProcess::ChildProcess(Options) {}
ChildProcess::~ChildProcess() = default;
void ChildProcess::setStdoutHandler(OutputHandler) {}
void ChildProcess::setStderrHandler(OutputHandler) {}
void ChildProcess::start() { throw ChildProcessError(QStringLiteral("not implemented")); }
bool ChildProcess::isRunning() const { return false; }
qint64 ChildProcess::pid() const { return 0; }
ChildExitStatus ChildProcess::waitForExit() { return {}; }
std::optional<ChildExitStatus> ChildProcess::waitForExit(std::chrono::milliseconds) { return ChildExitStatus{}; }
void ChildProcess::terminate() {}
ChildProcess::Output ChildProcess::run(const QString&, const QStringList&, std::optional<std::chrono::milliseconds>) {
    throw ChildProcessError(QStringLiteral("not implemented"));
}
void ChildProcess::terminateAll() {}
int ChildProcess::liveCount() { return 0; }
}  // namespace kivo
