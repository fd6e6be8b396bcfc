#include "Engines/Encode/CompressionBridge.h"
#include "Engines/Encode/VideoEncoderRoutes.h"
#include "Platform/Foundation/FileOps.h"
#include "Engines/Render/VideoDecoder.h"
#include "Engines/Shared/SoundTracks.h"
#include "Engines/Shared/SourceSoundLayout.h"
#include "Models/VideoJob.h"
#include "Platform/Foundation/BlockingQueue.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/CompressionSession.h"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>
#include <thread>

namespace kivo::VideoEncoder {

namespace {

using namespace std::chrono_literals;

[[noreturn]] void failExport(const QString& cause) {
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, cause);
}

std::mutex hookMutex;
std::function<void(int)> frameHook;
std::function<void(NativeFeed, int)> feedHook;

void runFrameHook(int frameNumber) {
    std::function<void(int)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = frameHook;
    }
    if (hook) hook(frameNumber);
}

void runFeedHook(NativeFeed feed, int sampleNumber) {
    std::function<void(NativeFeed, int)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = feedHook;
    }
    if (hook) hook(feed, sampleNumber);
}

// Halves away from zero, at least `minimum`.
int roundedAtLeast(double value, int minimum) {
    if (!std::isfinite(value)) return minimum;
    return std::max(minimum, static_cast<int>(std::lround(value)));
}

struct EncodingValues {
    int width = 2;
    int height = 2;
    int framesPerSecond = 1;
    double totalDuration = 0.001;
    std::int64_t averageBitRate = 0;
    int keyFrameInterval = 2;
    PixelShape pixelAspect;  // the stored size is kept, and so is the pixels' shape
    OutputColour colour;     // the colour the pictures are written in
};

EncodingValues encodingValues(const OptimizePlanner::Plan& plan, double durationSeconds) {
    EncodingValues values;
    values.width = roundedAtLeast(plan.targetSize.width(), 2);
    values.height = roundedAtLeast(plan.targetSize.height(), 2);
    values.framesPerSecond = roundedAtLeast(plan.frameRate, 1);
    values.totalDuration = std::isfinite(durationSeconds) ? std::max(durationSeconds, 0.001) : 0.001;
    values.averageBitRate = plan.videoBitRate;
    values.keyFrameInterval = std::max(1, 2 * values.framesPerSecond);
    values.pixelAspect = plan.pixelAspect;
    return values;
}

CompressionSession::Settings sessionSettings(const EncodingValues& values) {
    CompressionSession::Settings settings;
    settings.codec = HardwareEncoders::VideoCodec::hevc;
    settings.width = values.width;
    settings.height = values.height;
    settings.expectedFrameRate = values.framesPerSecond;
    settings.averageBitRate = values.averageBitRate;
    settings.maxKeyFrameInterval = values.keyFrameInterval;
    settings.profile = QStringLiteral("main");
    settings.realTime = false;
    settings.prioritizeSpeed = true;
    settings.allowFrameReordering = false;
    settings.pixelAspect = values.pixelAspect;
    settings.colour = values.colour;
    return settings;
}

// The session's output goes to the bridge; `delivered` counts the samples of the current call.
struct SessionOutput {
    CompressionBridge* bridge = nullptr;
    int delivered = 0;
};

// The hardware encoder first; any encoder when it cannot be had.
std::unique_ptr<CompressionSession> createSession(const EncodingValues& values, SessionOutput& output) {
    const auto deliver = [&output](MediaSample sample) {
        ++output.delivered;
        compressionCallback(output.bridge, 0, &sample);
    };
    const CompressionSession::Settings settings = sessionSettings(values);
    try {
        return CompressionSession::create(settings, CompressionSession::Hardware::require, deliver);
    } catch (const std::exception&) {
    }
    try {
        return CompressionSession::create(settings, CompressionSession::Hardware::prefer, deliver);
    } catch (const std::exception& error) {
        failExport(QStringLiteral("no HEVC encoder: ") + describeWithCause(error));
    }
}

