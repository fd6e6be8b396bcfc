/*
 * Couples threads that submit frames with the one that writes compressed samples, using two queues
 * of one-shot waiters and one queue of samples behind a single lock. encodeFrame() parks a waiter
 * and submits; compressionCallback() then calls deliver(), which releases the oldest submitter and
 * also passes the sample on to nextSample(). Methods move waiters out under the lock and resume
 * them after releasing it. finish() lets queued samples drain, while fail() discards them and
 * gives its error to both sides.
 */
#include "Engines/Encode/CompressionBridge.h"

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/VideoErrors.h"

#include <vector>

namespace kivo::VideoEncoder {

namespace {

// The encoder's failure, with its status (0: it gave back no sample).
std::exception_ptr exportFailed(int status) {
    return std::make_exception_ptr(VideoProcessingError(
        VideoProcessingErrorCode::exportFailed,
        status == 0 ? QStringLiteral("the encoder gave back no sample")
                    : QStringLiteral("the encoder failed with status ") + QString::number(status)));
}

constexpr std::chrono::milliseconds kDebugInterval{750};

}  // namespace

// Empty functions are replaced by the steady clock and the system log, so both members can be
// called without a check.
CompressionBridge::CompressionBridge(Clock clock, Log log)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      log_(log ? std::move(log) : Log([](const QString& line) { ::kivo::Log::system(lcEncode(), line); })) {}

// Only a recorded error refuses a waiter; after a plain finish() it is still parked.
bool CompressionBridge::registerWaiter(const EncodeWaiter& waiter) {
    std::exception_ptr error;
    {
        std::lock_guard lock(lock_);
        if (queuedError_) {
            error = queuedError_;
        } else {
            encodeContinuations_.push_back(waiter);
            return true;
        }
    }
    waiter->resume(error);
    return false;
}

void CompressionBridge::deliver(MediaSample sample) {
    EncodeWaiter encodeWaiter;
    SampleWaiter sampleWaiter;
    {
        std::lock_guard lock(lock_);
        if (!encodeContinuations_.empty()) {
            encodeWaiter = std::move(encodeContinuations_.front());
            encodeContinuations_.pop_front();
        }
        if (!sampleContinuations_.empty()) {
            sampleWaiter = std::move(sampleContinuations_.front());
            sampleContinuations_.pop_front();
        }
        // Queued only when no request took it. After finish() or fail() the sample is dropped for
        // the feed, though a parked submitter is still released.
        if (!finished_ && !sampleWaiter) queuedSamples_.push_back(EncodedSample{sample});
    }
    // The submitter gets a copy and must come first, because the next line moves the sample away.
    if (encodeWaiter) encodeWaiter->resume(EncodedSample{sample});
    if (sampleWaiter) sampleWaiter->resume(std::optional<EncodedSample>(EncodedSample{std::move(sample)}));
}

// The order of the checks matters: an error beats queued samples, and queued samples beat the
// finished flag, so two samples left at finish() are still returned before the empty result.
std::optional<EncodedSample> CompressionBridge::nextSample() {
    SampleWaiter waiter;
    {
        std::lock_guard lock(lock_);
        if (queuedError_) std::rethrow_exception(queuedError_);
        if (!queuedSamples_.empty()) {
            EncodedSample sample = std::move(queuedSamples_.front());
            queuedSamples_.pop_front();
            return sample;
        }
        if (finished_) return std::nullopt;
        waiter = std::make_shared<OneShot<std::optional<EncodedSample>>>();
        // Parked under the same lock as the checks above, so no sample can slip in between and
        // leave this request asleep.
        sampleContinuations_.push_back(waiter);
    }
    // Waits with the lock released, since deliver() needs it to wake this thread.
    return waiter->wait();
}

// Leaves the queued samples and the parked submitters alone; those submitters are released only by
// deliver() or fail().
void CompressionBridge::finish() {
    std::deque<SampleWaiter> waiters;
    {
        std::lock_guard lock(lock_);
        finished_ = true;
        waiters.swap(sampleContinuations_);
    }
    for (const SampleWaiter& waiter : waiters) waiter->resume(std::optional<EncodedSample>());
}

void CompressionBridge::fail(std::exception_ptr error) {
    std::deque<EncodeWaiter> encodeWaiters;
    std::deque<SampleWaiter> sampleWaiters;
    {
        std::lock_guard lock(lock_);
        queuedError_ = error;
        finished_ = true;
        encodeWaiters.swap(encodeContinuations_);
        sampleWaiters.swap(sampleContinuations_);
        queuedSamples_.clear();
    }
    for (const EncodeWaiter& waiter : encodeWaiters) waiter->resume(error);
    for (const SampleWaiter& waiter : sampleWaiters) waiter->resume(error);
}

// The depth adds all three queues: one parked submitter and three queued samples give 4. A line
// let through by its label also restarts the interval. After a line at 0 ms, an ordinary one at
// 500 ms is skipped and one at 750 ms is written.
void CompressionBridge::debugQueueDepth(const QString& label) {
    QString line;
    {
        std::lock_guard lock(lock_);
        const std::size_t depth = sampleContinuations_.size() + queuedSamples_.size() + encodeContinuations_.size();
        const auto now = clock_();
        const bool always = label.contains(QLatin1String("drained")) || label.contains(QLatin1String("complete")) ||
                            label.contains(QLatin1String("done"));
        if (!always && lastDebugDate_ && now - *lastDebugDate_ < kDebugInterval) return;
        lastDebugDate_ = now;
        line = QStringLiteral("native queue depth %1 depth=%2 finished=%3 error=%4")
                   .arg(label)
                   .arg(depth)
                   .arg(finished_ ? 1 : 0)
                   .arg(queuedError_ ? 1 : 0);
    }
    log_(line);
}

void compressionCallback(void* refCon, int status, const MediaSample* sampleBuffer) {
    // The cast is valid only if the pointer was passed in as a CompressionBridge, which must
    // outlive the session's last callback.
    auto* bridge = static_cast<CompressionBridge*>(refCon);
    if (!bridge) return;
    if (status == 0 && sampleBuffer) {
        bridge->deliver(*sampleBuffer);
    } else {
        bridge->fail(exportFailed(status));
    }
}

std::optional<EncodedSample> encodeFrame(const std::function<int()>& submit, CompressionBridge& bridge,
                                         std::mutex& submissionQueue) {
    auto waiter = std::make_shared<OneShot<EncodedSample>>();
    // Registered before submitting, because the sample may come out before submit() returns and
    // would then find no waiter to release.
    const bool registered = bridge.registerWaiter(waiter);
    int status = 0;
    {
        std::lock_guard serial(submissionQueue);
        status = submit();
    }
    // An unregistered waiter already holds the bridge's error, and failing again would replace
    // that first error with this one.
    if (registered && status != 0 && status != kFrameHeld) bridge.fail(exportFailed(status));
    if (status == kFrameHeld && !waiter->isResolved()) return std::nullopt;  // a failure is thrown
    return waiter->wait();
}

}  // namespace kivo::VideoEncoder
