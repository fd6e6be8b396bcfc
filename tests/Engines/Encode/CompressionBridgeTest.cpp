#include "Engines/Encode/CompressionBridge.h"

#include "Platform/Foundation/VideoErrors.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace kivo;
using namespace kivo::VideoEncoder;

namespace {

MediaSample sampleAt(std::int64_t frame) {
    MediaSample sample;
    sample.presentationTime = MediaTime(frame, 25);
    return sample;
}

std::int64_t frameOf(const EncodedSample& sample) { return sample.sampleBuffer.presentationTime.value; }

std::exception_ptr failure(VideoProcessingErrorCode code = VideoProcessingErrorCode::exportFailed) {
    return std::make_exception_ptr(VideoProcessingError(code));
}

bool throwsExportFailed(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const VideoProcessingError& error) {
        return error.value() == VideoProcessingErrorCode::exportFailed;
    }
    return false;
}

// A compression session that hands each frame's sample to the output from a thread of its own,
// as a hardware session does, after the submission has returned.
class FakeAsyncSession {
public:
    explicit FakeAsyncSession(CompressionBridge& bridge) : bridge_(bridge) {}
    ~FakeAsyncSession() {
        for (std::thread& t : threads_) t.join();
    }
    // Returns the submission's status (0): the outcome comes through the output.
    int submit(std::int64_t frame, int outputStatus = 0, bool withSample = true) {
        threads_.emplace_back([this, frame, outputStatus, withSample] {
            std::this_thread::yield();
            const MediaSample sample = sampleAt(frame);
            compressionCallback(&bridge_, outputStatus, withSample ? &sample : nullptr);
        });
        return 0;
    }

private:
    CompressionBridge& bridge_;
    std::vector<std::thread> threads_;
};

// A file encoder's session: it keeps the last `depth` frames (look-ahead, frame threads) and
// gives each older frame's sample to the output during a submission, the rest at the flush.
class FakeHoldingSession {
public:
    FakeHoldingSession(CompressionBridge& bridge, std::int64_t depth) : bridge_(bridge), depth_(depth) {}
    int submit(std::int64_t frame) {
        if (frame >= depth_) deliver(frame - depth_);
        next_ = frame + 1;
        return kFrameHeld;
    }
    void flush() {
        for (std::int64_t frame = std::max<std::int64_t>(0, next_ - depth_); frame < next_; ++frame) deliver(frame);
    }

private:
    void deliver(std::int64_t frame) {
        const MediaSample sample = sampleAt(frame);
        compressionCallback(&bridge_, 0, &sample);
    }
    CompressionBridge& bridge_;
    std::int64_t depth_;
    std::int64_t next_ = 0;
};

}  // namespace

TEST(CompressionBridgeTest, SamplesReachSubmittersAndTheFeedInOrder) {
    QStringList lines;
    std::mutex linesMutex;
    CompressionBridge bridge({}, [&](const QString& line) {
        std::lock_guard lock(linesMutex);
        lines << line;
    });
    const auto depthLine = [&] {
        bridge.debugQueueDepth(QStringLiteral("done"));
        std::lock_guard lock(linesMutex);
        return lines.last();
    };
    // A sample delivered while no request waits is queued for the next one.
    bridge.deliver(sampleAt(0));
    EXPECT_EQ(depthLine(), QStringLiteral("native queue depth done depth=1 finished=0 error=0"));
    EXPECT_EQ(frameOf(*bridge.nextSample()), 0);

    // One delivered while the feed waits goes straight to it and is not queued.
    std::optional<EncodedSample> handed;
    std::thread feed([&] { handed = bridge.nextSample(); });
    while (depthLine() != QStringLiteral("native queue depth done depth=1 finished=0 error=0")) std::this_thread::yield();
    bridge.deliver(sampleAt(1));
    feed.join();
    ASSERT_TRUE(handed);
    EXPECT_EQ(frameOf(*handed), 1);
    EXPECT_EQ(depthLine(), QStringLiteral("native queue depth done depth=0 finished=0 error=0"));

    // After finish, the queue is drained in order and then ends.
    bridge.deliver(sampleAt(3));
    bridge.deliver(sampleAt(4));
    bridge.finish();
    bridge.deliver(sampleAt(5));  // too late: not queued
    EXPECT_EQ(frameOf(*bridge.nextSample()), 3);
    EXPECT_EQ(frameOf(*bridge.nextSample()), 4);
    EXPECT_FALSE(bridge.nextSample());
}

