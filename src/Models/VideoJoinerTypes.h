#pragma once

// The join's shared vocabulary: the cancellation token through which the join queue stops a
// running join, the task-local slot that makes that token visible inside the join's call tree,
// and the canvas choices. Kept apart from the join engine so the library, the queue and the
// engine can all include it.

#include "Platform/Foundation/Task.h"

#include <QString>
#include <QStringView>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo {

// A cancelled flag plus at most one stop action of the operation in progress (in practice:
// terminate the running ffmpeg child). Made fresh for every run of a join job; shared between
// the queue on the GUI thread and the join's worker threads. The flag is a task cancellation
// flag (state()): a token made with a parent is cancelled with it, and binding the token
// (JoinCancellationContext::Binding) makes the whole call tree's Task::isCancelled() see it.
// The handler always runs outside the lock. Whichever of cancel() and
// registerOperationCancellation() comes second runs the handler, so a cancellation racing with
// the start of a process is never lost.
class JoinCancellationToken {
public:
    using Handler = std::function<void()>;

    JoinCancellationToken() : JoinCancellationToken(nullptr) {}
    // A token cancelled with `parent` (none when null).
    explicit JoinCancellationToken(const std::shared_ptr<CancellationState>& parent);
    ~JoinCancellationToken();
    JoinCancellationToken(const JoinCancellationToken&) = delete;
    JoinCancellationToken& operator=(const JoinCancellationToken&) = delete;

    // A new token cancelled with this one.
    std::shared_ptr<JoinCancellationToken> makeChild() const;

    bool isCancelled() const;
    // Sets the flag and runs the registered handler (which stays registered: a second cancel()
    // runs it again).
    void cancel();
    // Throws CancellationError when this token or the current task was cancelled.
    void checkCancellation() const;
    // Replaces the handler (the old one is dropped, not called). Runs the new one at once when
    // the token is already cancelled.
    void registerOperationCancellation(Handler handler);
    void clearOperationCancellation();

    // The flag underneath.
    const std::shared_ptr<CancellationState>& state() const { return state_; }

private:
    // Marks the token cancelled and runs the handler (outside the lock).
    void runHandler();

    std::shared_ptr<CancellationState> state_;
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::shared_ptr<Handler> handler_;
    // Last: removed (waiting for a running call) before the fields it uses end.
    CancellationRegistration stateRegistration_;
};

// The token of the join running in this call tree; null outside a join. Bind it with
//   JoinCancellationContext::Binding bind(token);
// which also makes the token's flag part of the current task's cancellation, so every
// cancellation check below (child processes, exports, libav reads) sees it; carry it into child
// threads with Task::spawnThread.
namespace JoinCancellationContext {
extern const TaskLocal<std::shared_ptr<JoinCancellationToken>> token;

class Binding {
public:
    explicit Binding(std::shared_ptr<JoinCancellationToken> bound);
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

private:
    std::optional<TaskContextScope> scope_;
};

// The bound token, or null.
std::shared_ptr<JoinCancellationToken> current();
// True when the bound token (if any) or the current task was cancelled.
bool isCancelled();
// Throws CancellationError when the bound token (if any) or the current task was cancelled.
void checkCancellation();
}  // namespace JoinCancellationContext

namespace VideoJoiner {

// The orientation of the output canvas the join settles on.
enum class CanvasOrientation { landscape, portrait };
// "Horizontal" / "Vertical".
QString displayName(CanvasOrientation orientation);

// The user's canvas choice. Raw values "auto", "landscape", "portrait". (`auto` is a C++
// keyword, so the first case is spelled `automatic`; its raw value stays "auto".)
enum class LayoutMode { automatic, landscape, portrait };
QString rawValue(LayoutMode mode);
// "Auto", "Horizontal", "Vertical".
QString title(LayoutMode mode);
// Exact, case-sensitive match of the three raw values.
std::optional<LayoutMode> layoutModeFromRawValue(QStringView raw);
// automatic, landscape, portrait.
const std::vector<LayoutMode>& allLayoutModes();

}  // namespace VideoJoiner

}  // namespace kivo
