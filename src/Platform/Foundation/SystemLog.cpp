/*
 * Sends lines to syslog and hands each one written to a capture callback when a test has set one.
 */
#include "Platform/Foundation/SystemLog.h"

#include "Platform/Foundation/Log.h"

#include <mutex>
#include <syslog.h>

namespace kivo::SystemLog {

namespace {
std::mutex captureMutex;
std::function<void(const QString&)> captureFn;
std::once_flag openOnce;
}  // namespace

void write(const QString& text) { Log::system(lcSystem(), text); }

void writeOnly(const QString& text) {
    std::call_once(openOnce, [] { openlog("kivo-video", LOG_PID, LOG_USER); });
    const QByteArray bytes = text.toUtf8();
    // The fixed format keeps percent signs in the text from being read as directives.
    syslog(LOG_NOTICE, "%s", bytes.constData());
    std::function<void(const QString&)> capture;
    {
        std::lock_guard lock(captureMutex);
        capture = captureFn;
    }
    // Called on a copy outside the lock, so the callback may itself log.
    if (capture) capture(text);
}

void setCaptureForTesting(std::function<void(const QString&)> capture) {
    std::lock_guard lock(captureMutex);
    captureFn = std::move(capture);
}

}  // namespace kivo::SystemLog
