/*
 * Implements cancellation flags, the per-thread task context, and the helpers that fan work out
 * and group tasks. Cancelling a flag runs its handlers, and a child flag is simply a handler on
 * each of its parents. Code deep in a call tree finds its flag through currentContext, which
 * scopes replace and restore. liveTasks, guarded by liveMutex, holds a task from registration
 * until its function has ended, and serves cancelAll(), waitAll() and liveTaskNames().
 */
#include "Platform/Foundation/Task.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kivo {

namespace {
thread_local TaskContext currentContext;

struct LiveTask {
    std::weak_ptr<CancellationState> state;
    // Used only for comparison when the task is unregistered, so it is not dereferenced.
    const CancellationState* key;
    std::string name;
};

std::mutex liveMutex;
std::condition_variable liveChanged;
std::vector<LiveTask> liveTasks;
}  // namespace

CancellationState::~CancellationState() {
    // Without this, a long-lived parent would collect the handlers of children that are gone.
    for (auto& [parent, id] : parents_) parent->removeHandler(id);
}

std::shared_ptr<CancellationState> CancellationState::makeChild(const std::shared_ptr<CancellationState>& parent) {
    return makeLinked({parent});
}

std::shared_ptr<CancellationState> CancellationState::makeLinked(
    const std::vector<std::shared_ptr<CancellationState>>& parents) {
    auto child = std::make_shared<CancellationState>();
    const std::weak_ptr<CancellationState> weak = child;
    for (const auto& parent : parents) {
        if (!parent) continue;
        // Weak, so a parent that lives long never keeps its finished children alive. When the
        // handler holds the last reference, the child ends on the cancelling thread and its
        // removal from this parent returns at once (see removeHandler).
        const HandlerId id = parent->onCancel([weak] {
            if (auto locked = weak.lock()) locked->cancel();
        });
        // An id of 0 means the parent was already set and the handler has run, so there is nothing
        // to remove later.
        if (id != 0) child->parents_.emplace_back(parent, id);
    }
    return child;
}

bool CancellationState::cancel() {
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the same lock onCancel() tests it under, so a handler is either
        // queued in time for the loop below or run by its registering thread.
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
            return false;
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
        // A destructor does this so that waiters wake even when the handler throws. The handler's
        // captures are destroyed before runningId_ is cleared, so removeHandler() returns only
        // once they are gone too.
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
    return true;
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
    // Runs after the lock is released, so the handler may call back into this state.
    if (handler) handler();
    return 0;
}

void CancellationState::removeHandler(HandlerId id) {
    if (id == 0) return;
    std::unique_lock lock(mutex_);
    if (std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; }) > 0) return;
    // On the cancelling thread the handler is further up this very stack, so waiting for it would
    // deadlock.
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
        // The old handler is removed first, while state_ and id_ still belong together.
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

// The outer context is parked here and put back by the destructor, so nested scopes on a thread
// must end in reverse order.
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
    // The lock below must come after this registration. If the flag is already set, the handler
    // runs right here and takes the mutex; at the end the lock is released first, so a handler
    // still running can finish while the registration waits for it.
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
    // Strong references are gathered under liveMutex and cancelled after its release, because a
    // handler may run code that needs that mutex, such as starting a task.
    std::vector<std::shared_ptr<CancellationState>> states;
    {
        std::lock_guard lock(liveMutex);
        for (const auto& task : liveTasks) {
            if (auto state = task.state.lock()) states.push_back(std::move(state));
        }
    }
    for (const auto& state : states) state->cancel();
}

bool waitAll(std::chrono::milliseconds timeout) {
    std::unique_lock lock(liveMutex);
    // An empty list means the tasks' functions have ended; their threads may not be joined yet.
    return liveChanged.wait_for(lock, timeout, [] { return liveTasks.empty(); });
}

std::vector<std::string> liveTaskNames() {
    std::lock_guard lock(liveMutex);
    std::vector<std::string> names;
    for (const auto& task : liveTasks) names.push_back(task.name);
    return names;
}

// hardware_concurrency() may return 0 when the count is unknown.
std::size_t machineWidth() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

void runInBackground() {
    // Linux keeps a niceness per thread, and a new thread starts with its creator's.
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    // -1 is a valid niceness, so only errno tells a failure, and it must be cleared first. A
    // niceness of 0 becomes 10, and 15 stops at 19.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (errno != 0) return;
    ::setpriority(PRIO_PROCESS, thread, std::min(current + 10, 19));
}

