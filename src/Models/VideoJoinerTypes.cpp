#include "Models/VideoJoinerTypes.h"

namespace kivo {

bool JoinCancellationToken::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void JoinCancellationToken::cancel() {
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        handler = handler_;
    }
    if (handler && *handler) (*handler)();
}

void JoinCancellationToken::checkCancellation() const {
    bool cancelled;
    {
        std::lock_guard lock(mutex_);
        cancelled = cancelled_;
    }
    if (cancelled || Task::isCancelled()) throw CancellationError();
}

void JoinCancellationToken::registerOperationCancellation(Handler handler) {
    auto stored = std::make_shared<Handler>(std::move(handler));
    bool cancelled;
    {
        std::lock_guard lock(mutex_);
        handler_ = stored;
        cancelled = cancelled_;
    }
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

std::shared_ptr<JoinCancellationToken> current() { return token.get(); }

bool isCancelled() {
    const auto bound = current();
    return (bound && bound->isCancelled()) || Task::isCancelled();
}

void checkCancellation() {
    if (const auto bound = current()) {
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

const std::vector<LayoutMode>& allLayoutModes() {
    static const std::vector<LayoutMode> modes{LayoutMode::automatic, LayoutMode::landscape,
                                               LayoutMode::portrait};
    return modes;
}

}  // namespace VideoJoiner

}  // namespace kivo
