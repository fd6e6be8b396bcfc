#pragma once

// Encodes frames one at a time and hands back one compressed sample per call: the hardware
// encoder when one works here, else the software encoder (the switch is logged). The encoder is
// set up to hold no frame back (no look-ahead, no reordering, no frame-thread delay), so every
// frame comes out before the next one goes in.

#include "Platform/Media/CompressionSession.h"
#include "Platform/Media/MediaAsset.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace kivo {

namespace detail {

// Samples meet the callers waiting for them, oldest with oldest. Once failed, every wait fails
// with the error; once finished, a wait on an empty queue ends with none.
class CompressionOutputQueue {
public:
    void push(MediaSample sample);
    // Blocks until a sample, the end (none) or a failure (thrown).
    std::optional<MediaSample> next();
    void finish();
    void fail(std::exception_ptr error);
    // Callers blocked in next() right now.
    int waitingCount() const;
    bool hasValues() const;

private:
    struct Waiter {
        bool resolved = false;
        std::optional<MediaSample> sample;
        std::exception_ptr error;
    };
    mutable std::mutex mutex_;
    std::condition_variable resolved_;
    std::deque<MediaSample> values_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::exception_ptr failure_;
    bool finished_ = false;
};

}  // namespace detail

class NativeCompressionEngine {
public:
    struct Configuration {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t frameRate = 0;
        std::int64_t bitRate = 0;
        std::int64_t frameCount = 0;
        double duration = 0;
        FourCC codec = Codec::avc1;  // hvc1: HEVC Main; anything else: H.264 Baseline
    };

    // Fails with VideoProcessingError::exportFailed when no encoder can be opened.
    explicit NativeCompressionEngine(const Configuration& configuration);
    ~NativeCompressionEngine();
    NativeCompressionEngine(const NativeCompressionEngine&) = delete;
    NativeCompressionEngine& operator=(const NativeCompressionEngine&) = delete;

    // Submits one frame and returns the oldest compressed sample not yet handed out. Fails with
    // VideoProcessingError::exportFailed when the frame is refused, the engine failed or was
    // finished.
    MediaSample encode(const Frame& frame, const MediaTime& presentationTimeStamp, bool forceKeyFrame = false);
    // Flushes the encoder and ends the output queue (waiters get none). Fails with
    // VideoProcessingError::exportFailed when the flush fails.
    void finish();

    // The compressed format, for a writer's pass-through input.
    std::shared_ptr<const SampleFormat> format() const;
    QString encoderName() const;

private:
    detail::CompressionOutputQueue queue_;
    std::mutex submission_;  // frame submissions run one at a time
    int submissionsInFlight_ = 0;
    std::unique_ptr<CompressionSession> session_;
};

}  // namespace kivo
