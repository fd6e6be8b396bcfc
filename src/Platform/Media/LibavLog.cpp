#include "Platform/Media/LibavLog.h"

#include "Platform/Foundation/Log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QByteArray>
#include <QString>

#include <cstdarg>
#include <mutex>

namespace kivo::LibavLog {

namespace {

enum class Level { critical, warning, info, debug };

Level levelOf(int avLevel) {
    if (avLevel <= AV_LOG_ERROR) return Level::critical;
    if (avLevel <= AV_LOG_WARNING) return Level::warning;
    if (avLevel <= AV_LOG_INFO) return Level::info;
    return Level::debug;
}

bool enabled(Level level) {
    const QLoggingCategory& area = lcMedia();
    switch (level) {
        case Level::critical: return area.isCriticalEnabled();
        case Level::warning: return area.isWarningEnabled();
        case Level::info: return area.isInfoEnabled();
        case Level::debug: return area.isDebugEnabled();
    }
    return false;
}

void write(Level level, const QString& line) {
    switch (level) {
        case Level::critical: qCCritical(lcMedia).noquote() << line; break;
        case Level::warning: qCWarning(lcMedia).noquote() << line; break;
        case Level::info: qCInfo(lcMedia).noquote() << line; break;
        case Level::debug: qCDebug(lcMedia).noquote() << line; break;
    }
}

// libav may hand over one line in several calls; each thread gathers its pieces until the line
// break, as libav's own printer does.
struct PendingLine {
    int printPrefix = 1;
    QByteArray text;
    Level level = Level::debug;
};
thread_local PendingLine pending;

void callback(void* context, int avLevel, const char* format, va_list arguments) {
    if (avLevel > av_log_get_level()) return;
    const Level level = levelOf(avLevel);
    if (!enabled(level) && pending.text.isEmpty()) return;
    char piece[1024];
    av_log_format_line2(context, avLevel, format, arguments, piece, sizeof piece, &pending.printPrefix);
    if (pending.text.isEmpty() || level < pending.level) pending.level = level;
    pending.text += piece;
    if (!pending.text.endsWith('\n')) return;
    const QString line = QString::fromUtf8(pending.text).trimmed();
    const Level lineLevel = pending.level;
    pending.text.clear();
    if (!line.isEmpty() && enabled(lineLevel)) write(lineLevel, line);
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(callback); });
}

}  // namespace kivo::LibavLog
