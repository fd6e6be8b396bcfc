#pragma once

// Tasks, cancellation and task-local values.
//
// A task is a function run on its own worker thread (long jobs: joins, encodes, exports). Each
// task has a cancellation flag; code anywhere in its call tree reads it through
// Task::isCancelled() / Task::checkCancellation() without passing it around. Task-local values
// (TaskLocal<T>) are bound with RAII and seen by everything the binding scope calls.
//
// Both live in a per-thread "current context". A thread an engine starts for its own work
// (profile workers, pipe readers) must carry the context over: start it with Task::spawnThread,
// or capture TaskContext::current() and open a TaskContextScope in the new thread.

#include "Platform/Foundation/Error.h"

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kivo {

// A cancelled flag plus handlers that run once when it is set. Thread-safe; handlers always run
// outside the internal lock, on the thread that cancelled (or that registered after the fact).
// Removing a handler that is running on another thread waits until it has returned, so a
// handler may refer to the frame that registered it; a handler that has not started yet is
// simply dropped. (A handler must therefore not wait for a thread that is removing it.)
class CancellationState {
public:
    using HandlerId = std::uint64_t;

    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    // Sets the flag (once) and runs every registered handler exactly once.
    void cancel();
    // Registers a handler. When the flag is already set the handler runs at once, here, and 0 is
    // returned. Otherwise the id to remove it with.
    HandlerId onCancel(std::function<void()> handler);
    void removeHandler(HandlerId id);

private:
    mutable std::mutex mutex_;
    std::condition_variable handlerFinished_;
    std::atomic<bool> cancelled_{false};
    HandlerId nextId_ = 1;
    HandlerId runningId_ = 0;  // the handler cancel() is running now
    std::thread::id cancellingThread_;
    std::vector<std::pair<HandlerId, std::function<void()>>> handlers_;
};

// Removes its handler when it goes out of scope.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(std::shared_ptr<CancellationState> state, std::function<void()> handler);
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration();
    void reset();

private:
    std::shared_ptr<CancellationState> state_;
    CancellationState::HandlerId id_ = 0;
};

// An immutable snapshot of a thread's current cancellation flag and task-local values.
class TaskContext {
public:
    struct LocalNode {
        const void* key;
        std::any value;
        std::shared_ptr<const LocalNode> next;
    };

    TaskContext() = default;
    TaskContext(std::shared_ptr<CancellationState> cancellation, std::shared_ptr<const LocalNode> locals)
        : cancellation_(std::move(cancellation)), locals_(std::move(locals)) {}

    static TaskContext current();

    // The flag of the task this context belongs to; null outside any task.
    const std::shared_ptr<CancellationState>& cancellation() const { return cancellation_; }
    const std::shared_ptr<const LocalNode>& locals() const { return locals_; }

private:
    std::shared_ptr<CancellationState> cancellation_;
    std::shared_ptr<const LocalNode> locals_;
};

// Makes a context current on this thread until the scope ends.
class TaskContextScope {
public:
    explicit TaskContextScope(TaskContext context);
    ~TaskContextScope();
    TaskContextScope(const TaskContextScope&) = delete;
    TaskContextScope& operator=(const TaskContextScope&) = delete;

private:
    TaskContext previous_;
};

// A value bound per call tree. Outside any binding get() returns the default.
template <typename T>
class TaskLocal {
public:
    explicit TaskLocal(T defaultValue = T{}) : default_(std::move(defaultValue)) {}
    TaskLocal(const TaskLocal&) = delete;
    TaskLocal& operator=(const TaskLocal&) = delete;

    T get() const {
        for (auto node = TaskContext::current().locals(); node; node = node->next) {
            if (node->key == this) {
                return std::any_cast<T>(node->value);
            }
        }
        return default_;
    }

    class Binding {
    public:
        Binding(const TaskLocal& local, T value)
            : scope_(TaskContext(TaskContext::current().cancellation(),
                                 std::make_shared<const TaskContext::LocalNode>(TaskContext::LocalNode{
                                     &local, std::any(std::move(value)), TaskContext::current().locals()}))) {}

    private:
        TaskContextScope scope_;
    };

private:
    T default_;
};

template <typename R>
class TaskHandle;

namespace Task {

// True when the current task was cancelled (false outside any task).
bool isCancelled();
// Throws CancellationError when the current task was cancelled.
void checkCancellation();
// The current task's flag, or null outside any task.
std::shared_ptr<CancellationState> currentCancellation();
// Sleeps up to `duration`, waking early (and returning false) when the task is cancelled.
bool sleepFor(std::chrono::milliseconds duration);

// Tasks that have not finished yet (used at quit).
void cancelAll();
// Waits until every task has finished or the timeout passes; true when none is left.
bool waitAll(std::chrono::milliseconds timeout);

namespace detail {
void registerLive(const std::shared_ptr<CancellationState>& state);
void unregisterLive(const CancellationState* state);
}  // namespace detail

// Starts a std::thread that runs `fn` inside the caller's current context (same cancellation,
// same task-local values).
template <typename F>
std::thread spawnThread(F&& fn) {
    return std::thread([context = TaskContext::current(), f = std::forward<F>(fn)]() mutable {
        TaskContextScope scope(std::move(context));
        f();
    });
}

template <typename F>
auto run(F&& fn) -> TaskHandle<std::invoke_result_t<std::decay_t<F>>>;

}  // namespace Task

// The caller's side of a task: cancel it, wait for it, take its result.
template <typename R>
class TaskHandle {
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

    struct State {
        std::mutex mutex;
        std::condition_variable finishedCondition;
        bool finished = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::shared_ptr<CancellationState> cancellation = std::make_shared<CancellationState>();
    };

public:
    TaskHandle() = default;

    bool isValid() const { return state_ != nullptr; }
    void cancel() const {
        if (state_) state_->cancellation->cancel();
    }
    bool isCancelled() const { return state_ && state_->cancellation->isCancelled(); }
    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }
    void wait() const {
        std::unique_lock lock(state_->mutex);
        state_->finishedCondition.wait(lock, [&] { return state_->finished; });
    }
    bool waitFor(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(state_->mutex);
        return state_->finishedCondition.wait_for(lock, timeout, [&] { return state_->finished; });
    }
    // Waits, then returns the value or rethrows the task's exception.
    R result() const {
        wait();
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<R>) return *state_->value;
    }

private:
    template <typename F>
    friend auto Task::run(F&& fn) -> TaskHandle<std::invoke_result_t<std::decay_t<F>>>;

    std::shared_ptr<State> state_;
};

namespace Task {

// Runs `fn` on a new worker thread with a fresh cancellation flag; task-local values of the
// caller are inherited. The thread is detached; the handle waits for it.
template <typename F>
auto run(F&& fn) -> TaskHandle<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    TaskHandle<R> handle;
    handle.state_ = std::make_shared<typename TaskHandle<R>::State>();
    auto state = handle.state_;
    detail::registerLive(state->cancellation);
    std::thread([state, locals = TaskContext::current().locals(), f = std::forward<F>(fn)]() mutable {
        {
            TaskContextScope scope(TaskContext(state->cancellation, std::move(locals)));
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    state->value.emplace();
                } else {
                    state->value.emplace(f());
                }
            } catch (...) {
                state->error = std::current_exception();
            }
        }
        detail::unregisterLive(state->cancellation.get());
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
        }
        state->finishedCondition.notify_all();
    }).detach();
    return handle;
}

}  // namespace Task

}  // namespace kivo
