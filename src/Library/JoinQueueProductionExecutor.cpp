#include "Library/JoinQueueCoordinator.h"

#include "Engines/Join/VideoJoiner.h"

namespace kivo {

JoinQueueCoordinator::Executor JoinQueueCoordinator::productionExecutor() {
    return [](const JoinRequest& request, std::shared_ptr<JoinCancellationToken> token, StageHandler stage,
              ProgressHandler progress) -> QString {
        return VideoJoiner::productionExecutor(request, std::move(token), std::move(stage), std::move(progress));
    };
}

}  // namespace kivo
