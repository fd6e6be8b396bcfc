#include "Platform/Foundation/MemoryRelease.h"

#include "Platform/Foundation/MainThread.h"

#include <QCoreApplication>

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kivo::MemoryRelease {

namespace {

#if defined(__GLIBC__)
// Set while the program starts, before main and before any thread: a fixed threshold also stops
// the allocator from raising it (and its trim threshold) after a large block is freed.
const bool allocatorConfigured = [] {
    return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingThreshold)) == 1 &&
           mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeTop)) == 1;
}();
#endif

std::atomic<bool> releasePending{false};

}  // namespace

bool releaseFreeMemory() {
#if defined(__GLIBC__)
    static_cast<void>(allocatorConfigured);
    return malloc_trim(0) == 1;
#else
    return false;
#endif
}

void afterRun() {
    if (!QCoreApplication::instance()) {
        releaseFreeMemory();
        return;
    }
    if (releasePending.exchange(true)) return;
    MainThread::post([] {
        releasePending = false;
        releaseFreeMemory();
    });
}

}  // namespace kivo::MemoryRelease
