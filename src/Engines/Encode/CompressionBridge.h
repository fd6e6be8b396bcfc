#pragma once

// Where the native transcode's three parties meet: the frame loop submits one frame at a time
// and waits until that frame comes out compressed (unless the session keeps it for its look-ahead
// and frame threads), the compression session's output hands each compressed sample in, and the
// video feed takes the samples in order to write them. The first failure reaches every party.
//
// Waiters are served first in, first out; no waiter is woken and no log line written while the
// lock is held.

#include "Platform/Media/MediaSample.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kivo::VideoEncoder {

// One compressed sample as the session's output handed it over.
struct EncodedSample {
    MediaSample sampleBuffer;
};

// A value (or an error) handed over exactly once from one thread to a thread waiting for it.
template <typename T>
class OneShot {
public:
    // Only the first resume counts.
    void resume(T value) {
        {
            std::lock_guard lock(mutex_);
            if (resolved_) return;
            value_.emplace(std::move(value));
            resolved_ = true;
        }
        changed_.notify_all();
    }
    void resume(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (resolved_) return;
            error_ = std::move(error);
            resolved_ = true;
        }
        changed_.notify_all();
    }
    // Blocks until resumed; returns the value or throws the error.
    T wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return resolved_; });
        if (error_) std::rethrow_exception(error_);
        return std::move(*value_);
    }
    bool isResolved() const {
        std::lock_guard lock(mutex_);
        return resolved_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool resolved_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
};

using EncodeWaiter = std::shared_ptr<OneShot<EncodedSample>>;

class CompressionBridge {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Log = std::function<void(const QString&)>;

    // The clock paces the diagnostic lines; the log receives them (the system log by default).
    explicit CompressionBridge(Clock clock = {}, Log log = {});

    // Parks a frame submitter's waiter: true when parked, false when it was resumed at once with
    // the bridge's error.
    bool registerWaiter(const EncodeWaiter& waiter);
    // One compressed sample: releases the submitter waiting longest and goes to the video feed,
    // straight to a waiting request or else into the queue (not after finish or fail).
    void deliver(MediaSample sample);
    // Blocks for the next sample; none once finished and empty. Throws the bridge's error, even
    // when samples were queued (they were dropped).
    std::optional<EncodedSample> nextSample();
    // No more samples will come: waiting requests get none.
    void finish();
    // Records the error (replacing an earlier one), drops the queue and wakes every waiter with it.
    void fail(std::exception_ptr error);
    // "native queue depth <label> depth=<n> finished=<0|1> error=<0|1>"; labels holding
    // "drained", "complete" or "done" always, others at most once per 0.75 s.
    void debugQueueDepth(const QString& label);

private:
    using SampleWaiter = std::shared_ptr<OneShot<std::optional<EncodedSample>>>;

    Clock clock_;
    Log log_;
    std::mutex lock_;
    std::deque<EncodeWaiter> encodeContinuations_;
    std::deque<SampleWaiter> sampleContinuations_;
    std::deque<EncodedSample> queuedSamples_;
    std::exception_ptr queuedError_;
    bool finished_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastDebugDate_;
};

// The compression session's output: `refCon` is the bridge (null: nothing happens). Status 0
// with a sample delivers it; any other status, or no sample (a dropped frame), fails the bridge
// with VideoProcessingError::exportFailed.
void compressionCallback(void* refCon, int status, const MediaSample* sampleBuffer);

// The submission status of a frame the session keeps for now (a file encoder's look-ahead and
// frame threads): accepted, its sample comes out with a later frame or the flush.
constexpr int kFrameHeld = 1;

// Submits one frame through `submit` (which returns the session's status) while holding
// `submissionQueue`, then waits for that frame's compressed sample, or for nothing when the status
// is kFrameHeld: the frame's waiter stays parked and the sample resumes it when it comes out (frames
// are not reordered, so in turn). Any other non-zero status fails the bridge with
// VideoProcessingError::exportFailed. Returns the sample (none for a held frame) or throws the
// bridge's error, also for a held frame once the bridge has failed.
std::optional<EncodedSample> encodeFrame(const std::function<int()>& submit, CompressionBridge& bridge,
                                         std::mutex& submissionQueue);

}  // namespace kivo::VideoEncoder
