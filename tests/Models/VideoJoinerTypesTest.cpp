/*
 * Checks the cancellation token of a join and the layout texts of its canvas. A token holds a
 * cancelled flag and one stop handler, and the tests bring the two together in either order, from
 * two threads, and from parent to child tokens. Binding a token to a context makes it visible to
 * the code called below and to the threads and tasks started there, where it acts together with
 * the task's own cancellation.
 */
#include "Models/VideoJoinerTypes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

using namespace kivo;

TEST(JoinCancellationToken, CancelBeforeRegisterRunsHandlerAtRegistration) {
    JoinCancellationToken token;
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    int runs = 0;
    // The flag is already set, so registering runs the handler at once. Otherwise an operation
    // that starts just after the cancel would never be told to stop.
    token.registerOperationCancellation([&] { ++runs; });
    EXPECT_EQ(runs, 1);
}

TEST(JoinCancellationToken, HandlerStaysRegisteredReplacedAndCleared) {
    JoinCancellationToken token;
    int first = 0, second = 0;
    token.registerOperationCancellation([&] { ++first; });
    // There is a single handler slot, so the second registration replaces the first.
    token.registerOperationCancellation([&] { ++second; });
    EXPECT_EQ(first + second, 0);  // registering before cancel runs nothing
    token.cancel();
    // Running the handler does not use it up, so a stop action has to tolerate being called more
    // than once.
    token.cancel();
    EXPECT_EQ(first, 0);   // replaced handler never runs
    EXPECT_EQ(second, 2);  // a repeated cancel runs the handler again

    JoinCancellationToken cleared;
    cleared.registerOperationCancellation([&] { ++first; });
    // Clearing removes only the handler; the token can still be cancelled and reports it.
    cleared.clearOperationCancellation();
    cleared.cancel();
    EXPECT_TRUE(cleared.isCancelled());
    EXPECT_EQ(first, 0);
}

TEST(JoinCancellationToken, HandlerMayUseTheTokenWithoutDeadlock) {
    // The handler runs outside the lock: it may read the token or clear itself.
    JoinCancellationToken token;
    bool sawCancelled = false;
    token.registerOperationCancellation([&] {
        sawCancelled = token.isCancelled();
        // The handler empties its own slot while it is running, which would deadlock if cancel
        // still held a non-recursive lock.
        token.clearOperationCancellation();
    });
    token.cancel();
    EXPECT_TRUE(sawCancelled);
}

TEST(JoinCancellationToken, ConcurrentCancelAndRegisterRunHandlerExactlyOnce) {
    for (int round = 0; round < 2000; ++round) {
        JoinCancellationToken token;
        std::atomic<int> runs{0};
        // The barrier releases both threads together; otherwise the cost of starting a thread
        // would mostly decide the order and the race would seldom occur.
        std::barrier start(2);
        std::thread canceller([&] {
            start.arrive_and_wait();
            token.cancel();
        });
        std::thread registrar([&] {
            start.arrive_and_wait();
            // If cancel comes first, the registration runs the handler; if the registration comes
            // first, cancel does. The total is 1 either way, while a gap between checking the flag
            // and storing the handler could give 0 or 2.
            token.registerOperationCancellation([&] { runs.fetch_add(1); });
        });
        canceller.join();
        registrar.join();
        ASSERT_EQ(runs.load(), 1) << "round " << round;
    }
}

TEST(JoinCancellationToken, CheckCancellationSeesTokenAndSurroundingTask) {
    JoinCancellationToken idle;
    EXPECT_NO_THROW(idle.checkCancellation());
    idle.cancel();
    EXPECT_THROW(idle.checkCancellation(), CancellationError);

    // A token never cancelled still throws inside a cancelled task.
    auto never = std::make_shared<JoinCancellationToken>();
    std::atomic<bool> release{false};
    // The task spins until released, so its check cannot run before the cancel below has been
    // made.
    auto handle = Task::run([never, &release] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        never->checkCancellation();
    });
    handle.cancel();
    release = true;
    // Asking for the result rethrows in this thread what the task threw.
    EXPECT_THROW(handle.result(), CancellationError);
    EXPECT_FALSE(never->isCancelled());
}

TEST(JoinCancellationContext, BoundTokenIsSeenInTheCallTreeAndChildThreads) {
    EXPECT_EQ(JoinCancellationContext::current(), nullptr);
    auto token = std::make_shared<JoinCancellationToken>();
    {
        TaskLocal<std::shared_ptr<JoinCancellationToken>>::Binding bind(JoinCancellationContext::token, token);
        EXPECT_EQ(JoinCancellationContext::current(), token);
        std::shared_ptr<JoinCancellationToken> seen;
        // The new thread must take over the binding from the thread that starts it. Joining before
        // the read makes its write to the captured pointer visible here.
        auto thread = Task::spawnThread([&] { seen = JoinCancellationContext::current(); });
        thread.join();
        EXPECT_EQ(seen, token);
        EXPECT_EQ(Task::run([] { return JoinCancellationContext::current(); }).result(), token);
    }
    // The binding ends with its block, and the previous value, here none, is back.
    EXPECT_EQ(JoinCancellationContext::current(), nullptr);
}