// One frame into the session: status 0 when it came out before the call returned, kFrameHeld
// when the encoder keeps it for now (its look-ahead and frame threads; the samples come out in
// the frames' order with later frames or the flush).
int submitFrame(CompressionSession& session, SessionOutput& output, const MediaSample& frame, bool forceKeyFrame) {
    output.delivered = 0;
    try {
        if (frame.hasPlanarBuffer()) {
            session.encodeFrame(frame.planarBuffer, frame.presentationTime, forceKeyFrame);
        } else {
            session.encodeFrame(frame.imageBuffer, frame.presentationTime, forceKeyFrame);
        }
    } catch (const std::exception&) {
        return -1;
    }
    if (session.pendingFrames() > 0) return kFrameHeld;
    return output.delivered > 0 ? 0 : -2;
}

// One feed's thread. A feed that fails fails the bridge at once, so the frame loop stops at its
// next frame instead of encoding the rest of the source into a queue nobody writes.
class FeedThread {
public:
    explicit FeedThread(CompressionBridge& bridge) : bridge_(bridge) {}
    ~FeedThread() { join(); }
    FeedThread(const FeedThread&) = delete;
    FeedThread& operator=(const FeedThread&) = delete;

    template <typename F>
    void start(NativeFeed feed, F&& work) {
        runFeedHook(feed, 0);
        thread_ = Task::spawnThread([this, work = std::forward<F>(work)]() mutable {
            try {
                work();
            } catch (...) {
                error_ = std::current_exception();
                bridge_.fail(error_);
            }
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // After join(): the feed's error, if it failed.
    void rethrowError() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    CompressionBridge& bridge_;
    std::thread thread_;
    std::exception_ptr error_;
};

// Decodes the pictures ahead of the frame loop on a thread of its own, a few at a time: the
// decoder goes on while the encoder takes a frame (its call waits whenever its frame threads are
// all busy). The pictures come out in order; none at the end of the track, after a failure (the
// reader's status tells) or once stopped.
class FramePrefetch {
public:
    FramePrefetch(AssetReader::TrackOutput& output, std::size_t depth) : output_(output), pictures_(depth) {
        thread_ = Task::spawnThread([this] { run(); });
    }
    ~FramePrefetch() { stop(); }
    FramePrefetch(const FramePrefetch&) = delete;
    FramePrefetch& operator=(const FramePrefetch&) = delete;

    std::optional<MediaSample> next() {
        std::optional<MediaSample> picture = pictures_.pop();
        if (!picture && error_) std::rethrow_exception(error_);  // the thread has ended: no race
        return picture;
    }

    // Stops decoding (after the picture being decoded now) and joins the thread.
    void stop() {
        pictures_.abort();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        try {
            while (std::optional<MediaSample> picture = output_.nextSample()) {
                if (!pictures_.push(std::move(*picture))) return;  // stopped
            }
        } catch (...) {
            error_ = std::current_exception();
        }
        pictures_.close();
    }

    AssetReader::TrackOutput& output_;
    BlockingQueue<MediaSample> pictures_;
    std::exception_ptr error_;
    std::thread thread_;
};

void videoFeed(CompressionBridge& bridge, AssetWriter::Input& input, AssetWriter& writer, double totalDuration,
               const Progress& emitter) {
    const WriterReadiness readiness = writerReadiness(input, writer);
    int appended = 0;
    for (;;) {
        std::optional<EncodedSample> sample = bridge.nextSample();
        if (!sample) {
            bridge.debugQueueDepth(QStringLiteral("video drained"));
            return;
        }
        waitForWriterInputReady(readiness);
        if (!input.appendSample(sample->sampleBuffer)) {
            if (const std::exception_ptr error = writer.error()) std::rethrow_exception(error);
            failExport(writer.outputPath() + QStringLiteral(": the writer took no more video"));
        }
        runFeedHook(NativeFeed::video, ++appended);
        const double t = sample->sampleBuffer.presentationTime.seconds();
        bridge.debugQueueDepth(QStringLiteral("video append pts=") + Numbers::fixed(t, 3));
        const double r = t / totalDuration;
        if (std::isfinite(r)) emitter(r <= 0 ? 0.0 : 0.92 * std::min(r, 1.0));
    }
}

}  // namespace

void setNativeFrameHookForTesting(std::function<void(int frameNumber)> hook) {
    std::lock_guard lock(hookMutex);
    frameHook = std::move(hook);
}

void setNativeFeedHookForTesting(std::function<void(NativeFeed feed, int sampleNumber)> hook) {
    std::lock_guard lock(hookMutex);
    feedHook = std::move(hook);
}

// ---- Progress throttle -------------------------------------------------------------------------

ProgressThrottle::ProgressThrottle(SteadyClock clock)
    : clock_(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

void ProgressThrottle::emitProgress(double value, const Progress& action) {
    if (!std::isfinite(value)) return;
    {
        std::lock_guard lock(lock_);
        const auto now = clock_();
        if (lastValue_ >= 0 && std::abs(value - lastValue_) < 0.004 && lastEmission_ && now - *lastEmission_ < 80ms) {
            return;
        }
        lastValue_ = value;
        lastEmission_ = now;
    }
    if (action) action(value);
}

// ---- Writer wait -------------------------------------------------------------------------------

void waitForWriterInputReady(const WriterReadiness& readiness) {
    const auto log = [&](std::chrono::nanoseconds delay) {
        const QString line = QStringLiteral("native writer backoff ready=%1 delay=%2")
                                 .arg(readiness.isReady() ? 1 : 0)
                                 .arg(static_cast<qulonglong>(delay.count()));
        if (readiness.log) {
            readiness.log(line);
        } else {
            Log::system(lcEncode(), line);
        }
    };
    const auto wait = [&](std::chrono::nanoseconds longest) {
        readiness.wait(longest);
        Task::checkCancellation();
    };
    const auto check = [&] {
        if (readiness.isReady()) return true;
        // A stopped writer never becomes ready again.
        if (readiness.writerStopped && readiness.writerStopped()) failExport(QStringLiteral("the writer stopped"));
        return false;
    };
    if (check()) return;
    log(1ms);
    wait(1ms);
    if (check()) return;
    std::chrono::nanoseconds delay = 2ms;
    int attempt = 2;
    wait(delay);
    for (;;) {
        if (check()) return;
        delay = std::min<std::chrono::nanoseconds>(2 * delay, 20ms);
        ++attempt;
        if (attempt % 20 == 0) log(delay);
        wait(delay);
    }
}

WriterReadiness writerReadiness(AssetWriter::Input& input, AssetWriter& writer) {
    WriterReadiness readiness;
    readiness.isReady = [&input] { return input.isReady(); };
    readiness.writerStopped = [&writer] {
        const AssetWriter::Status status = writer.status();
        return status == AssetWriter::Status::failed || status == AssetWriter::Status::cancelled ||
               status == AssetWriter::Status::completed;
    };
    readiness.wait = [&input](std::chrono::nanoseconds longest) { input.waitForReadiness(longest); };
    return readiness;
}

// ---- Transcode ---------------------------------------------------------------------------------

QString nativeTranscode(const QString& input, const QString& moduleKey, const OptimizePlanner::Plan& plan,
                        const StageUpdate& stageUpdate, const Progress& progress) {
    return nativeTranscodeInto(input, VideoExportNaming::outputURL(input, QString(), QStringLiteral("mp4"), moduleKey),
                               plan, stageUpdate, progress);
}

QString nativeTranscodeInto(const QString& input, const QString& output, const OptimizePlanner::Plan& plan,
                            const StageUpdate& stageUpdate, const Progress& progress) {
    const auto stage = [&](const QString& text) {
        if (stageUpdate) stageUpdate(text);
    };
    stage(QStringLiteral("Using VTCompressionSession"));
    prepareOutputPath(input, output);

    stage(QStringLiteral("decoder load"));
    VideoDecoder decoder = VideoDecoder::load(input, AssetReader::PixelFormat::planarWhenPossible);
    stage(QStringLiteral("decoder ready"));
    stage(QStringLiteral("duration load"));
    const double durationSeconds = decoder.asset.duration().seconds();
    stage(QStringLiteral("duration ready"));

    // A writer that does not complete removes its file, so no partial output survives a failure;
    // it writes under a work name, renamed into place once finished (a killed run leaves nothing
    // under the output's name).
    const FileOps::PartialOutput work(output);
    AssetWriter writer(work.path());
    stage(QStringLiteral("writer create ok"));
    // Every sound track, in the source's order. The plan's copy decision is about the first one;
    // a later track is copied only when it is AAC whose layout its container fixes.
    std::vector<std::pair<AssetReader::TrackOutput*, AssetWriter::Input*>> audioFeeds;
    for (AssetReader::TrackOutput* output : decoder.audioOutputs) {
        stage(QStringLiteral("audio setup"));
        const bool copyAllowed = audioFeeds.empty() ? plan.supportsNativeAudioCopy
                                                    : plan.supportsNativeAudioCopy && SoundTracks::isAac(output->track()) &&
                                                          !SourceSoundLayout::carriedInFrames(input);
        if (AssetWriter::Input* audioInput = addAudioInput(decoder.asset, output->track(), copyAllowed, writer, stageUpdate)) {
            audioFeeds.emplace_back(output, audioInput);
        }
    }

    EncodingValues values = encodingValues(plan, durationSeconds);
    values.colour = decoder.convertColourForOutput(values.height);

    CompressionBridge bridge;
    std::mutex submissionQueue;
    SessionOutput sessionOutput{&bridge, 0};
    // The encoder opens while the reader opens its demuxers and decoder; on any way out it is
    // waited for before what it uses goes.
    const TaskHandle<std::shared_ptr<CompressionSession>> opening =
        Task::run(std::string("encoder open"), Task::currentCancellation(),
                  [&values, &sessionOutput] { return std::shared_ptr<CompressionSession>(createSession(values, sessionOutput)); });
    const struct WaitFor {
        const TaskHandle<std::shared_ptr<CompressionSession>>& task;
        ~WaitFor() { task.wait(); }
    } waitForOpening{opening};

    stage(QStringLiteral("reader start"));
    if (!decoder.reader->startReading()) {
        failExport(decoder.asset.path() + QStringLiteral(": ") + describeWithCause(decoder.reader->error()));
    }

    stage(QStringLiteral("vt create"));
    const std::shared_ptr<CompressionSession> session = opening.result();
    stage(QStringLiteral("vt ready"));

    stage(QStringLiteral("video input create"));
    AssetWriter::Input* videoInput = writer.addVideoPassthroughInput(session->format());
    if (videoInput) {
        stage(QStringLiteral("video input add hinted"));
    } else {
        stage(QStringLiteral("video input hint rejected, retry plain"));
        // compressed samples cannot be written without their format
        failExport(QStringLiteral("the writer takes no HEVC samples: ") + writer.errorDescription());
    }
    // Shown as the source is shown: a phone clip stored sideways stays upright.
    videoInput->transform = plan.sourceTransform;

    stage(QStringLiteral("writer start"));
    if (!writer.startWriting()) failExport(describeWithCause(writer.error()));
    writer.startSession(MediaTime::zero());

    ProgressThrottle throttle;
    const Progress emitter = [&throttle, &progress](double value) { throttle.emitProgress(value, progress); };
    const double totalDuration = values.totalDuration;

    // Declared after the bridge and the writer, so that on any way out the threads are joined
    // before what they use goes away; every failure below fails the bridge first, which wakes a
    // feed waiting for a sample.
    FeedThread videoThread(bridge);
    // The pictures, decoded ahead; stopped before the reader and the threads above go.
    FramePrefetch pictures(*decoder.videoOutput, 4);
    std::vector<std::unique_ptr<FeedThread>> audioThreads;
    for (size_t i = 0; i < audioFeeds.size(); ++i) audioThreads.push_back(std::make_unique<FeedThread>(bridge));
    const auto finishAudio = [&] {
        for (const auto& feed : audioFeeds) feed.second->finish();
    };
    // The failed bridge ends the video feed at its next sample, the cancelled reader the sound
    // feeds; the writer is cancelled (its file removed) once no feed writes into it any more.
    const auto failAll = [&](std::exception_ptr error) {
        bridge.fail(error);
        decoder.reader->cancelReading();
        pictures.stop();
        videoThread.join();
        for (const auto& thread : audioThreads) thread->join();
        writer.cancelWriting();
        std::rethrow_exception(error);
    };

    try {
        videoThread.start(NativeFeed::video,
                          [&] { videoFeed(bridge, *videoInput, writer, totalDuration, emitter); });
        for (size_t i = 0; i < audioFeeds.size(); ++i) {
            audioThreads[i]->start(NativeFeed::audio, [&, i] {
                int appended = 0;
                const Progress perSample = [&](double value) {
                    runFeedHook(NativeFeed::audio, ++appended);
                    emitter(value);
                };
                appendAudio(*decoder.reader, audioFeeds[i].first, audioFeeds[i].second, writer, totalDuration,
                            perSample, decoder.origin);
            });
        }
        for (int n = 1;; ++n) {
            std::optional<MediaSample> frame = pictures.next();
            if (!frame) {
                // The end of the pictures, unless reading failed: a shortened output is no success.
                if (decoder.reader->status() == AssetReader::Status::failed) {
                    failExport(decoder.asset.path() + QStringLiteral(": reading failed after frame ") +
                               QString::number(n - 1) + QStringLiteral(": ") +
                               describeWithCause(decoder.reader->error()));
                }
                break;
            }
            if (!frame->hasPlanarBuffer() && !frame->hasImageBuffer()) {
                failExport(QStringLiteral("frame ") + QString::number(n) + QStringLiteral(" has no picture"));
            }
            decoder.measureFromStart(*frame);
            if (n == 1 || n % 30 == 0) stage(QStringLiteral("encode frame=") + QString::number(n));
            const bool forceKeyFrame = n == 1;
            encodeFrame([&] { return submitFrame(*session, sessionOutput, *frame, forceKeyFrame); }, bridge,
                        submissionQueue);
            runFrameHook(n);
            if (n == 1 || n % 25 == 0) bridge.debugQueueDepth(QStringLiteral("encode frame=") + QString::number(n));
        }
        {
            std::lock_guard serial(submissionQueue);
            session->completeFrames();
        }
        bridge.debugQueueDepth(QStringLiteral("flush complete"));
        bridge.finish();
        videoThread.join();
        videoThread.rethrowError();
        bridge.debugQueueDepth(QStringLiteral("consumer done"));
        for (const auto& thread : audioThreads) {
            thread->join();
            thread->rethrowError();
        }
    } catch (...) {
        failAll(std::current_exception());
    }

    videoInput->finish();
    finishAudio();
    if (!writer.finishWriting()) {
        if (const std::exception_ptr error = writer.error()) std::rethrow_exception(error);
        failExport(writer.outputPath() + QStringLiteral(": the file could not be completed"));
    }
    FileOps::placeOutput({work.path(), input, output});
    throttle.emitProgress(1.0, progress);
    return output;
}

}  // namespace kivo::VideoEncoder
