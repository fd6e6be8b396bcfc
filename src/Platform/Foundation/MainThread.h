#pragma once

#include <functional>

namespace kivo::MainThread {

// True on the thread that runs the application's event loop.
bool isMainThread();
// Queues `fn` on the GUI thread; calls posted from one thread run in the order posted. When no
// application object exists, fn is dropped.
void post(std::function<void()> fn);
// Runs fn on the GUI thread and waits for it (runs at once when already there).
void runSync(const std::function<void()>& fn);

}  // namespace kivo::MainThread
