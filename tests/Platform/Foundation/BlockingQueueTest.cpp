// The bounded queue between pipeline threads: order, back-pressure, close and abort.

#include "Platform/Foundation/BlockingQueue.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kivo {
namespace {

// One thread pushes the numbers 0 to 199 while the test's thread pops them, so with room for two
// the producer has to wait for the consumer again and again.
TEST(BlockingQueue, CarriesItemsInOrderWithinItsCapacityAndDrainsAfterClose) {
    // Items are move-only, so this compiles only if the queue moves them through without a copy.
    BlockingQueue<std::unique_ptr<int>> queue(2);
    std::atomic<int> maxSize{0};
    std::thread producer([&] {
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(queue.push(std::make_unique<int>(i)));
            // Only the producer writes maxSize, so the separate load and store cannot lose an
            // update. The test reads it after the join.
            maxSize = std::max(maxSize.load(), static_cast<int>(queue.size()));
        }
        queue.close();
    });
    // An empty optional ends the loop, so pop() may give one only after the close and once the
    // queued items are out.
    std::vector<int> received;
    while (auto item = queue.pop()) received.push_back(**item);
    producer.join();
    ASSERT_EQ(received.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(received[i], i);
    EXPECT_LE(maxSize.load(), 2);
    EXPECT_FALSE(queue.wasAborted());
    EXPECT_FALSE(queue.push(std::make_unique<int>(1))) << "a closed queue refuses new items";
}

// Both ends must wake from a wait when the queue ends, whichever way it ends.
TEST(BlockingQueue, CloseAndAbortWakeBlockedThreads) {
    struct Case {
        const char* name;
        bool abort;
    };
    for (const Case& c : {Case{"close", false}, Case{"abort", true}}) {
        BlockingQueue<int> empty(1);
        std::atomic<int> consumerId{0};
        std::thread consumer([&] {
            // Set before the blocking call, for a sleeping thread could no longer report its id; 0
            // means not there yet.
            consumerId = test::currentThreadId();
            EXPECT_FALSE(empty.pop().has_value()) << c.name;
        });
        BlockingQueue<int> full(1);
        // Fills the single place, so the producer's push(2) has to wait.
        ASSERT_TRUE(full.push(1));
        std::atomic<int> producerId{0};
        std::thread producer([&] {
            producerId = test::currentThreadId();
            EXPECT_FALSE(full.push(2)) << c.name;
        });
        // Both are asleep in their waits when the queues end.
        while (consumerId == 0 || producerId == 0) std::this_thread::yield();
        // A stored id only shows that the thread is about to call the queue, so its sleep is
        // checked separately.
        EXPECT_TRUE(test::waitUntilAsleep(consumerId)) << c.name;
        EXPECT_TRUE(test::waitUntilAsleep(producerId)) << c.name;
        if (c.abort) {
            empty.abort();
            full.abort();
        } else {
            empty.close();
            full.close();
        }
        consumer.join();
        producer.join();
        // Close keeps what was queued for the consumer; abort drops it.
        EXPECT_EQ(full.pop().has_value(), !c.abort) << c.name;
    }
}

TEST(BlockingQueue, CancellingTheTaskAbortsATiedQueue) {
    auto cancellation = std::make_shared<CancellationState>();
    BlockingQueue<int> queue(1);
    {
        const auto tie = queue.closeOnCancel(cancellation);
        // Whether the cancel comes before or during this pop(), the result must be empty.
        std::thread consumer([&] { EXPECT_FALSE(queue.pop().has_value()); });
        cancellation->cancel();
        consumer.join();
    }
    EXPECT_TRUE(queue.wasAborted());

    BlockingQueue<int> untied(1);
    { const auto tie = untied.closeOnCancel(std::make_shared<CancellationState>()); }
    EXPECT_TRUE(untied.push(1)) << "an ended tie leaves the queue alone";
}

}  // namespace
}  // namespace kivo
