/*
 * Supplies the queue's default executor: a lambda that forwards the request and events to the join
 * engine unchanged.
 */
#include "Library/JoinQueueCoordinator.h"

#include "Engines/Join/VideoJoiner.h"

namespace kivo {

JoinQueueCoordinator::Executor JoinQueueCoordinator::productionExecutor() {
    return [](const JoinRequest& request, const RunEvents& events) -> QString {
        return VideoJoiner::productionExecutor(request, events);
    };
}

}  // namespace kivo
