/*
 * Turns an encoder that delivers samples through a callback into a blocking call that takes a
 * picture and returns a sample. The constructor opens a session whose callback pushes into the
 * output queue; encode() submits a frame, then waits on that queue, and finish() flushes the
 * session before it ends the queue. Two locks share the work: the submission lock covers the
 * session's submissions and the in-flight count, the queue's own lock covers samples and waiters.
 * The submission lock is released before the wait, so other callers can submit or finish
 * meanwhile.
 */
#include "Engines/Render/NativeCompressionEngine.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/Log.h"

#include <limits>

namespace kivo {

namespace {

// What the samples' waiters get when the encoder failed (`cause`).
std::exception_ptr exportFailed(const QString& cause) {
    return std::make_exception_ptr(VideoProcessingError(VideoProcessingErrorCode::exportFailed, cause));
}

}  // namespace

// ---- Output queue --------------------------------------------------------------------------

namespace detail {

// Hands the sample straight to the oldest waiter, or stores it when nobody waits. With callers A
// and B blocked in that order, the next sample goes to A and the one after it to B, whichever
// thread wakes first.
void CompressionOutputQueue::push(MediaSample sample) {
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            values_.push_back(std::move(sample));
            return;
        }
        auto waiter = waiters_.front();
        waiters_.pop_front();
        waiter->sample = std::move(sample);
        waiter->resolved = true;
    }
    // All waiters share one condition variable, so notify_one could wake a caller whose slot is
    // still unresolved and leave the right one asleep.
    resolved_.notify_all();
}

std::optional<MediaSample> CompressionOutputQueue::next() {
    std::unique_lock lock(mutex_);
    // The order of the checks sets the rules: a failure wins over samples still stored, and stored
    // samples are handed out before the end is reported. With two samples left at finish(), two
    // more calls return them and the third returns none.
    if (failure_) std::rethrow_exception(failure_);
    if (!values_.empty()) {
        MediaSample sample = std::move(values_.front());
        values_.pop_front();
        return sample;
    }
    if (finished_) return std::nullopt;
    // Shared between the list and this blocked call: whoever resolves the slot removes it from the
    // list, and the result must outlive that removal.
    auto waiter = std::make_shared<Waiter>();
    waiters_.push_back(waiter);
    // Tests this caller's own slot, so a spurious wake-up or a sample meant for another waiter
    // sends it back to sleep.
    resolved_.wait(lock, [&] { return waiter->resolved; });
    if (waiter->error) std::rethrow_exception(waiter->error);
    return std::move(waiter->sample);
}

void CompressionOutputQueue::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        for (auto& waiter : waiters_) waiter->resolved = true;  // with none
        waiters_.clear();
    }
    resolved_.notify_all();
}

void CompressionOutputQueue::fail(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        // Kept for later calls as well: next() rethrows it before it looks at anything else.
        failure_ = error;
        for (auto& waiter : waiters_) {
            waiter->error = error;
            waiter->resolved = true;
        }
        waiters_.clear();
    }
    resolved_.notify_all();
}

int CompressionOutputQueue::waitingCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(waiters_.size());
}

bool CompressionOutputQueue::hasValues() const {
    std::lock_guard lock(mutex_);
    return !values_.empty();
}

}  // namespace detail

// ---- Engine --------------------------------------------------------------------------------

