/*
 * Passes a join's cancellation on to the stop action of the operation in progress, and converts
 * the canvas choices to text and back. Cancelling a token trips its shared flag, whose registered
 * callback notes the fact under the mutex and then calls the current handler. A Binding puts the
 * token into the task context for as long as it lives, so code deeper in the call tree can check
 * for cancellation without being handed the token.
 */
#include "Models/VideoJoinerTypes.h"

namespace kivo {

JoinCancellationToken::JoinCancellationToken(const std::shared_ptr<CancellationState>& parent)
    : state_(CancellationState::makeChild(parent)) {
    // Registered in the constructor body, once the mutex and handler fields exist, because the
    // callback reaches them through `this`.
    stateRegistration_ = CancellationRegistration(state_, [this] { runHandler(); });
}

JoinCancellationToken::~JoinCancellationToken() { stateRegistration_.reset(); }

std::shared_ptr<JoinCancellationToken> JoinCancellationToken::makeChild() const {
    // The child is linked to the shared flag, not to this object, and starts without a handler.
    return std::make_shared<JoinCancellationToken>(state_);
}

bool JoinCancellationToken::isCancelled() const { return state_->isCancelled(); }

void JoinCancellationToken::cancel() {
    // The first cancel sets the flag, whose handler (registered above) runs ours; a later one
    // runs ours again.
    if (!state_->cancel()) runHandler();
}

void JoinCancellationToken::runHandler() {
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard lock(mutex_);
        // Setting the mark and reading the handler under one lock pairs with
        // registerOperationCancellation(), which stores the handler and reads the mark the same
        // way. Whichever gets the lock second sees the other's change.
        cancelled_ = true;
        handler = handler_;
    }
    // The local shared pointer keeps the handler alive during the call, even if another thread
    // clears or replaces it meanwhile.
    if (handler && *handler) (*handler)();
}

void JoinCancellationToken::checkCancellation() const {
    if (isCancelled() || Task::isCancelled()) throw CancellationError();
}

void JoinCancellationToken::registerOperationCancellation(Handler handler) {
    auto stored = std::make_shared<Handler>(std::move(handler));
    bool cancelled;
    {
        std::lock_guard lock(mutex_);
        handler_ = stored;
        cancelled = cancelled_;
    }
    // This call runs on the registering thread, before registration returns, so the handler must
    // be ready to use by then.
    if (cancelled && *stored) (*stored)();
}

void JoinCancellationToken::clearOperationCancellation() {
    std::shared_ptr<Handler> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(handler_);
    }
    // `dropped` is released here, outside the lock: a handler's captures may own resources
    // whose destructors must not run under it.
}

namespace JoinCancellationContext {
const TaskLocal<std::shared_ptr<JoinCancellationToken>> token{nullptr};

Binding::Binding(std::shared_ptr<JoinCancellationToken> bound) {
    const TaskContext outer = TaskContext::current();
    // Linking keeps the outer task's cancellation effective alongside the token's. The state is
    // read here, before `bound` is moved into the locals below. A null token keeps the outer flag
    // but still gets its own entry in the locals.
    auto cancellation = bound ? CancellationState::makeLinked({outer.cancellation(), bound->state()})
                              : outer.cancellation();
    auto locals = std::make_shared<const TaskContext::LocalNode>(
        TaskContext::LocalNode{&token, std::any(std::move(bound)), outer.locals()});
    scope_.emplace(TaskContext(std::move(cancellation), std::move(locals)));
}

std::shared_ptr<JoinCancellationToken> current() { return token.get(); }

bool isCancelled() {
    const auto bound = current();
    return (bound && bound->isCancelled()) || Task::isCancelled();
}

void checkCancellation() {
    if (const auto bound = current()) {
        // The token's check covers the current task as well, so the other branch is needed only
        // when no token is bound.
        bound->checkCancellation();
    } else {
        Task::checkCancellation();
    }
}

}  // namespace JoinCancellationContext

namespace VideoJoiner {

QString displayName(CanvasOrientation orientation) {
    switch (orientation) {
    case CanvasOrientation::landscape: return QStringLiteral("Horizontal");
    case CanvasOrientation::portrait: return QStringLiteral("Vertical");
    }
    return {};
}

QString rawValue(LayoutMode mode) {
    switch (mode) {
    case LayoutMode::automatic: return QStringLiteral("auto");
    case LayoutMode::landscape: return QStringLiteral("landscape");
    case LayoutMode::portrait: return QStringLiteral("portrait");
    }
    return {};
}

QString title(LayoutMode mode) {
    switch (mode) {
    case LayoutMode::automatic: return QStringLiteral("Auto");
    case LayoutMode::landscape: return QStringLiteral("Horizontal");
    case LayoutMode::portrait: return QStringLiteral("Vertical");
    }
    return {};
}

std::optional<LayoutMode> layoutModeFromRawValue(QStringView raw) {
    for (LayoutMode mode : allLayoutModes()) {
        if (raw == rawValue(mode)) return mode;
    }
    return std::nullopt;
}

// layoutModeFromRawValue() accepts only modes listed here, so a new mode must be added to this
// list as well as to the switches.
const std::vector<LayoutMode>& allLayoutModes() {
    static const std::vector<LayoutMode> modes{LayoutMode::automatic, LayoutMode::landscape,
                                               LayoutMode::portrait};
    return modes;
}

}  // namespace VideoJoiner

}  // namespace kivo