void concurrentForEach(std::size_t count, const std::function<void(std::size_t)>& body, std::size_t width) {
    if (count == 0) return;
    const auto outer = currentCancellation();
    // A failing body cancels this child flag only; the caller's own flag stays as it was.
    const auto cancellation = CancellationState::makeChild(outer);
    const TaskContext context(cancellation, TaskContext::current().locals());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex errorMutex;
    std::exception_ptr firstError;

    auto worker = [&] {
        TaskContextScope scope(context);
        for (;;) {
            if (cancellation->isCancelled()) return;
            // Each index goes to exactly one worker, and faster workers simply take more of them.
            const std::size_t index = next.fetch_add(1);
            if (index >= count) return;
            try {
                body(index);
                done.fetch_add(1);
            } catch (...) {
                {
                    // The error is stored before the flag is set, so the cancellations it causes
                    // in other bodies come too late to be the first.
                    std::lock_guard lock(errorMutex);
                    if (!firstError) firstError = std::current_exception();
                }
                cancellation->cancel();
                return;
            }
        }
    };

    const std::size_t threadCount = std::min(count, width == 0 ? machineWidth() : width);
    std::vector<std::thread> threads;
    threads.reserve(threadCount);
    // Destroying a joinable std::thread ends the program, and the workers refer to this frame's
    // locals, so they must be joined on the way out of an exception too.
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (std::thread& thread : threads) thread.join();
        }
    } joinAll{threads};
    try {
        // Counting from 1 leaves a place for the caller, which works as well: a width of 4 starts
        // three threads.
        for (std::size_t t = 1; t < threadCount; ++t) threads.emplace_back(worker);
    } catch (...) {
        cancellation->cancel();
        throw;
    }
    worker();
    for (std::thread& thread : threads) thread.join();
    // The threads are joined already; clearing the list leaves JoinAll nothing to join twice.
    threads.clear();
    // A body's own error wins over the cancellation it caused in the others.
    if (firstError) std::rethrow_exception(firstError);
    // Decided by finished bodies rather than by the flag: a cancellation after the last of 10
    // bodies is no error, one after 7 is.
    if (done.load() < count) throw CancellationError();
}

namespace detail {

void registerLive(const std::shared_ptr<CancellationState>& state, std::string name) {
    std::lock_guard lock(liveMutex);
    liveTasks.push_back(LiveTask{state, state.get(), std::move(name)});
}

void unregisterLive(const CancellationState* state) {
    {
        std::lock_guard lock(liveMutex);
        std::erase_if(liveTasks, [state](const LiveTask& task) { return task.key == state; });
    }
    liveChanged.notify_all();
}

}  // namespace detail
}  // namespace Task

TaskGroup::TaskGroup(std::string name) : name_(std::move(name)) {}

TaskGroup::TaskGroup(std::string name, const std::shared_ptr<CancellationState>& parent)
    : name_(std::move(name)), cancellation_(CancellationState::makeChild(parent)) {}

TaskGroup::~TaskGroup() {
    // Cancelling first lets tasks that watch their flag end early instead of running to
    // completion.
    cancel();
    wait();
}

void TaskGroup::cancel() { cancellation_->cancel(); }

// Taking the list out lets callers join without holding mutex_, so start() and runningCount() are
// not blocked meanwhile. Tasks started after this are not in the list returned.
std::vector<TaskHandle<void>> TaskGroup::takeTasks() {
    std::lock_guard lock(mutex_);
    return std::exchange(tasks_, {});
}

void TaskGroup::wait() {
    for (const auto& task : takeTasks()) task.wait();
}

bool TaskGroup::waitFor(std::chrono::milliseconds timeout) {
    // All tasks share one deadline: of 100 ms, a first task that takes 70 leaves 30 for the
    // second.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<TaskHandle<void>> tasks = takeTasks();
    std::vector<TaskHandle<void>> unfinished;
    for (auto& task : tasks) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamping to zero still lets tasks that have finished be joined after the deadline.
        if (!task.waitFor(std::max(left, std::chrono::milliseconds(0)))) unfinished.push_back(std::move(task));
    }
    const bool all = unfinished.empty();
    std::lock_guard lock(mutex_);
    // Put back so that a later wait, or the destructor, still joins them.
    for (auto& task : unfinished) tasks_.push_back(std::move(task));
    return all;
}

std::size_t TaskGroup::runningCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(tasks_.begin(), tasks_.end(), [](const TaskHandle<void>& task) { return !task.isFinished(); }));
}

}  // namespace kivo
