#include "Engines/Render/VideoRenderPipeline.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/AssetWriter.h"
#include "Platform/Media/ExportSession.h"
#include "Engines/Render/VideoDecoder.h"
#include "Platform/Render/VideoFrameGraph.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>

namespace kivo::VideoRenderPipeline {

namespace {

using namespace std::chrono_literals;
using Log = std::function<void(const QString&)>;

std::mutex appendHookMutex;
std::function<bool(int)> appendRefusal;

bool appendRefusedForTesting(int index) {
    std::lock_guard lock(appendHookMutex);
    return appendRefusal && appendRefusal(index);
}

[[noreturn]] void failExport() { throw NativeRenderError(NativeRenderErrorCode::exportFailed); }

QString seconds(const MediaTime& time, int decimals) { return Numbers::fixed(time.seconds(), decimals); }

// ---- Audio settings ------------------------------------------------------------------------

struct AudioPlan {
    int channels = 2;
    double sampleRate = 48000;
    bool sampleRateFromSource = false;  // printed as a double ("44100.0") when true
    std::int64_t bitRate = 128000;
};

AudioPlan audioCompressionSettings(const MediaTrack& track) {
    AudioPlan plan;
    if (track.formatDescriptions.empty()) return plan;
    plan.sampleRateFromSource = true;
    if (const auto& description = track.formatDescriptions.front().audioStreamDescription) {
        const auto channels = description->channelsPerFrame;
        plan.channels = static_cast<int>(std::max<std::int64_t>(channels, 1));
        plan.sampleRate = description->sampleRate;
        plan.bitRate = channels < 2 ? 96000 : 128000;
    }
    return plan;
}

// ---- Frame threads -------------------------------------------------------------------------

// A processed picture: BGRA, or 4:2:0 when the source decodes to it and every active effect can
// draw on it (then no colour conversion happens between decoder and encoder).
struct RenderedFrame {
    int index = 0;
    MediaTime pts;
    Frame buffer;
    PlanarFrame planar;
};

struct RenderWorkContext {
    VideoDecoder* decoder = nullptr;
    const VideoFrameGraph* frameGraph = nullptr;
    RenderContext* renderContext = nullptr;
    AssetWriter::Input* videoInput = nullptr;
    AssetWriter* writer = nullptr;
    const RenderJob* job = nullptr;
    RenderProgressTracker tracker;
    Log logUpdate;
    const Effects* effects = nullptr;
    int rotation = 0;  // clockwise quarter turn that shows the source upright
};

struct SharedState {
    std::mutex lock;
    std::deque<RenderedFrame> bufferedFrames;
    bool decoderFinished = false;
    bool producerFinished = false;
    bool writerFinished = false;
    bool completed = false;
    int frameIndex = 0;
    bool didForceFirstFrame = false;
    // Why the frames did not all reach the writer (none on success).
    bool failed = false;
    bool cancelled = false;

    std::counting_semaphore<> bufferAvailable{3};
    std::counting_semaphore<> bufferReady{0};

    std::mutex completionMutex;
    std::condition_variable completionSignal;
    bool completionDelivered = false;

    int depth() {
        std::lock_guard guard(lock);
        return static_cast<int>(bufferedFrames.size());
    }
};

Frame upright(const Frame& stored, int rotation) {
    if (rotation == 0) return stored;
    const bool quarter = rotation == 90 || rotation == 270;
    Frame turned(quarter ? stored.height() : stored.width(), quarter ? stored.width() : stored.height());
    cv::Mat target = turned.mat();
    cv::rotate(stored.mat(), target,
               rotation == 90 ? cv::ROTATE_90_CLOCKWISE
                              : (rotation == 180 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE));
    return turned;
}

class FrameThreads {
public:
    explicit FrameThreads(RenderWorkContext context) : c_(std::move(context)) {}