TEST(VideoJoinerCanvas, LayoutModesAndOrientationTexts) {
    using VideoJoiner::LayoutMode;
    const std::vector<LayoutMode> expected{LayoutMode::automatic, LayoutMode::landscape, LayoutMode::portrait};
    EXPECT_EQ(VideoJoiner::allLayoutModes(), expected);
    struct Case { LayoutMode mode; const char* raw; const char* title; };
    // The raw value, the title and the enumerator name differ: automatic is stored as "auto" and
    // shown as "Auto".
    for (const Case& c : {Case{LayoutMode::automatic, "auto", "Auto"},
                          Case{LayoutMode::landscape, "landscape", "Horizontal"},
                          Case{LayoutMode::portrait, "portrait", "Vertical"}}) {
        EXPECT_EQ(VideoJoiner::rawValue(c.mode), QLatin1String(c.raw));
        EXPECT_EQ(VideoJoiner::title(c.mode), QLatin1String(c.title));
        EXPECT_EQ(VideoJoiner::layoutModeFromRawValue(QString::fromLatin1(c.raw)), c.mode);
    }
    // Titles and enumerator names are not accepted as raw values, and case matters.
    for (const char* bad : {"Auto", "LANDSCAPE", "", "automatic"}) {
        EXPECT_FALSE(VideoJoiner::layoutModeFromRawValue(QString::fromLatin1(bad)).has_value()) << bad;
    }
    EXPECT_EQ(VideoJoiner::displayName(VideoJoiner::CanvasOrientation::landscape), "Horizontal");
    EXPECT_EQ(VideoJoiner::displayName(VideoJoiner::CanvasOrientation::portrait), "Vertical");
}

// Chunk tokens are children of the join's: cancelling the join runs every child's stop action,
// while cancelling one child leaves the join and its siblings running.
TEST(JoinCancellationToken, ChildrenAreCancelledWithTheirParentOnly) {
    auto join = std::make_shared<JoinCancellationToken>();
    auto first = join->makeChild();
    auto second = join->makeChild();
    int firstStops = 0, secondStops = 0;
    first->registerOperationCancellation([&] { ++firstStops; });
    second->registerOperationCancellation([&] { ++secondStops; });

    first->cancel();
    EXPECT_EQ(firstStops, 1);
    EXPECT_FALSE(join->isCancelled());
    EXPECT_FALSE(second->isCancelled());

    join->cancel();
    EXPECT_TRUE(second->isCancelled());
    EXPECT_EQ(secondStops, 1);
    EXPECT_EQ(firstStops, 1) << "an already cancelled child is not stopped again by its parent";
    // A child made after the cancel starts out cancelled, so a chunk created late does not run on.
    EXPECT_TRUE(join->makeChild()->isCancelled());
}

// A bound token is part of the call tree's task cancellation, so code that only knows tasks
// (child processes, exports, libav reads) stops with the join.
TEST(JoinCancellationContext, BindingMakesTheTokenPartOfTheTaskCancellation) {
    auto token = std::make_shared<JoinCancellationToken>();
    std::atomic<bool> bound{false};
    std::atomic<bool> sawCancel{false};
    auto handle = Task::run([&] {
        JoinCancellationContext::Binding bind(token);
        EXPECT_EQ(JoinCancellationContext::current(), token);
        // Set only after the binding exists, so the cancel below reaches a call tree that already
        // sees the token.
        bound = true;
        while (!Task::isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawCancel = true;
    });
    while (!bound) std::this_thread::yield();
    token->cancel();
    // The bounded wait turns a cancel that never arrives into a failed assertion.
    ASSERT_TRUE(handle.waitFor(std::chrono::seconds(60)));
    EXPECT_TRUE(sawCancel);
    EXPECT_FALSE(handle.isCancelled()) << "the token never cancels the task that runs the join";

    // The task's own cancellation still reaches a bound call tree.
    auto other = std::make_shared<JoinCancellationToken>();
    auto second = Task::run([&] {
        JoinCancellationContext::Binding bind(other);
        while (!JoinCancellationContext::isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // This needs no wait for the binding: the task's flag stays set, so the loop sees it whether
    // the cancel comes before or after.
    second.cancel();
    EXPECT_TRUE(second.waitFor(std::chrono::seconds(60)));
    EXPECT_FALSE(other->isCancelled());
}
