#include "Platform/Foundation/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>


// Qt hands a queued call to the GUI thread through its own locks, which ThreadSanitizer cannot
// see (Qt is not built with it). In a -DKIVO_SANITIZE=thread build the hand-off is told to it:
// what the caller wrote before posting counts as seen by the call, and what the call wrote counts
// as seen by a caller that waited for it. Qt's call object itself is built inside the posting
// call and read by the GUI thread before any of our code runs, so the sanitizer is told to look
// away while Qt builds it (the data it carries is covered by the hand-off above).
// Other builds post the call as it is.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#define KIVO_TELL_HANDOFF 1
#endif

namespace kivo::MainThread {

bool isMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void post(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
#ifdef KIVO_TELL_HANDOFF
    // One token for every post: the call finds it without reading anything the poster wrote.
    static char handOff = 0;
    fn = [fn = std::move(fn)] {
        __tsan_acquire(&handOff);
        fn();
    };
    __tsan_release(&handOff);
    __tsan_ignore_thread_begin();
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    __tsan_ignore_thread_end();
#else
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
#endif
}

void runSync(const std::function<void()>& fn) {
    if (isMainThread()) {
        fn();
        return;
    }
    auto* app = QCoreApplication::instance();
    if (!app) return;
#ifdef KIVO_TELL_HANDOFF
    char handOff = 0;
    __tsan_release(&handOff);
    __tsan_ignore_thread_begin();
    QMetaObject::invokeMethod(
        app,
        [&handOff, &fn] {
            // Read from the call object before the release: the waiting caller deletes it.
            char* const token = &handOff;
            const std::function<void()>& call = fn;
            __tsan_acquire(token);
            call();
            __tsan_release(token);
        },
        Qt::BlockingQueuedConnection);
    __tsan_ignore_thread_end();
    __tsan_acquire(&handOff);
#else
    QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
#endif
}

}  // namespace kivo::MainThread