    // Starts both threads; returns at once.
    void start() {
        writerThread_ = Task::spawnThread([this] { writerLoop(); });
        producerThread_ = Task::spawnThread([this] { producerLoop(); });
    }

    // Waits for the completion, then for both threads to stop.
    void waitUntilComplete() {
        {
            std::unique_lock guard(s_.completionMutex);
            s_.completionSignal.wait(guard, [&] { return s_.completionDelivered; });
        }
        if (producerThread_.joinable()) producerThread_.join();
        if (writerThread_.joinable()) writerThread_.join();
    }

    bool failed() {
        std::lock_guard guard(s_.lock);
        return s_.failed;
    }
    bool cancelled() {
        std::lock_guard guard(s_.lock);
        return s_.cancelled;
    }

private:
    void log(const QString& line) const {
        if (c_.logUpdate) c_.logUpdate(line);
    }

    void completionCheck() {
        {
            std::lock_guard guard(s_.lock);
            if (s_.completed || !s_.producerFinished || !s_.writerFinished) return;
            s_.completed = true;
        }
        {
            std::lock_guard guard(s_.completionMutex);
            s_.completionDelivered = true;
        }
        s_.completionSignal.notify_all();
    }

    // Ends both sides after a failure on either thread.
    void endBothSides(bool cancelled) {
        c_.decoder->reader->cancelReading();
        {
            std::lock_guard guard(s_.lock);
            s_.producerFinished = true;
            s_.failed = true;
            s_.cancelled = s_.cancelled || cancelled;
        }
        {
            std::lock_guard guard(s_.lock);
            s_.writerFinished = true;
        }
        s_.bufferReady.release();
        completionCheck();
    }

    bool writerStopped() const {
        return c_.writer->status() != AssetWriter::Status::writing || Task::isCancelled();
    }

    void producerLoop() {
        for (;;) {
            log(QStringLiteral("producer pump enter"));
            bool first = false;
            {
                std::lock_guard guard(s_.lock);
                if (s_.producerFinished) return;
                first = !s_.didForceFirstFrame;
                s_.didForceFirstFrame = true;
            }
            if (Task::isCancelled()) {
                endBothSides(true);
                return;
            }
            if (!first && !c_.videoInput->isReadyForMoreMediaData()) {
                log(QStringLiteral("producer pump backoff ready=false depth=") + QString::number(s_.depth()));
                std::this_thread::sleep_for(5ms);
                {
                    std::lock_guard guard(s_.lock);
                    if (s_.producerFinished) return;
                }
                // The input never becomes ready again once the writer has stopped.
                if (writerStopped()) {
                    endBothSides(Task::isCancelled());
                    return;
                }
                continue;
            }

            std::optional<MediaSample> sample = c_.decoder->videoOutput->copyNextSampleBuffer();
            if (!sample) {
                if (c_.decoder->reader->status() == AssetReader::Status::failed) {
                    log(QStringLiteral("producer reader failed depth=") + QString::number(s_.depth()));
                    endBothSides(false);
                    return;
                }
                log(QStringLiteral("producer reader EOF depth=") + QString::number(s_.depth()));
                {
                    std::lock_guard guard(s_.lock);
                    s_.decoderFinished = true;
                    s_.producerFinished = true;
                }
                s_.bufferReady.release();
                log(QStringLiteral("producer pump exit eof depth=") + QString::number(s_.depth()));
                completionCheck();
                return;
            }
            const MediaTime pts = sample->presentationTime;
            int index = 0;
            {
                std::lock_guard guard(s_.lock);
                index = ++s_.frameIndex;
            }
            const QString frameName = QStringLiteral("frame #") + QString::number(index);
            try {
                if (!sample->hasImageBuffer() && !sample->hasPlanarBuffer()) failExport();
                int active = 0;
                for (const auto& effect : *c_.effects) active += (effect && effect->isActive(pts)) ? 1 : 0;
                const QSize input = sample->hasPlanarBuffer() ? sample->planarBuffer.size() : sample->imageBuffer.size();
                log(frameName + QStringLiteral(" pts=") + seconds(pts, 3) + QStringLiteral(" active=") +
                    QString::number(active) + QStringLiteral(" input=") + QString::number(input.width()) + u'x' +
                    QString::number(input.height()));
                RenderedFrame rendered{index, pts, {}, {}};
                if (sample->hasPlanarBuffer()) {
                    PlanarFrame picture = sample->planarBuffer.rotated(c_.rotation);
                    sample.reset();
                    if (c_.frameGraph->drawsOnPlanarFrames(pts)) {
                        c_.frameGraph->renderPlanar(picture, pts, *c_.renderContext);
                        rendered.planar = std::move(picture);
                    } else {
                        rendered.buffer = c_.frameGraph->renderConsuming(picture.toBGRA(), pts, *c_.renderContext);
                    }
                } else {
                    Frame frame = upright(sample->imageBuffer, c_.rotation);
                    sample.reset();
                    rendered.buffer = c_.frameGraph->renderConsuming(std::move(frame), pts, *c_.renderContext);
                }
                const QSize output = rendered.planar.isNull() ? rendered.buffer.size() : rendered.planar.size();
                log(frameName + QStringLiteral(" rendered output=") + QString::number(output.width()) + u'x' +
                    QString::number(output.height()));
                if (!enqueue(std::move(rendered))) return;
            } catch (const std::exception& error) {
                log(frameName + QStringLiteral(" render error: ") + describe(error));
                endBothSides(false);
                log(QStringLiteral("producer pump exit error depth=") + QString::number(s_.depth()));
                return;
            }
        }
    }

