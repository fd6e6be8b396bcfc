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
//
// Cancellation flags form a tree: a child flag is set with its parent (CancellationState::
// makeChild). Every thread has an owner that cancels and joins it: a TaskHandle's wait() joins
// its thread, a TaskGroup cancels and joins its tasks when it ends, and Task::concurrentForEach
// fans work out to at most Task::machineWidth() threads and joins them before it returns.

#include "Platform/Foundation/Error.h"

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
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

    CancellationState() = default;
    ~CancellationState();
    CancellationState(const CancellationState&) = delete;
    CancellationState& operator=(const CancellationState&) = delete;

    // A flag that is set when any of `parents` is set (null parents are skipped), or when it is
    // cancelled itself. A parent that is already set makes the child set at once.
    static std::shared_ptr<CancellationState> makeChild(const std::shared_ptr<CancellationState>& parent);
    static std::shared_ptr<CancellationState> makeLinked(
        const std::vector<std::shared_ptr<CancellationState>>& parents);

    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    // Sets the flag (once) and runs every registered handler exactly once. True for the call
    // that set the flag.
    bool cancel();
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
    // The parents this flag listens to, and the handler it has on each.
    std::vector<std::pair<std::shared_ptr<CancellationState>, HandlerId>> parents_;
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

template <typename R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;


// True when the current task was cancelled (false outside any task).
bool isCancelled();
// Throws CancellationError when the current task was cancelled.
void checkCancellation();
// The current task's flag, or null outside any task.
std::shared_ptr<CancellationState> currentCancellation();
// Sleeps up to `duration`, waking early (and returning false) when the task is cancelled.
bool sleepFor(std::chrono::milliseconds duration);

// Cancels every task that has not finished yet (used at quit).
void cancelAll();
// Waits until every task has finished or the timeout passes; true when none is left.
bool waitAll(std::chrono::milliseconds timeout);
// The names of the tasks that have not finished yet (for the quit log).
std::vector<std::string> liveTaskNames();

// How many threads a fan-out of CPU or child-process work may use: the machine's cores (at
// least 2).
std::size_t machineWidth();

// Lowers the calling thread to background priority, and with it every thread it starts from now
// on: on a busy machine the GUI thread and the work the user waits for go first. Only for a
// thread that ends with its work (a task's own thread), as a thread cannot take its priority back.
void runInBackground();

// Runs body(i) for every i in [0, count) on at most `width` threads (0: machineWidth()), each
// in the caller's task context under a child cancellation flag. The first error cancels the
// work not yet started and the flag of the running bodies; it is rethrown once every thread has
// been joined. Bodies not started because of a cancellation are skipped; a cancellation of the
// caller throws CancellationError after the join.
void concurrentForEach(std::size_t count, const std::function<void(std::size_t)>& body, std::size_t width = 0);

namespace detail {
void registerLive(const std::shared_ptr<CancellationState>& state, std::string name);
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
// As run(), with a name for the quit log and a parent flag (the task is cancelled with it).
template <typename F>
auto run(std::string name, std::shared_ptr<CancellationState> parent, F&& fn)
    -> TaskHandle<std::invoke_result_t<std::decay_t<F>>>;

}  // namespace Task

// The caller's side of a task: cancel it, wait for it, take its result. An empty handle (made
// by the default constructor) counts as finished; its result() throws std::logic_error.
template <typename R>
class [[nodiscard]] TaskHandle {
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

    struct State {
        std::mutex mutex;
        std::condition_variable finishedCondition;
        bool finished = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::shared_ptr<CancellationState> cancellation;
        // Joined by the first wait that sees the task finished; a state dropped unwaited lets
        // the thread end on its own (it holds nothing of the state's owner).
        std::mutex joinMutex;
        std::thread thread;

        ~State() {
            if (thread.joinable()) thread.detach();
        }
    };

public:
    TaskHandle() = default;