TEST(CompressionBridgeTest, ConcurrentSessionOutputReleasesEachSubmitterWithItsFrame) {
    CompressionBridge bridge({}, [](const QString&) {});
    FakeAsyncSession session(bridge);
    std::mutex submissionQueue;
    std::vector<std::int64_t> fed;
    std::thread feed([&] {
        while (std::optional<EncodedSample> sample = bridge.nextSample()) fed.push_back(frameOf(*sample));
    });
    for (std::int64_t frame = 0; frame < 50; ++frame) {
        const std::optional<EncodedSample> sample =
            encodeFrame([&] { return session.submit(frame); }, bridge, submissionQueue);
        EXPECT_EQ(sample ? frameOf(*sample) : -1, frame);
    }
    bridge.finish();
    feed.join();
    std::vector<std::int64_t> expected(50);
    for (std::int64_t i = 0; i < 50; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(fed, expected);
}

TEST(CompressionBridgeTest, HeldFramesReachTheFeedInOrderAndAFailureStopsTheNextSubmission) {
    for (const std::int64_t depth : {1, 8}) {
        SCOPED_TRACE(depth);
        CompressionBridge bridge({}, [](const QString&) {});
        FakeHoldingSession session(bridge, depth);
        std::mutex submissionQueue;
        std::vector<std::int64_t> fed;
        std::thread feed([&] {
            while (std::optional<EncodedSample> sample = bridge.nextSample()) fed.push_back(frameOf(*sample));
        });
        for (std::int64_t frame = 0; frame < 30; ++frame) {
            // The submitter goes on without its sample; it is not lost.
            EXPECT_FALSE(encodeFrame([&] { return session.submit(frame); }, bridge, submissionQueue));
        }
        session.flush();
        bridge.finish();
        feed.join();
        std::vector<std::int64_t> expected(30);
        for (std::int64_t i = 0; i < 30; ++i) expected[static_cast<size_t>(i)] = i;
        EXPECT_EQ(fed, expected);
    }
    // The writer side fails while the encoder holds frames: the next submission throws.
    CompressionBridge bridge({}, [](const QString&) {});
    FakeHoldingSession session(bridge, 4);
    std::mutex submissionQueue;
    for (std::int64_t frame = 0; frame < 6; ++frame) {
        EXPECT_FALSE(encodeFrame([&] { return session.submit(frame); }, bridge, submissionQueue));
    }
    bridge.fail(failure());
    EXPECT_TRUE(throwsExportFailed([&] { encodeFrame([&] { return session.submit(6); }, bridge, submissionQueue); }));
}

TEST(CompressionBridgeTest, FailureReachesEveryPartyAndWinsOverQueuedSamples) {
    // A waiting feed and a waiting submitter both get the error.
    {
        CompressionBridge bridge({}, [](const QString&) {});
        std::atomic<bool> feedFailed{false};
        std::thread feed([&] { feedFailed = throwsExportFailed([&] { bridge.nextSample(); }); });
        auto waiter = std::make_shared<OneShot<EncodedSample>>();
        ASSERT_TRUE(bridge.registerWaiter(waiter));
        bridge.fail(failure());
        feed.join();
        EXPECT_TRUE(feedFailed);
        EXPECT_TRUE(throwsExportFailed([&] { waiter->wait(); }));
    }
    // Queued samples are dropped; later registrations fail at once.
    {
        CompressionBridge bridge({}, [](const QString&) {});
        bridge.deliver(sampleAt(0));
        bridge.fail(failure());
        EXPECT_TRUE(throwsExportFailed([&] { bridge.nextSample(); }));
        auto waiter = std::make_shared<OneShot<EncodedSample>>();
        EXPECT_FALSE(bridge.registerWaiter(waiter));
        EXPECT_TRUE(throwsExportFailed([&] { waiter->wait(); }));
    }
    // The session's output: an error status or a dropped frame fails the bridge (waking the
    // submitter); without a bridge it does nothing.
    struct OutputCase {
        int status;
        bool withSample;
    };
    for (const OutputCase& c : {OutputCase{-12902, true}, OutputCase{-12902, false}, OutputCase{0, false}}) {
        CompressionBridge bridge({}, [](const QString&) {});
        FakeAsyncSession session(bridge);
        std::mutex submissionQueue;
        EXPECT_TRUE(throwsExportFailed([&] {
            encodeFrame([&] { return session.submit(0, c.status, c.withSample); }, bridge, submissionQueue);
        }));
        EXPECT_TRUE(throwsExportFailed([&] { bridge.nextSample(); }));
        const MediaSample sample = sampleAt(0);
        compressionCallback(nullptr, c.status, c.withSample ? &sample : nullptr);
    }
    // A submission the session refuses fails the bridge, waking the submitter.
    {
        CompressionBridge bridge({}, [](const QString&) {});
        std::mutex submissionQueue;
        EXPECT_TRUE(throwsExportFailed([&] { encodeFrame([] { return -1; }, bridge, submissionQueue); }));
    }
}

TEST(CompressionBridgeTest, QueueDepthLinesArePacedExceptForEndLabels) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    QStringList lines;
    CompressionBridge bridge([&] { return now; }, [&](const QString& line) { lines << line; });
    bridge.deliver(sampleAt(0));
    bridge.debugQueueDepth(QStringLiteral("encode frame=1"));
    bridge.debugQueueDepth(QStringLiteral("encode frame=25"));  // too soon
    bridge.debugQueueDepth(QStringLiteral("flush complete"));
    now += std::chrono::milliseconds(749);
    bridge.debugQueueDepth(QStringLiteral("video append pts=0.040"));  // still too soon
    now += std::chrono::milliseconds(1);
    bridge.finish();
    bridge.debugQueueDepth(QStringLiteral("encode frame=50"));
    bridge.fail(failure());
    bridge.debugQueueDepth(QStringLiteral("video drained"));
    bridge.debugQueueDepth(QStringLiteral("consumer done"));
    EXPECT_EQ(lines, (QStringList{"native queue depth encode frame=1 depth=1 finished=0 error=0",
                                  "native queue depth flush complete depth=1 finished=0 error=0",
                                  "native queue depth encode frame=50 depth=1 finished=1 error=0",
                                  "native queue depth video drained depth=0 finished=1 error=1",
                                  "native queue depth consumer done depth=0 finished=1 error=1"}));
}
