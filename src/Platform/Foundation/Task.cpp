#include "Platform/Foundation/Task.h"

#include <algorithm>
#include <set>

namespace kivo {

namespace {
thread_local TaskContext currentContext;

std::mutex liveMutex;
std::condition_variable liveChanged;
std::vector<std::weak_ptr<CancellationState>> liveStates;
}  // namespace

void CancellationState::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        cancellingThread_ = std::this_thread::get_id();
    }
    // One handler at a time, taken out under the lock, so removeHandler knows whether its
    // handler is still waiting (then it is dropped) or running (then it waits for it).
    for (;;) {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            if (handlers_.empty()) break;
            runningId_ = handlers_.front().first;
            handler = std::move(handlers_.front().second);
            handlers_.erase(handlers_.begin());
        }
        struct Finished {
            CancellationState* self;
            std::function<void()>* handler;
            ~Finished() {
                *handler = nullptr;
                {
                    std::lock_guard lock(self->mutex_);
                    self->runningId_ = 0;
                }
                self->handlerFinished_.notify_all();
            }
        } finished{this, &handler};
        if (handler) handler();
    }
}

CancellationState::HandlerId CancellationState::onCancel(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_.load(std::memory_order_acquire)) {
            const HandlerId id = nextId_++;
            handlers_.emplace_back(id, std::move(handler));
            return id;
        }
    }
    if (handler) handler();
    return 0;
}

void CancellationState::removeHandler(HandlerId id) {
    if (id == 0) return;
    std::unique_lock lock(mutex_);
    if (std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; }) > 0) return;
    if (runningId_ == id && cancellingThread_ != std::this_thread::get_id()) {
        handlerFinished_.wait(lock, [&] { return runningId_ != id; });
    }
}

CancellationRegistration::CancellationRegistration(std::shared_ptr<CancellationState> state,
                                                   std::function<void()> handler)
    : state_(std::move(state)) {
    if (state_) id_ = state_->onCancel(std::move(handler));
}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset() {
    if (state_) state_->removeHandler(id_);
    state_.reset();
    id_ = 0;
}

TaskContext TaskContext::current() { return currentContext; }

TaskContextScope::TaskContextScope(TaskContext context) : previous_(std::move(currentContext)) {
    currentContext = std::move(context);
}

TaskContextScope::~TaskContextScope() { currentContext = std::move(previous_); }

namespace Task {

std::shared_ptr<CancellationState> currentCancellation() { return currentContext.cancellation(); }

bool isCancelled() {
    const auto& state = currentContext.cancellation();
    return state && state->isCancelled();
}

void checkCancellation() {
    if (isCancelled()) throw CancellationError();
}

bool sleepFor(std::chrono::milliseconds duration) {
    auto state = currentCancellation();
    if (!state) {
        std::this_thread::sleep_for(duration);
        return true;
    }
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
    CancellationRegistration registration(state, [&] {
        std::lock_guard lock(mutex);
        woken = true;
        wake.notify_all();
    });
    std::unique_lock lock(mutex);
    wake.wait_for(lock, duration, [&] { return woken; });
    return !state->isCancelled();
}

void cancelAll() {
    std::vector<std::shared_ptr<CancellationState>> states;
    {
        std::lock_guard lock(liveMutex);
        for (const auto& weak : liveStates) {
            if (auto state = weak.lock()) states.push_back(std::move(state));
        }
    }
    for (const auto& state : states) state->cancel();
}

bool waitAll(std::chrono::milliseconds timeout) {
    std::unique_lock lock(liveMutex);
    return liveChanged.wait_for(lock, timeout, [] { return liveStates.empty(); });
}

namespace detail {

void registerLive(const std::shared_ptr<CancellationState>& state) {
    std::lock_guard lock(liveMutex);
    liveStates.push_back(state);
}

void unregisterLive(const CancellationState* state) {
    {
        std::lock_guard lock(liveMutex);
        std::erase_if(liveStates, [state](const auto& weak) {
            auto locked = weak.lock();
            return !locked || locked.get() == state;
        });
    }
    liveChanged.notify_all();
}

}  // namespace detail
}  // namespace Task
}  // namespace kivo