    // False when the writer side stopped while this frame waited for a place.
    bool enqueue(RenderedFrame frame) {
        while (!s_.bufferAvailable.try_acquire_for(10ms)) {
            {
                std::lock_guard guard(s_.lock);
                if (s_.writerFinished || s_.producerFinished) return false;
            }
            if (Task::isCancelled()) {
                endBothSides(true);
                return false;
            }
        }
        const int index = frame.index;
        int depth = 0;
        {
            std::lock_guard guard(s_.lock);
            s_.bufferedFrames.push_back(std::move(frame));
            depth = static_cast<int>(s_.bufferedFrames.size());
        }
        log(QStringLiteral("producer enqueue frame #") + QString::number(index) + QStringLiteral(" depth=") +
            QString::number(depth));
        s_.bufferReady.release();
        return true;
    }

    enum class Next { carryOn, discard, quiet, drained };

    void writerLoop() {
        log(QStringLiteral("writer consumer start"));
        for (;;) {
            // Decisions are taken under the lock; the ends run after it is released.
            Next next = Next::carryOn;
            {
                std::lock_guard guard(s_.lock);
                if (s_.completed || (s_.writerFinished && s_.failed)) next = Next::discard;
                else if (s_.producerFinished && s_.bufferedFrames.empty()) next = s_.failed ? Next::quiet : Next::drained;
            }
            if (next != Next::carryOn) return end(next);
            if (Task::isCancelled()) {
                endBothSides(true);
                return;
            }
            if (!s_.bufferReady.try_acquire_for(10ms)) {
                {
                    std::lock_guard guard(s_.lock);
                    if (s_.producerFinished && s_.bufferedFrames.empty() && !s_.failed) next = Next::drained;
                }
                if (next != Next::carryOn) return end(next);
                continue;
            }
            int index = 0;
            {
                std::lock_guard guard(s_.lock);
                if (s_.completed || s_.failed) next = Next::discard;
                else if (s_.bufferedFrames.empty()) next = s_.producerFinished ? Next::quiet : Next::carryOn;
                else index = s_.bufferedFrames.front().index;
            }
            if (next != Next::carryOn) return end(next);
            if (index == 0) continue;
            const QString frameName = QStringLiteral("frame #") + QString::number(index);
            if (!c_.videoInput->isReadyForMoreMediaData()) {
                log(frameName + QStringLiteral(" writer backoff ready=false depth=") + QString::number(s_.depth()));
                if (writerStopped()) return appendFailed(frameName);
                std::this_thread::sleep_for(5ms);
                s_.bufferReady.release();  // the frame is still waiting
                continue;
            }
            RenderedFrame frame;
            int depth = 0;
            {
                std::lock_guard guard(s_.lock);
                frame = std::move(s_.bufferedFrames.front());
                s_.bufferedFrames.pop_front();
                depth = static_cast<int>(s_.bufferedFrames.size());
            }
            s_.bufferAvailable.release();
            log(QStringLiteral("consumer dequeue frame #") + QString::number(index) + QStringLiteral(" depth=") +
                QString::number(depth));
            log(frameName + QStringLiteral(" append begin"));
            const bool appended =
                !appendRefusedForTesting(index) && (frame.planar.isNull() ? c_.videoInput->appendFrame(frame.buffer, frame.pts)
                                                                          : c_.videoInput->appendFrame(frame.planar, frame.pts));
            if (!appended) return appendFailed(frameName);
            log(frameName + QStringLiteral(" append ok"));
            c_.tracker.update(frame.pts, 0.05, 0.85);
            bool drained = false;
            {
                std::lock_guard guard(s_.lock);
                drained = s_.decoderFinished && s_.bufferedFrames.empty();
            }
            if (drained) return drainedEnd();
        }
    }

