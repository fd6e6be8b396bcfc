#include "Platform/Foundation/SystemLog.h"

#include <mutex>
#include <cstdio>
#include <syslog.h>

namespace kivo::SystemLog {

namespace {
std::mutex captureMutex;
std::function<void(const QString&)> captureFn;
std::once_flag openOnce;
}  // namespace

void write(const QString& text) {
    std::call_once(openOnce, [] { openlog("kivo-video", LOG_PID, LOG_USER); });
    const QByteArray bytes = text.toUtf8();
    syslog(LOG_NOTICE, "%s", bytes.constData());
#ifndef NDEBUG
    std::fprintf(stderr, "kivo-video: %s\n", bytes.constData());
#endif
    std::function<void(const QString&)> capture;
    {
        std::lock_guard lock(captureMutex);
        capture = captureFn;
    }
    if (capture) capture(text);
}

void setCaptureForTesting(std::function<void(const QString&)> capture) {
    std::lock_guard lock(captureMutex);
    captureFn = std::move(capture);
}

}  // namespace kivo::SystemLog
