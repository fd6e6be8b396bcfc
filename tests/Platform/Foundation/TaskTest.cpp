// Cancellation flags, task-local values and tasks.

#include "Platform/Foundation/Task.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kivo {
namespace {

using namespace std::chrono_literals;

// Follows one flag through its life: a handler runs once although cancel() is called twice, a
// removed handler doesn't run, and a handler that comes after the cancel runs inside the call that
// registers it.
TEST(CancellationState, HandlersRunOnceAndLateHandlersRunAtOnce) {
    auto state = std::make_shared<CancellationState>();
    int early = 0;
    int removed = 0;
    state->onCancel([&] { ++early; });
    const auto id = state->onCancel([&] { ++removed; });
    state->removeHandler(id);
    EXPECT_FALSE(state->isCancelled());

    state->cancel();
    state->cancel();
    EXPECT_TRUE(state->isCancelled());
    EXPECT_EQ(early, 1);
    EXPECT_EQ(removed, 0);

    int late = 0;
    // The id 0 means that no handler was stored, so there is nothing to remove later.
    EXPECT_EQ(state->onCancel([&] { ++late; }), 0u);
    EXPECT_EQ(late, 1) << "a handler registered after cancel runs at once";
    {
        // The handler runs while the registration is being constructed; ending the registration
        // must not run it a second time.
        CancellationRegistration registration(state, [&] { ++late; });
        EXPECT_EQ(late, 2);
    }
    EXPECT_EQ(late, 2);
}

// Moving hands the handler over to the new object. Both objects end before the cancel, and between
// them the handler must be gone.
TEST(CancellationState, RegistrationRemovesItsHandlerWhenItEnds) {
    auto state = std::make_shared<CancellationState>();
    int calls = 0;
    {
        CancellationRegistration registration(state, [&] { ++calls; });
        CancellationRegistration moved = std::move(registration);
    }
    state->cancel();
    EXPECT_EQ(calls, 0);
}

// In each round cancel() and onCancel() start together on the same state. Either cancel() finds
// the handler stored, or onCancel() sees the flag set and runs it itself. A count of 0 would be a
// lost handler, a count of 2 one that both sides ran.
TEST(CancellationState, CancelRacingRegisterRunsTheHandlerExactlyOnce) {
    constexpr int kRounds = 10000;
    int wrong = 0;
    std::barrier sync(2);
    std::vector<std::shared_ptr<CancellationState>> states(kRounds);
    std::vector<std::atomic<int>> counts(kRounds);
    for (auto& s : states) s = std::make_shared<CancellationState>();

    std::thread canceller([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Each thread arrives once per round, kRounds times in all. If one side skipped a
            // round, the other would wait here for good.
            sync.arrive_and_wait();
            states[i]->cancel();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        sync.arrive_and_wait();
        states[i]->onCancel([&counts, i] { counts[i].fetch_add(1); });
    }
    // A handler may still be running on the cancelling thread, so the counts are read after the
    // join.
    canceller.join();
    for (int i = 0; i < kRounds; ++i) {
        if (counts[i].load() != 1) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

// A registration that ends while its handler is running on the cancelling thread must not return
// before the handler is done: the handler usually refers to the registering frame.
TEST(CancellationState, EndingARegistrationWaitsForItsRunningHandler) {
    auto state = std::make_shared<CancellationState>();
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    // Taken here because the handler runs on the cancelling thread, where the same call would give
    // the wrong id.
    const int testThread = test::currentThreadId();
    // The handler ends once the test's thread is asleep: waiting for it in reset(), or, had
    // reset() returned at once, at the join below.
    auto registration = std::make_unique<CancellationRegistration>(state, [&] {
        started = true;
        test::waitUntilAsleep(testThread);
        finished = true;
    });
    std::atomic<bool> laterRan{false};
    // Registered second, so it is still waiting its turn while the first handler holds up the
    // cancelling thread.
    auto later = std::make_unique<CancellationRegistration>(state, [&] { laterRan = true; });
    std::thread canceller([&] { state->cancel(); });
    while (!started) std::this_thread::yield();
    later.reset();  // not started yet: dropped
    registration.reset();
    // Checked before the join: after it the handler would be done in any case, and the check would
    // say nothing about reset().
    EXPECT_TRUE(finished);
    canceller.join();
    EXPECT_FALSE(laterRan);
}

// reset() is called here from inside the handler it would otherwise wait for. Waiting on the same
// thread would deadlock, so in this case it must return at once.
TEST(CancellationState, AHandlerMayEndItsOwnRegistration) {
    auto state = std::make_shared<CancellationState>();
    // Declared empty and assigned afterwards, so that the lambda can refer to the registration it
    // belongs to.
    CancellationRegistration registration;
    int calls = 0;
    registration = CancellationRegistration(state, [&] {
        ++calls;
        registration.reset();
    });
    state->cancel();
    EXPECT_EQ(calls, 1);
}

// A thread started through Task::spawnThread begins with the bindings in force at the spawn and
// passes them on to the threads it spawns itself. A plain std::thread begins with the default,
// "none".
TEST(TaskLocal, BindingsAreSeenInTheirScopeAndInSpawnedThreadsOnly) {
    static TaskLocal<QString> label(QStringLiteral("none"));
    QString inChild;
    QString inPlainThread;
    QString inNestedChild;
    EXPECT_EQ(label.get(), QStringLiteral("none"));
    {
        TaskLocal<QString>::Binding outer(label, QStringLiteral("outer"));
        {
            TaskLocal<QString>::Binding inner(label, QStringLiteral("inner"));
            EXPECT_EQ(label.get(), QStringLiteral("inner"));
            // Joined at once, so the captured strings are written before they are read and the
            // inner binding is still alive while the child runs.
            Task::spawnThread([&] {
                inChild = label.get();
                Task::spawnThread([&] { inNestedChild = label.get(); }).join();
            }).join();
            std::thread([&] { inPlainThread = label.get(); }).join();
        }
        // Ending the inner binding brings back the outer value, not the default.
        EXPECT_EQ(label.get(), QStringLiteral("outer"));
    }
    EXPECT_EQ(label.get(), QStringLiteral("none"));
    EXPECT_EQ(inChild, QStringLiteral("inner"));
    EXPECT_EQ(inNestedChild, QStringLiteral("inner"));
    EXPECT_EQ(inPlainThread, QStringLiteral("none"));

    // A binding made inside a child stays there.
    Task::spawnThread([&] { TaskLocal<QString>::Binding b(label, QStringLiteral("child")); }).join();
    EXPECT_EQ(label.get(), QStringLiteral("none"));
}

// The task sees the caller's binding, so the result is 7 * 6 = 42; with the default depth it would
// be 0. An exception thrown in the task is kept there and comes out of result().
TEST(Task, RunReturnsTheValueOrRethrowsAndInheritsTaskLocals) {
    static TaskLocal<int> depth(0);
    TaskLocal<int>::Binding binding(depth, 7);
    auto value = Task::run([] { return depth.get() * 6; });
    EXPECT_EQ(value.result(), 42);
    EXPECT_TRUE(value.isFinished());

    auto failing = Task::run([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(failing.result(), std::runtime_error);

    std::atomic<int> ran{0};
    auto nothing = Task::run([&] { ran = 1; });
    // With no value to return, result() still waits for the task to end, which makes the check
    // below sound.
    nothing.result();
    EXPECT_EQ(ran.load(), 1);

    // The test's own thread is not a task: it has no cancellation state, and asking about
    // cancellation there must be harmless.
    EXPECT_FALSE(Task::isCancelled());
    EXPECT_EQ(Task::currentCancellation(), nullptr);
    EXPECT_NO_THROW(Task::checkCancellation());
}

// One cancel() has to end two loops, the task's own and that of the thread it spawned. The task
// then joins the child, and checkCancellation() throws the error that result() passes on.
TEST(Task, CancelReachesTheTaskAndItsSpawnedThreads) {
    std::atomic<bool> started{false};
    std::atomic<bool> childSawCancel{false};
    auto handle = Task::run([&] {
        std::thread child = Task::spawnThread([&] {
            while (!Task::isCancelled()) std::this_thread::sleep_for(1ms);
            childSawCancel = true;
        });
        // Set after the child was spawned, so the cancel can't come before there is a child to
        // reach.
        started = true;
        while (!Task::isCancelled()) std::this_thread::sleep_for(1ms);
        child.join();
        // Turns the flag into CancellationError, so the return below is not reached in this test.
        Task::checkCancellation();
        return 1;
    });
    while (!started) std::this_thread::yield();
    EXPECT_FALSE(handle.isCancelled());
    handle.cancel();
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_THROW(handle.result(), CancellationError);
    // The task joined its child before it threw, so the value is settled once result() has come
    // back.
    EXPECT_TRUE(childSawCancel);
}

TEST(Task, SleepForWakesOnCancel) {
    // 0 means that the task has not started yet; a running thread's id is not 0.
    std::atomic<int> sleeper{0};
    auto handle = Task::run([&] {
        sleeper = test::currentThreadId();
        const bool slept = Task::sleepFor(60s);
        return slept;
    });
    while (sleeper == 0) std::this_thread::yield();
    // Cancelling before the thread sleeps would test a check made on entry, not the waking of a
    // sleeper.
    ASSERT_TRUE(test::waitUntilAsleep(sleeper)) << "the task never went to sleep";
    handle.cancel();
    ASSERT_TRUE(handle.waitFor(60s)) << "sleepFor did not wake on cancel";
    // sleepFor gives false when a cancel cut it short and true when the full time passed.
    EXPECT_FALSE(handle.result());

    auto uncancelled = Task::run([] { return Task::sleepFor(5ms); });
    EXPECT_TRUE(uncancelled.result());
    EXPECT_TRUE(Task::sleepFor(1ms)) << "outside a task it simply sleeps";
}

// Short sleeps ending at the moment they are cancelled: the waking handler must never outlive
// the sleeping frame.
TEST(Task, SleepForRacingCancelIsSafe) {
    // The sleeps last 0, 1 or 2 ms, and odd rounds hold the cancel back by a varying number of
    // microseconds. Round 5 sleeps 2 ms and is cancelled after about 35 us; even rounds are
    // cancelled at once.
    for (int i = 0; i < 300; ++i) {
        auto handle = Task::run([i] { Task::sleepFor(std::chrono::milliseconds(i % 3)); });
        if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i * 7 % 1000));
        handle.cancel();
        // The task ignores what sleepFor returns and doesn't check for cancellation, so result()
        // returns normally even when the sleep was cut short.
        handle.result();
    }
}

// Neither task is cancelled through its handle. cancelAll() has to find them by itself, and
// waitAll() gives true once they have ended within the time allowed.
TEST(Task, CancelAllReachesLiveTasksAndWaitAllSeesThemEnd) {
    auto a = Task::run([] { Task::sleepFor(60s); });
    auto b = Task::run([] { Task::sleepFor(60s); });
    Task::cancelAll();
    EXPECT_TRUE(Task::waitAll(60s));
    EXPECT_TRUE(a.isCancelled());
    EXPECT_TRUE(b.isCancelled());
    EXPECT_TRUE(a.waitFor(60s) && b.waitFor(60s));
}

TEST(CancellationState, ChildrenFollowAnyParentButNeverTheOtherWay) {
    auto parent = std::make_shared<CancellationState>();
    auto other = std::make_shared<CancellationState>();
    auto child = CancellationState::makeChild(parent);
    // A null parent in the list is passed over, so a caller may hand in a parent that it may not
    // have.
    auto linked = CancellationState::makeLinked({parent, nullptr, other});
    auto grandchild = CancellationState::makeChild(child);

    // Cancelling travels downwards only: the grandchild follows, while the parent, and the flag
    // linked to that parent, stay as they were.
    child->cancel();
    EXPECT_FALSE(parent->isCancelled()) << "a child never cancels its parent";
    EXPECT_TRUE(grandchild->isCancelled());
    EXPECT_FALSE(linked->isCancelled());

    other->cancel();
    EXPECT_TRUE(linked->isCancelled()) << "any parent cancels a linked flag";

    parent->cancel();
    auto late = CancellationState::makeChild(parent);
    EXPECT_TRUE(late->isCancelled()) << "a child of a cancelled parent starts cancelled";
}

TEST(CancellationState, EndedChildrenLeaveNoHandlerOnTheirParent) {
    auto parent = std::make_shared<CancellationState>();
    std::weak_ptr<CancellationState> weakChild;
    for (int i = 0; i < 1000; ++i) {
        auto child = CancellationState::makeChild(parent);
        // Watches the latest child; after the loop this is the last of the 1000, whose owner has
        // gone out of scope.
        weakChild = child;
    }
    EXPECT_TRUE(weakChild.expired()) << "the parent must not keep its children alive";
    int calls = 0;
    // With 1000 ended children behind it, the parent must still cancel cleanly and run this
    // handler once.
    parent->onCancel([&] { ++calls; });
    parent->cancel();
    EXPECT_EQ(calls, 1);
}

// An empty handle has nothing to wait for, so wait() returns, waitFor() succeeds even with no time
// allowed, and cancel() does nothing. Only result() throws, as there is no value to give.
TEST(TaskHandle, AnEmptyHandleIsFinishedAndRefusesAResult) {
    const TaskHandle<int> empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_TRUE(empty.isFinished());
    EXPECT_TRUE(empty.waitFor(0ms));
    empty.wait();
    empty.cancel();
    EXPECT_FALSE(empty.isCancelled());
    EXPECT_THROW((void)empty.result(), std::logic_error);
}

// The task is cancelled through the parent state it was given, not through its handle. Waiting for
// the started flag makes sure that the name is looked up while the task runs.
TEST(Task, ANamedTaskFollowsItsParentAndIsListedWhileItRuns) {
    auto parent = std::make_shared<CancellationState>();
    std::atomic<bool> started{false};
    auto handle = Task::run("parented task", parent, [&] {
        started = true;
        while (!Task::isCancelled()) std::this_thread::sleep_for(1ms);
    });
    while (!started) std::this_thread::yield();
    const auto names = Task::liveTaskNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "parented task"), names.end());
    parent->cancel();
    ASSERT_TRUE(handle.waitFor(60s));
    // The name must be off the list by the time waitFor() reports the end; a task that removed it
    // afterwards would make this check fail now and then.
    const auto after = Task::liveTaskNames();
    EXPECT_EQ(std::find(after.begin(), after.end(), "parented task"), after.end());
}

TEST(TaskGroup, EndingTheGroupCancelsAndJoinsEveryTask) {
    // Declared outside the block because the tasks still write to these counters while the group's
    // destructor waits for them.
    std::atomic<int> running{0};
    std::atomic<int> stopped{0};
    {
        TaskGroup group("test group");
        for (int i = 0; i < 4; ++i) {
            group.start([&] {
                ++running;
                while (!Task::isCancelled()) std::this_thread::sleep_for(1ms);
                ++stopped;
            });
        }
        while (running < 4) std::this_thread::yield();
        EXPECT_EQ(group.runningCount(), 4u);
        // The tasks loop until they are cancelled, so this wait has to run out of time and say so.
        EXPECT_FALSE(group.waitFor(20ms));
    }
    // Nothing joins the tasks explicitly. The count can be relied on to be 4 here because the
    // destructor cancels the tasks and then waits for them.
    EXPECT_EQ(stopped.load(), 4) << "every task ended before the group did";
}

// wait() lets the tasks come to their own end: the three increments are there, the group's flag is
// not set and no task is still counted as running.
TEST(TaskGroup, WaitJoinsFinishedTasksWithoutCancellingThem) {
    TaskGroup group;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) group.start([&] { ++done; });
    group.wait();
    EXPECT_EQ(done.load(), 3);
    EXPECT_FALSE(group.cancellation()->isCancelled());
    EXPECT_EQ(group.runningCount(), 0u);
}

TEST(ConcurrentForEach, RunsEveryIndexOnceWithinItsWidthAndKeepsTheContext) {
    static TaskLocal<int> marker(0);
    TaskLocal<int>::Binding bind(marker, 5);
    constexpr std::size_t kCount = 40;
    // Sized on construction, because atomics can be neither copied nor moved when a vector grows.
    std::vector<std::atomic<int>> runs(kCount);
    std::atomic<int> active{0};
    std::atomic<int> widest{0};
    std::atomic<int> markerSeen{0};
    Task::concurrentForEach(
        kCount,
        [&](std::size_t i) {
            const int now = ++active;
            int seen = widest.load();
            // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
            // when this thread has stored its count or another has stored one at least as high.
            while (now > seen && !widest.compare_exchange_weak(seen, now)) {
            }
            if (marker.get() == 5) ++markerSeen;
            // Keeps calls open long enough to overlap, so that running more than 3 at once would
            // show up in widest.
            std::this_thread::sleep_for(1ms);
            ++runs[i];
            --active;
        },
        3);
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_LE(widest.load(), 3);
    EXPECT_EQ(markerSeen.load(), static_cast<int>(kCount));
    EXPECT_GE(Task::machineWidth(), 2u);
}

// Index 0 fails while at least two other calls are running. Those see the cancel and throw
// CancellationError themselves, yet the caller must get the runtime_error that started it.
TEST(ConcurrentForEach, TheFirstFailureStopsTheRestAndIsRethrown) {
    std::atomic<int> started{0};
    std::atomic<bool> othersSawCancel{false};
    EXPECT_THROW(Task::concurrentForEach(
                     100,
                     [&](std::size_t i) {
                         ++started;
                         // Holds the failure back until three calls have started. The width of 4
                         // leaves room for them; with a width of 1 this would wait for good.
                         if (i == 0) {
                             while (started < 3) std::this_thread::yield();
                             throw std::runtime_error("first");
                         }
                         while (!Task::isCancelled()) std::this_thread::sleep_for(1ms);
                         othersSawCancel = true;
                         throw CancellationError();
                     },
                     4),
                 std::runtime_error);
    EXPECT_LT(started.load(), 100) << "no new work starts after a failure";
    EXPECT_TRUE(othersSawCancel);
}

// With a width of 1 the calls run one after another. The second cancels the caller, so the
// remaining indexes are skipped and the fan-out ends with CancellationError although no call
// threw.
TEST(ConcurrentForEach, ACancelledCallerSkipsTheRestAndThrowsCancellation) {
    std::atomic<int> ran{0};
    auto handle = Task::run([&] {
        // Fetched outside the body, so that it is the caller's own state that gets cancelled.
        const auto caller = Task::currentCancellation();
        Task::concurrentForEach(
            50,
            [&](std::size_t) {
                if (++ran == 2) caller->cancel();
            },
            1);
    });
    EXPECT_THROW(handle.result(), CancellationError);
    EXPECT_LT(ran.load(), 50);
}

// Background work yields to the GUI thread: the task's thread and the threads it starts
// afterwards (fan-outs, decoders) run lower, and the caller's thread keeps its priority.
TEST(Task, RunInBackgroundLowersTheTaskAndTheThreadsItStarts) {
    auto niceness = [] {
        errno = 0;
        // On Linux niceness belongs to the thread, and PRIO_PROCESS with a thread id reads the
        // value of that thread alone.
        return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    };
    const int caller = niceness();
    const auto [own, started] = Task::run([&] {
                                    Task::runInBackground();
                                    int child = 0;
                                    // A plain std::thread on purpose: it takes its niceness from
                                    // the thread that creates it, so runInBackground() has to come
                                    // first.
                                    std::thread([&] { child = niceness(); }).join();
                                    return std::make_pair(niceness(), child);
                                }).result();
    // Niceness goes no higher than 19: a caller at 0 gives 10, a caller at 12 gives 19 and not 22.
    EXPECT_EQ(own, std::min(caller + 10, 19));
    EXPECT_EQ(started, own);
    EXPECT_EQ(niceness(), caller);
}

}  // namespace
}  // namespace kivo
