#pragma once

// A join queue executor for the tests of the Join list and screen: each join waits until the
// script says how it ends, fails with "broken clip" (1) or succeeds with the requested output
// (2); a cancellation ends a waiting join at once. Header-only: it names the Library layer,
// which the support library does not link; only that layer's tests and those above include it.

#include "Library/JoinQueueCoordinator.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Task.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace kivo::test {

struct ScriptedExecutor {
    std::shared_ptr<std::atomic<int>> outcome = std::make_shared<std::atomic<int>>(0);  // 0 wait, 1 fail, 2 ok
    JoinQueueCoordinator::Executor executor() const {
        auto o = outcome;
        return [o](const JoinRequest& r, const RunEvents&) -> QString {
            while (o->load() == 0) {
                Task::checkCancellation();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (o->load() == 1) throw Error(QStringLiteral("Test"), 1, QStringLiteral("broken clip"));
            return r.outputURL;
        };
    }
};

}  // namespace kivo::test