    void end(Next next) {
        switch (next) {
            case Next::discard: return discardAndStop();
            case Next::quiet: return quietEnd();
            case Next::drained: return drainedEnd();
            case Next::carryOn: return;
        }
    }

    void appendFailed(const QString& frameName) {
        log(frameName + QStringLiteral(" append failed writerStatus=") +
            QString::number(static_cast<int>(c_.writer->status())) + QStringLiteral(" writerError=") +
            c_.writer->errorDescription());
        endBothSides(Task::isCancelled());
    }

    void drainedEnd() {
        log(QStringLiteral("writer consumer drained depth=") + QString::number(s_.depth()));
        c_.videoInput->markAsFinished();
        log(QStringLiteral("video writer marked finished"));
        {
            std::lock_guard guard(s_.lock);
            s_.writerFinished = true;
        }
        completionCheck();
    }

    void quietEnd() {
        log(QStringLiteral("writer consumer exit"));
        {
            std::lock_guard guard(s_.lock);
            s_.writerFinished = true;
        }
        completionCheck();
    }

    void discardAndStop() {
        std::lock_guard guard(s_.lock);
        s_.bufferedFrames.clear();
        s_.writerFinished = true;
    }

    RenderWorkContext c_;
    SharedState s_;
    std::thread producerThread_;
    std::thread writerThread_;
};

// ---- Audio feed ----------------------------------------------------------------------------

std::exception_ptr appendAudio(AssetReader& reader, AssetReader::TrackOutput* readerOutput,
                               AssetWriter::Input* writerInput, double totalDuration, const Log& log) {
    for (;;) {
        if (Task::isCancelled()) return std::make_exception_ptr(CancellationError());
        // Not ready only once the writer stopped or the input finished: nothing more can go in.
        if (!writerInput->isReadyForMoreMediaData()) {
            return std::make_exception_ptr(NativeRenderError(NativeRenderErrorCode::exportFailed));
        }
        std::optional<MediaSample> sample = readerOutput->copyNextSampleBuffer();
        if (!sample) {
            if (reader.status() == AssetReader::Status::failed || reader.status() == AssetReader::Status::cancelled) {
                return std::make_exception_ptr(NativeRenderError(NativeRenderErrorCode::exportFailed));
            }
            writerInput->markAsFinished();
            if (log) log(QStringLiteral("audio drained duration=") + Numbers::fixed(totalDuration, 2));
            return nullptr;
        }
        if (!writerInput->appendSample(*sample)) {
            return std::make_exception_ptr(NativeRenderError(NativeRenderErrorCode::exportFailed));
        }
        if (log) log(QStringLiteral("audio append pts=") + seconds(sample->presentationTime, 3));
    }
}

// ---- Pass-through --------------------------------------------------------------------------

void passthroughExport(const VideoDecoder& decoder, const QString& outputPath,
                       const std::function<void(double)>& progress, const Log& log) {
    FileOps::removeFile(outputPath);
    std::unique_ptr<ExportSession> session;
    try {
        session = std::make_unique<ExportSession>(Composition::fromAsset(decoder.asset.path()), ExportPreset::passthrough);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        failExport();
    }
    session->setOutputPath(outputPath);
    session->setShouldOptimizeForNetworkUse(true);
    if (log) log(QStringLiteral("passthrough export start"));
    session->exportAsynchronously();
    session->waitUntilFinished();
    const ExportSession::Status status = session->status();
    if (log) log(QStringLiteral("export status=") + QString::number(static_cast<int>(status)));
    if (progress) progress(1.0);
    if (status == ExportSession::Status::cancelled && Task::isCancelled()) throw CancellationError();
    if (status != ExportSession::Status::completed) failExport();
}

}  // namespace

void setAppendRefusalForTesting(std::function<bool(int frameIndex)> refuse) {
    std::lock_guard lock(appendHookMutex);
    appendRefusal = std::move(refuse);
}

QString render(const RenderJob& job, const Effects& effects, const std::function<void(double)>& progress,
               const std::function<void(const QString&)>& logUpdate, bool forceTranscode) {
    const auto log = [&](const QString& line) {
        if (logUpdate) logUpdate(line);
    };
    log(QStringLiteral("pipeline load start"));
    VideoDecoder decoder = VideoDecoder::load(job.input, AssetReader::PixelFormat::planarWhenPossible);
    log(QStringLiteral("pipeline decoder loaded"));
    double duration = decoder.asset.duration().seconds();
    if (!std::isfinite(duration)) duration = 0;
    duration = std::max(duration, 0.001);
    log(QStringLiteral("decoder ready duration=") + Numbers::fixed(duration, 2));

    // The source is never written over, and an old output is removed only when it is a file.
    if (FileOps::standardizedPath(job.output) == FileOps::standardizedPath(job.input)) failExport();
    const FileOps::RemoveResult removed = FileOps::removeFile(job.output);
    if (removed == FileOps::RemoveResult::refused) failExport();

    AssetWriter writer(job.output);
    log(QStringLiteral("writer output=") + job.output);

    // Frames are turned upright before the effects; the output is written as displayed.
    const int rotation = decoder.videoTrack.rotationDegrees();
    QSizeF size = decoder.sourceSize;
    if (rotation == 90 || rotation == 270) size.transpose();
    const auto dimension = [](double value) {
        return std::isfinite(value) ? std::max(2, static_cast<int>(std::lround(value))) : 2;
    };
    const int width = dimension(size.width());
    const int height = dimension(size.height());
    const int frameRate = std::isfinite(job.frameRate) ? static_cast<int>(std::lround(std::max(job.frameRate, 0.0))) : 0;
    AssetWriter::VideoSettings videoSettings;
    videoSettings.codec = job.codec == Codec::hvc1 ? HardwareEncoders::VideoCodec::hevc : HardwareEncoders::VideoCodec::h264;
    videoSettings.width = width;
    videoSettings.height = height;
    videoSettings.averageBitRate = job.videoBitRate;
    videoSettings.expectedFrameRate = frameRate;
    videoSettings.maxKeyFrameInterval = std::max(1, 2 * frameRate);
    AssetWriter::Input* videoInput = writer.addVideoInput(videoSettings);
    if (!videoInput) failExport();

    AssetWriter::Input* audioInput = nullptr;
    if (job.preservesAudio && decoder.audioOutput) {
        log(QStringLiteral("audio input probe start"));
        const std::optional<MediaTrack> track = decoder.asset.firstTrack(MediaType::audio);
        AudioPlan plan;
        std::shared_ptr<const SampleFormat> hint;
        if (track) {
            plan = audioCompressionSettings(*track);
            if (track->hasFormatDescription()) hint = AssetReader::formatOf(decoder.asset, *track);
        }
        log(QStringLiteral("audio writer preparing settings channels=") + QString::number(plan.channels) +
            QStringLiteral(" sampleRate=") +
            (plan.sampleRateFromSource ? Numbers::describe(plan.sampleRate) : QString::number(plan.sampleRate)));
        const AssetWriter::AudioSettings settings{plan.channels,
                                                  std::max(1, static_cast<int>(std::lround(plan.sampleRate))),
                                                  plan.bitRate};
        audioInput = writer.addAudioInput(settings, hint);
        if (audioInput) {
            log(QStringLiteral("audio writer added sourceFormatHint=") + (hint ? QStringLiteral("yes") : QStringLiteral("nil")));
        } else {
            log(QStringLiteral("audio writer rejected"));
        }
    }
    log(QStringLiteral("pipeline writer configured"));

    if (effects.empty() && !forceTranscode) {
        log(QStringLiteral("passthrough export"));
        passthroughExport(decoder, job.output, progress, logUpdate);
        return job.output;
    }

    if (!decoder.reader->startReading()) failExport();
    log(QStringLiteral("reader started"));
    RenderContext context;
    const VideoFrameGraph frameGraph{effects};

    if (!writer.startWriting()) {
        log(QStringLiteral("writer start failed status=") + QString::number(static_cast<int>(writer.status())) +
            QStringLiteral(" error=") + writer.errorDescription());
        failExport();
    }
    writer.startSession(MediaTime::zero());
    log(QStringLiteral("writer session primed at zero"));
    RenderProgressTracker tracker{duration, progress};

    std::exception_ptr audioError;
    std::thread audioFeed;
    if (audioInput) {
        log(QStringLiteral("audio append armed"));
        audioFeed = Task::spawnThread([&] {
            audioError = appendAudio(*decoder.reader, decoder.audioOutput, audioInput, duration, logUpdate);
        });
    }
    // Whatever happens below, the audio thread is joined before its state goes away.
    struct Joiner {
        std::thread& thread;
        ~Joiner() {
            if (thread.joinable()) thread.join();
        }
    } joinAudio{audioFeed};

    log(QStringLiteral("render pipeline ready size=") + QString::number(width) + u'x' + QString::number(height) +
        QStringLiteral(" effects=") + QString::number(effects.size()));

    RenderWorkContext work;
    work.decoder = &decoder;
    work.frameGraph = &frameGraph;
    work.renderContext = &context;
    work.videoInput = videoInput;
    work.writer = &writer;
    work.job = &job;
    work.tracker = tracker;
    work.logUpdate = logUpdate;
    work.effects = &effects;
    work.rotation = rotation;
    FrameThreads threads(work);
    threads.start();
    threads.waitUntilComplete();

    if (threads.failed()) {
        decoder.reader->cancelReading();
        writer.cancelWriting();  // removes the partial output; the audio feed ends with it
        if (audioFeed.joinable()) audioFeed.join();
        if (threads.cancelled() || Task::isCancelled()) throw CancellationError();
        failExport();
    }
    if (audioFeed.joinable()) audioFeed.join();
    if (audioError) {
        writer.cancelWriting();
        std::rethrow_exception(audioError);
    }
    log(QStringLiteral("finishing writer"));
    if (!writer.finishWriting()) failExport();
    log(QStringLiteral("writer finished"));
    if (progress) progress(1.0);
    return job.output;
}

}  // namespace kivo::VideoRenderPipeline