NativeCompressionEngine::NativeCompressionEngine(const Configuration& configuration) {
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    // The ranges are checked while the values are still 64 bits wide, because the casts to int
    // below would otherwise change a value that is too large. A frame rate of 0 is accepted, a
    // width or height of 0 is not.
    if (configuration.width <= 0 || configuration.height <= 0 || configuration.width > int32Max ||
        configuration.height > int32Max || configuration.frameRate < 0 || configuration.frameRate > int32Max) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   QStringLiteral("no encoder for %1x%2 at %3 frames a second")
                                       .arg(configuration.width)
                                       .arg(configuration.height)
                                       .arg(configuration.frameRate));
    }
    const bool hevc = configuration.codec == Codec::hvc1;
    CompressionSession::Settings settings;
    settings.codec = hevc ? HardwareEncoders::VideoCodec::hevc : HardwareEncoders::VideoCodec::h264;
    settings.width = static_cast<int>(configuration.width);
    settings.height = static_cast<int>(configuration.height);
    settings.expectedFrameRate = static_cast<int>(configuration.frameRate);
    settings.averageBitRate = std::max<std::int64_t>(configuration.bitRate, 0);
    // Two seconds' worth of frames, and at least 1: a rate of 30 gives 60, a rate of 0 gives 1.
    settings.maxKeyFrameInterval = static_cast<int>(std::max<std::int64_t>(2 * configuration.frameRate, 1));
    settings.profile = hevc ? QStringLiteral("main") : QStringLiteral("baseline");
    settings.realTime = false;
    settings.prioritizeSpeed = true;
    settings.allowFrameReordering = false;
    // Each call waits for a sample: an encoder holding frames back would keep it waiting for ever.
    settings.noFrameDelay = true;

    // The callback holds a pointer to this engine, which is one reason the engine cannot be
    // copied. It takes only the queue's lock, so it can run while encode() or finish() holds the
    // submission lock.
    auto output = [this](MediaSample sample) { queue_.push(std::move(sample)); };
    try {
        session_ = CompressionSession::create(settings, CompressionSession::Hardware::require, output);
    } catch (const std::exception& hardwareError) {
        Log::system(lcRender(), QStringLiteral("native compression: hardware encoder unavailable (%1); trying any encoder")
                             .arg(describe(hardwareError)));
        try {
            session_ = CompressionSession::create(settings, CompressionSession::Hardware::prefer, output);
        } catch (const std::exception& error) {
            Log::system(lcRender(), QStringLiteral("native compression: no encoder could be opened (%1)").arg(describe(error)));
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, describeWithCause(error));
        }
    }
    Log::system(lcRender(), QStringLiteral("native compression: encoding with %1").arg(session_->encoderName()));
}

// Ends any wait with none. The session is declared after the queue and so is destroyed first,
// which keeps the queue alive for as long as the session may call back into it.
NativeCompressionEngine::~NativeCompressionEngine() { queue_.finish(); }

MediaSample NativeCompressionEngine::encode(const Frame& frame, const MediaTime& presentationTimeStamp,
                                            bool forceKeyFrame) {
    {
        std::lock_guard lock(submission_);
        try {
            session_->encodeFrame(frame, presentationTimeStamp, forceKeyFrame);
        } catch (const std::exception& cause) {
            // Throwing informs this caller alone; failing the queue also wakes callers blocked on
            // earlier frames and makes later waits fail.
            queue_.fail(exportFailed(describeWithCause(cause)));
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, describeWithCause(cause));
        }
        // The encoder runs without delay: a submission that produced nothing, with no sample
        // waiting and nobody else submitting, would leave this call waiting for ever.
        if (!queue_.hasValues() && queue_.waitingCount() == 0 && submissionsInFlight_ == 0) {
            queue_.fail(exportFailed(QStringLiteral("the encoder gave nothing back for a frame")));
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                       QStringLiteral("the encoder gave nothing back for a frame"));
        }
        // Counted before the lock is released, because waitingCount() does not see a caller that
        // has submitted but not yet reached next(). Without the count, a second caller could find
        // the queue empty and report a failure although the first is about to wait.
        ++submissionsInFlight_;
    }
    std::optional<MediaSample> sample;
    // The exception is held back so that the in-flight count goes down on success and failure
    // alike.
    std::exception_ptr error;
    try {
        sample = queue_.next();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(submission_);
        --submissionsInFlight_;
    }
    if (error) std::rethrow_exception(error);
    // None comes only from a queue that was finished while this call waited, or before it, with no
    // sample left.
    if (!sample) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   QStringLiteral("the encoder ended before it gave back the frame"));
    }
    return std::move(*sample);
}

void NativeCompressionEngine::finish() {
    // Holding the submission lock keeps new frames out during the flush. The queue is ended after
    // the flush, so samples the flush delivers still reach their waiters.
    std::lock_guard lock(submission_);
    try {
        session_->completeFrames();
    } catch (const std::exception& cause) {
        queue_.fail(exportFailed(describeWithCause(cause)));
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, describeWithCause(cause));
    }
    queue_.finish();
}

std::shared_ptr<const SampleFormat> NativeCompressionEngine::format() const { return session_->format(); }

QString NativeCompressionEngine::encoderName() const { return session_->encoderName(); }

}  // namespace kivo
