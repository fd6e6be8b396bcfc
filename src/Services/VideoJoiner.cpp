// The join entry, the production executor and the route decision.

#include "Services/VideoJoinerInternal.h"

#include "Models/VideoErrors.h"

namespace kivo::VideoJoiner {

bool isJoinCancelled() {
    if (Task::isCancelled()) return true;
    const auto token = JoinCancellationContext::current();
    return token && token->isCancelled();
}

void checkJoinCancellation() {
    if (isJoinCancelled()) throw CancellationError();
}

}  // namespace kivo::VideoJoiner
