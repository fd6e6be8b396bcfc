#include "Platform/Media/LibavLog.h"

#include "Platform/Foundation/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <mutex>
#include <utility>
#include <vector>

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

// What one Capture gathers. Known by an id that is never used again: a decoder that outlives its
// capture keeps the id in its opaque field, and no later capture takes its lines.
struct Gathering {
    std::uint64_t id = 0;
    int decoderLevel = AV_LOG_QUIET;  // none
    std::vector<std::pair<const void*, int>> objects;
    QStringList lines;
};

std::mutex gatheringsMutex;
std::vector<Gathering*> gatherings;
std::atomic<std::uint64_t> lastGatheringId{0};
// The least severe level any capture gathers (AV_LOG_QUIET: none): lines below it are not
// looked up.
std::atomic<int> widestGathered{AV_LOG_QUIET};

void updateWidest() {
    int widest = AV_LOG_QUIET;
    for (const Gathering* g : gatherings) {
        widest = std::max(widest, g->decoderLevel);
        for (const auto& [object, level] : g->objects) widest = std::max(widest, level);
    }
    widestGathered.store(widest, std::memory_order_relaxed);
}

// The id of the capture that gathers a line at `avLevel` about `context`, or 0.
std::uint64_t gatheringOf(void* context, int avLevel) {
    if (!context || avLevel > widestGathered.load(std::memory_order_relaxed)) return 0;
    std::lock_guard lock(gatheringsMutex);
    for (const Gathering* g : gatherings) {
        for (const auto& [object, level] : g->objects) {
            if (object == context && avLevel <= level) return g->id;
        }
    }
    // A decoder, or a frame thread's copy of it.
    if (*static_cast<const AVClass* const*>(context) != avcodec_get_class()) return 0;
    const auto mark = reinterpret_cast<std::uintptr_t>(static_cast<const AVCodecContext*>(context)->opaque);
    for (const Gathering* g : gatherings) {
        if (mark == g->id && avLevel <= g->decoderLevel) return g->id;
    }
    return 0;
}

void gather(std::uint64_t id, const QString& line) {
    std::lock_guard lock(gatheringsMutex);
    for (Gathering* g : gatherings) {
        if (g->id == id) g->lines.append(line);
    }
}

// libav may hand over one line in several calls; each thread gathers its pieces until the line
// break, as libav's own printer does.
struct PendingLine {
    int printPrefix = 1;
    QByteArray text;
    Level level = Level::debug;
    bool shown = false;          // bound for the media log area
    std::uint64_t gathered = 0;  // the capture that gathers it
};
thread_local PendingLine pending;

void callback(void* context, int avLevel, const char* format, va_list arguments) {
    const std::uint64_t gathered = gatheringOf(context, avLevel);
    const bool belowThreshold = avLevel > av_log_get_level();
    if (belowThreshold && !gathered) return;
    const Level level = levelOf(avLevel);
    if (!enabled(level) && !gathered && pending.text.isEmpty()) return;
    char piece[1024];
    av_log_format_line2(context, avLevel, format, arguments, piece, sizeof piece, &pending.printPrefix);
    if (pending.text.isEmpty() || level < pending.level) pending.level = level;
    pending.shown = pending.shown || (!belowThreshold && enabled(level));
    if (gathered) pending.gathered = gathered;
    pending.text += piece;
    if (!pending.text.endsWith('\n')) return;
    const QString line = QString::fromUtf8(pending.text).trimmed();
    const PendingLine done = std::exchange(pending, PendingLine{pending.printPrefix});
    if (line.isEmpty()) return;
    if (done.gathered) gather(done.gathered, line);
    if (done.shown && enabled(done.level)) write(done.level, line);
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(callback); });
}

struct Capture::Impl : Gathering {};

Capture::Capture() : impl_(std::make_unique<Impl>()) {
    install();
    impl_->id = ++lastGatheringId;
    std::lock_guard lock(gatheringsMutex);
    gatherings.push_back(impl_.get());
}

Capture::~Capture() {
    std::lock_guard lock(gatheringsMutex);
    std::erase(gatherings, impl_.get());
    updateWidest();
}

void Capture::watchDecoder(AVCodecContext* decoder, int level) {
    decoder->opaque = reinterpret_cast<void*>(static_cast<std::uintptr_t>(impl_->id));
    std::lock_guard lock(gatheringsMutex);
    impl_->decoderLevel = level;
    updateWidest();
}

void Capture::watch(const void* object, int level) {
    std::lock_guard lock(gatheringsMutex);
    impl_->objects.emplace_back(object, level);
    updateWidest();
}

void Capture::forget(const void* object) {
    std::lock_guard lock(gatheringsMutex);
    std::erase_if(impl_->objects, [object](const auto& watched) { return watched.first == object; });
    updateWidest();
}

QStringList Capture::lines() const {
    std::lock_guard lock(gatheringsMutex);
    return impl_->lines;
}

}  // namespace kivo::LibavLog