    bool isValid() const { return state_ != nullptr; }
    void cancel() const {
        if (state_) state_->cancellation->cancel();
    }
    bool isCancelled() const { return state_ && state_->cancellation->isCancelled(); }
    // The task's flag (null for an empty handle).
    std::shared_ptr<CancellationState> cancellation() const { return state_ ? state_->cancellation : nullptr; }
    bool isFinished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }
    void wait() const {
        if (!state_) return;
        {
            std::unique_lock lock(state_->mutex);
            state_->finishedCondition.wait(lock, [&] { return state_->finished; });
        }
        join();
    }
    bool waitFor(std::chrono::milliseconds timeout) const {
        if (!state_) return true;
        {
            std::unique_lock lock(state_->mutex);
            if (!state_->finishedCondition.wait_for(lock, timeout, [&] { return state_->finished; })) return false;
        }
        join();
        return true;
    }
    // Waits, then returns the value or rethrows the task's exception.
    R result() const {
        if (!state_) throw std::logic_error("result() of an empty TaskHandle");
        wait();
        std::lock_guard lock(state_->mutex);
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<R>) return *state_->value;
    }

private:
    template <typename F>
    friend auto Task::run(std::string name, std::shared_ptr<CancellationState> parent, F&& fn)
        -> TaskHandle<std::invoke_result_t<std::decay_t<F>>>;

    void join() const {
        std::lock_guard lock(state_->joinMutex);
        if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) {
            state_->thread.join();
        }
    }

    std::shared_ptr<State> state_;
};

namespace Task {

template <typename F>
auto run(std::string name, std::shared_ptr<CancellationState> parent, F&& fn)
    -> TaskHandle<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    TaskHandle<R> handle;
    handle.state_ = std::make_shared<typename TaskHandle<R>::State>();
    auto state = handle.state_;
    state->cancellation = CancellationState::makeChild(parent);
    detail::registerLive(state->cancellation, std::move(name));
    std::lock_guard joinLock(state->joinMutex);
    state->thread = std::thread([state, locals = TaskContext::current().locals(), f = std::forward<F>(fn)]() mutable {
        std::optional<Stored<R>> value;
        std::exception_ptr error;
        {
            TaskContextScope scope(TaskContext(state->cancellation, std::move(locals)));
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    value.emplace();
                } else {
                    value.emplace(f());
                }
            } catch (...) {
                error = std::current_exception();
            }
            // The function and what it captured end here, on the task's thread.
            [[maybe_unused]] auto done = std::move(f);
        }
        detail::unregisterLive(state->cancellation.get());
        {
            std::lock_guard lock(state->mutex);
            state->value = std::move(value);
            state->error = error;
            state->finished = true;
        }
        state->finishedCondition.notify_all();
    });
    return handle;
}

// Runs `fn` on a new worker thread with a fresh cancellation flag; task-local values of the
// caller are inherited. wait() (or result()) joins the thread.
template <typename F>
auto run(F&& fn) -> TaskHandle<std::invoke_result_t<std::decay_t<F>>> {
    return run(std::string("task"), nullptr, std::forward<F>(fn));
}

}  // namespace Task

// Owns the tasks it starts: cancel() cancels them all, wait() joins them all, and the
// destructor does both. Tasks are children of the group's flag. Start, cancel and wait from
// any thread (not from inside one of the group's own tasks for wait).
class TaskGroup {
public:
    explicit TaskGroup(std::string name = "task group");
    // A group whose tasks are also cancelled with `parent` (the caller's task, for work it
    // fans out: Task::currentCancellation()).
    TaskGroup(std::string name, const std::shared_ptr<CancellationState>& parent);
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <typename F>
    void start(F&& fn) {
        auto handle = Task::run(name_, cancellation_, std::forward<F>(fn));
        std::lock_guard lock(mutex_);
        // Finished tasks are joined (at once: their threads are ending) and dropped.
        std::erase_if(tasks_, [](const TaskHandle<void>& task) {
            if (!task.isFinished()) return false;
            task.wait();
            return true;
        });
        tasks_.push_back(std::move(handle));
    }

    void cancel();
    // Joins every task started so far.
    void wait();
    // As wait(), bounded; true when every task has finished.
    bool waitFor(std::chrono::milliseconds timeout);
    std::size_t runningCount() const;
    const std::shared_ptr<CancellationState>& cancellation() const { return cancellation_; }

private:
    std::vector<TaskHandle<void>> takeTasks();

    std::string name_;
    std::shared_ptr<CancellationState> cancellation_ = std::make_shared<CancellationState>();
    mutable std::mutex mutex_;
    std::vector<TaskHandle<void>> tasks_;
};

}  // namespace kivo
