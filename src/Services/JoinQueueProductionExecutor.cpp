#include "Services/JoinQueueCoordinator.h"

#include "Models/VideoErrors.h"

namespace kivo {

JoinQueueCoordinator::Executor JoinQueueCoordinator::productionExecutor() {
    // Until the join engine's executor is wired in here, a queue built without an executor
    // fails each job cleanly instead of pretending to join.
    return [](const JoinRequest&, std::shared_ptr<JoinCancellationToken>, StageHandler, ProgressHandler) -> QString {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed);
    };
}

}  // namespace kivo
