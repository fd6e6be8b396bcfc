/*
 * Renders a source file into a new output file, either by a pass-through export or by decoding,
 * drawing effects and encoding again. For a re-encode, render() sets up the reader and the writer,
 * then starts one feed per kept sound track and two frame threads: a producer that decodes and
 * draws, and a writer that appends. Pictures pass between the two through a short bounded queue,
 * while the calling thread waits. When a frame thread fails or is cancelled, it stops the reader
 * and aborts the queue so that the other side wakes. The writer is finished or cancelled only
 * after the frame threads and the sound feeds have ended.
 */
#include "Engines/Render/VideoRenderPipeline.h"

#include "Platform/Foundation/BlockingQueue.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/AssetWriter.h"
#include "Platform/Media/ExportSession.h"
#include "Engines/Render/VideoDecoder.h"
#include "Engines/Shared/SoundTracks.h"
#include "Platform/Render/VideoFrameGraph.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::VideoRenderPipeline {

namespace {

using namespace std::chrono_literals;
using LogLine = std::function<void(const QString&)>;

// Guards the two test hooks below, which are shared by the whole process: the setters write them
// from any thread while render threads read them.
std::mutex appendHookMutex;
std::function<bool(int)> appendRefusal;
std::function<void()> soundAppendHook;

// The hook runs with the lock held, so it must not call either setter: the mutex is not recursive.
// Frame indexes start at 1.
bool appendRefusedForTesting(int index) {
    std::lock_guard lock(appendHookMutex);
    return appendRefusal && appendRefusal(index);
}

void runSoundAppendHook() {
    // The hook is copied under the lock and called outside it, so a hook that blocks one sound
    // feed holds up neither the setters nor the frame thread's own check.
    std::function<void()> hook;
    {
        std::lock_guard lock(appendHookMutex);
        hook = soundAppendHook;
    }
    if (hook) hook();
}

[[noreturn]] void failExport(const QString& cause) {
    throw NativeRenderError(NativeRenderErrorCode::exportFailed, cause);
}

QString seconds(const MediaTime& time, int decimals) { return Numbers::fixed(time.seconds(), decimals); }

// ---- Audio settings ------------------------------------------------------------------------

struct AudioPlan {
    int channels = 2;
    double sampleRate = 48000;
    bool sampleRateFromSource = false;  // printed as a double ("44100.0") when true
    std::int64_t bitRate = 128000;
};

// Chooses the AAC settings for one source track. Without a format description the defaults stand:
// 2 channels, 48000 Hz, 128000 bit/s. A mono track at 44100 Hz gives 1 channel, 44100 Hz and 96000
// bit/s; six channels stay six at 128000 bit/s.
AudioPlan audioCompressionSettings(const MediaTrack& track) {
    AudioPlan plan;
    if (track.formatDescriptions.empty()) return plan;
    plan.sampleRateFromSource = true;
    if (const auto& description = track.formatDescriptions.front().audioStreamDescription) {
        const auto channels = description->channelsPerFrame;
        // A stream that reports 0 channels is treated as mono; the bit rate below tests the
        // unclamped count and also gives the mono value.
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
    // Just one of the two pictures is filled; the writer thread looks at whether the planar one is
    // null to decide which to append.
    Frame buffer;
    PlanarFrame planar;
};

// What both frame threads work with. The pointers are borrowed from render()'s local variables,
// which are declared before the FrameThreads object and so outlive its threads.
struct RenderWorkContext {
    VideoDecoder* decoder = nullptr;
    const VideoFrameGraph* frameGraph = nullptr;
    RenderContext* renderContext = nullptr;
    AssetWriter::Input* videoInput = nullptr;
    AssetWriter* writer = nullptr;
    RenderProgressTracker tracker;
    LogLine logUpdate;
    const Effects* effects = nullptr;
    int rotation = 0;  // clockwise quarter turn that shows the source upright
};

// Frames travel from the producer (decode, render) to the writer (append) through a queue of
// three; closing it ends the stream normally, aborting it (failure, cancellation) wakes and
// stops both sides.
constexpr std::size_t kQueueDepth = 3;

Frame upright(const Frame& stored, int rotation) {
    if (rotation == 0) return stored;
    const bool quarter = rotation == 90 || rotation == 270;
    // A quarter turn swaps the sides: 1920x1080 turned by 90 or 270 degrees becomes 1080x1920. The
    // target must already have that size, because cv::rotate would otherwise allocate a new matrix
    // and leave the frame's own pixels unwritten.
    Frame turned(quarter ? stored.height() : stored.width(), quarter ? stored.width() : stored.height());
    cv::Mat target = turned.mat();
    cv::rotate(stored.mat(), target,
               rotation == 90 ? cv::ROTATE_90_CLOCKWISE
                              : (rotation == 180 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE));
    return turned;
}

// Runs the producer and writer threads for one render. Call start() once, then
// waitUntilComplete(), and only then read failed(), cancelled() and failure() as the final result.
class FrameThreads {
public:
    explicit FrameThreads(RenderWorkContext context) : c_(std::move(context)) {}
    // Joins on every way out, because destroying a std::thread that is still joinable terminates
    // the process.
    ~FrameThreads() { joinBoth(); }
    FrameThreads(const FrameThreads&) = delete;
    FrameThreads& operator=(const FrameThreads&) = delete;

    // Starts both threads; returns at once. A cancellation of the calling task stops both.
    void start() {
        // Registered before the threads exist, so a cancellation that arrives while they are being
        // started is not missed.
        cancelLink_ = CancellationRegistration(Task::currentCancellation(), [this] { endBothSides(true); });
        writerThread_ = Task::spawnThread([this] { writerLoop(); });
        producerThread_ = Task::spawnThread([this] { producerLoop(); });
    }

    // Waits until both threads have stopped.
    void waitUntilComplete() {
        // The link to the caller's cancellation is dropped only after the join: during the wait it
        // is what wakes threads blocked on the reader or the queue.
        joinBoth();
        cancelLink_.reset();
    }

    bool failed() {
        // Also true after a cancellation, so callers have to look at cancelled() to tell the two
        // apart.
        std::lock_guard guard(mutex_);
        return failed_;
    }
    bool cancelled() {
        std::lock_guard guard(mutex_);
        return cancelled_;
    }
    // Why the threads stopped early (the first side to fail says it).
    QString failure() {
        std::lock_guard guard(mutex_);
        return failure_;
    }

private:
    void joinBoth() {
        // The joinable test lets this run twice, first from waitUntilComplete() and again from the
        // destructor.
        if (producerThread_.joinable()) producerThread_.join();
        if (writerThread_.joinable()) writerThread_.join();
    }

    void log(const QString& line) const {
        // Both frame threads log through here and the sound feeds use the same callback, so it has
        // to cope with calls from several threads at once.
        if (c_.logUpdate) c_.logUpdate(line);
    }

    QString depth() const { return QString::number(queue_.size()); }

    // Ends both sides after a failure (`reason`) or a cancellation on either thread.
    void endBothSides(bool cancelled, const QString& reason = {}) {
        // Cancelling the reader releases a producer waiting for a sample. The reason is stored
        // before the queue is aborted, so a thread that finds the queue aborted can leave without
        // reporting anything itself.
        c_.decoder->reader->cancelReading();
        {
            std::lock_guard guard(mutex_);
            failed_ = true;
            // A cancellation is never unset by a later failure, and the first reason that is not
            // empty is kept. A writer failure that makes the other side fail as well is therefore
            // still reported with its own cause.
            cancelled_ = cancelled_ || cancelled;
            if (failure_.isEmpty()) failure_ = reason;
        }
        queue_.abort();
    }

    bool writerStopped() const {
        return c_.writer->status() != AssetWriter::Status::writing || Task::isCancelled();
    }

    // The producer thread: takes one decoded picture at a time, draws the effects on it and queues
    // it. It leaves through endOfSource(), after a failure it reports itself, or silently when the
    // other side has already ended the render.
    void producerLoop() {
        bool first = true;
        for (;;) {
            log(QStringLiteral("producer pump enter"));
            if (queue_.wasAborted()) return;
            if (Task::isCancelled()) return endBothSides(true);
            if (!first && !c_.videoInput->isReady()) {
                log(QStringLiteral("producer pump backoff ready=false depth=") + depth());
                // The input is not ready only once the writer has stopped: it never will be again.
                return endBothSides(Task::isCancelled(),
                                    QStringLiteral("the writer stopped: ") + c_.writer->errorDescription());
            }
            first = false;

            std::optional<MediaSample> sample = c_.decoder->videoOutput->nextSample();
            if (!sample) return endOfSource();
            // Done before rendering, because effects, progress and the writer all count time from
            // zero.
            c_.decoder->measureFromStart(*sample);
            const int index = ++frameIndex_;
            const QString frameName = QStringLiteral("frame #") + QString::number(index);
            try {
                // Failures are caught here and stored as text, since an exception cannot cross
                // from this thread to the one waiting in render(); render() throws a new one from
                // that text.
                RenderedFrame rendered = renderFrame(std::move(*sample), index, frameName);
                if (!enqueue(std::move(rendered))) return;
            } catch (const std::exception& error) {
                log(frameName + QStringLiteral(" render error: ") + describe(error));
                endBothSides(Task::isCancelled(), frameName + QStringLiteral(": ") + describeWithCause(error));
                log(QStringLiteral("producer pump exit error depth=") + depth());
                return;
            }
        }
    }

    // The reader returns no sample for three reasons, and they are told apart here: a read
    // failure, a stop caused by the other side or a cancellation, and the real end of the file.
    void endOfSource() {
        if (c_.decoder->reader->status() == AssetReader::Status::failed) {
            log(QStringLiteral("producer reader failed depth=") + depth());
            return endBothSides(
                false, QStringLiteral("reading the source failed: ") + describeWithCause(c_.decoder->reader->error()));
        }
        // Aborted: the writer side failed (or a cancellation ended both sides) and the reader was
        // stopped for it; that side has already said why.
        if (queue_.wasAborted()) return;
        if (Task::isCancelled()) return endBothSides(true);
        log(QStringLiteral("producer reader EOF depth=") + depth());
        // Closing, not aborting, lets the writer thread take the pictures still queued, up to
        // three, before it sees the end.
        queue_.close();
        log(QStringLiteral("producer pump exit eof depth=") + depth());
    }

    RenderedFrame renderFrame(MediaSample sample, int index, const QString& frameName) {
        // Read first, because the sample is emptied further down.
        const MediaTime pts = sample.presentationTime;
        if (!sample.hasImageBuffer() && !sample.hasPlanarBuffer()) {
            failExport(frameName + QStringLiteral(" has no picture"));
        }
        int active = 0;
        // The count serves the log line only; the frame graph is given the time and does its own
        // selection. Null entries in the list count as inactive.
        for (const auto& effect : *c_.effects) active += (effect && effect->isActive(pts)) ? 1 : 0;
        const QSize input = sample.hasPlanarBuffer() ? sample.planarBuffer.size() : sample.imageBuffer.size();
        log(frameName + QStringLiteral(" pts=") + seconds(pts, 3) + QStringLiteral(" active=") + QString::number(active) +
            QStringLiteral(" input=") + QString::number(input.width()) + u'x' + QString::number(input.height()));
        RenderedFrame rendered{index, pts, {}, {}};
        if (sample.hasPlanarBuffer()) {
            PlanarFrame picture = sample.planarBuffer.rotated(c_.rotation);
            // Drops the sample's hold on its picture before the effects run, so the decoded
            // original is not kept by the sample during drawing.
            sample = MediaSample{};
            // Asked for each picture's time, so one render can mix both kinds: frames stay 4:2:0
            // while the active effects allow it and turn to BGRA for the stretch where one does
            // not.
            if (c_.frameGraph->drawsOnPlanarFrames(pts)) {
                c_.frameGraph->renderPlanar(picture, pts, *c_.renderContext);
                rendered.planar = std::move(picture);
            } else {
                rendered.buffer =
                    c_.frameGraph->renderConsuming(picture.toBGRA(c_.decoder->heldColour), pts, *c_.renderContext);
            }
        } else {
            // Turned before the effects are drawn, so that they land on the picture as it is
            // displayed.
            Frame frame = upright(sample.imageBuffer, c_.rotation);
            sample = MediaSample{};
            rendered.buffer = c_.frameGraph->renderConsuming(std::move(frame), pts, *c_.renderContext);
        }
        const QSize output = rendered.planar.isNull() ? rendered.buffer.size() : rendered.planar.size();
        log(frameName + QStringLiteral(" rendered output=") + QString::number(output.width()) + u'x' +
            QString::number(output.height()));
        return rendered;
    }

    // False when the writer side stopped while this frame waited for a place.
    bool enqueue(RenderedFrame frame) {
        // Kept for the log line, because the frame is moved into the queue next.
        const int index = frame.index;
        if (!queue_.push(std::move(frame))) return false;
        log(QStringLiteral("producer enqueue frame #") + QString::number(index) + QStringLiteral(" depth=") + depth());
        return true;
    }

    // The writer thread: appends pictures in the order they were queued, which is the order they
    // were decoded. Only a closed and emptied queue leads to drainedEnd(); an aborted one ends the
    // loop without finishing the input.
    void writerLoop() {
        log(QStringLiteral("writer consumer start"));
        for (;;) {
            std::optional<RenderedFrame> frame = queue_.pop();
            if (!frame) {
                // Closed and drained: every frame is in; aborted: a failure ended the render.
                if (queue_.wasAborted()) return log(QStringLiteral("writer consumer exit"));
                return drainedEnd();
            }
            const QString frameName = QStringLiteral("frame #") + QString::number(frame->index);
            log(QStringLiteral("consumer dequeue frame #") + QString::number(frame->index) + QStringLiteral(" depth=") +
                depth());
            if (!c_.videoInput->isReady()) {
                log(frameName + QStringLiteral(" writer backoff ready=false depth=") + depth());
                // Not ready only once the writer has stopped.
                return appendFailed(frameName);
            }
            log(frameName + QStringLiteral(" append begin"));
            // The test refusal is asked first, so a refused frame never reaches the encoder and
            // follows the same path as a real refusal.
            const bool appended = !appendRefusedForTesting(frame->index) &&
                                  (frame->planar.isNull() ? c_.videoInput->appendFrame(frame->buffer, frame->pts)
                                                          : c_.videoInput->appendFrame(frame->planar, frame->pts));
            if (!appended) return appendFailed(frameName);
            log(frameName + QStringLiteral(" append ok"));
            // Frames cover the range from 0.05 to 0.90: halfway through the source this reports
            // 0.05 + 0.5 × 0.85 = 0.475. The rest is left for finishing the file, after which
            // render() reports 1.
            c_.tracker.update(frame->pts, 0.05, 0.85);
        }
    }

    void appendFailed(const QString& frameName) {
        log(frameName + QStringLiteral(" append failed writerStatus=") +
            QString::number(static_cast<int>(c_.writer->status())) + QStringLiteral(" writerError=") +
            c_.writer->errorDescription());
        // A cancellation can also make the input refuse frames, so the task is asked whether this
        // counts as cancelled or failed.
        endBothSides(Task::isCancelled(),
                     frameName + QStringLiteral(": the writer took no more frames: ") + c_.writer->errorDescription());
    }

    void drainedEnd() {
        log(QStringLiteral("writer consumer drained depth=") + depth());
        // Marks the video as complete, which has to happen before render() finishes the writer. It
        // is skipped after an abort, where the output is thrown away.
        c_.videoInput->finish();
        log(QStringLiteral("video writer marked finished"));
    }

    RenderWorkContext c_;
    BlockingQueue<RenderedFrame> queue_{kQueueDepth};
    std::mutex mutex_;
    bool failed_ = false;
    bool cancelled_ = false;
    QString failure_;
    int frameIndex_ = 0;  // producer thread only
    std::thread producerThread_;
    std::thread writerThread_;
    // Declared last and so destroyed first: its callback uses the queue and the mutex above, which
    // must still exist until it is unregistered.
    CancellationRegistration cancelLink_;
};

// ---- Audio feed ----------------------------------------------------------------------------

std::exception_ptr appendAudio(const VideoDecoder& decoder, AssetReader::TrackOutput* readerOutput,
                               AssetWriter::Input* writerInput, double totalDuration, const LogLine& log) {
    // Runs as one task per sound track. Failures are returned, not thrown, and null means the
    // whole track was written; render() looks at the results once all the feeds have ended.
    AssetReader& reader = *decoder.reader;
    for (;;) {
        if (Task::isCancelled()) return std::make_exception_ptr(CancellationError());
        // Not ready only once the writer stopped or the input finished: nothing more can go in.
        if (!writerInput->isReady()) {
            return std::make_exception_ptr(NativeRenderError(NativeRenderErrorCode::exportFailed,
                                                             QStringLiteral("the audio input stopped taking samples")));
        }
        std::optional<MediaSample> sample = readerOutput->nextSample();
        if (!sample) {
            // A cancelled reader counts as an error here. Otherwise a track cut short by a failure
            // on the video side would be finished as if it were complete.
            if (reader.status() == AssetReader::Status::failed || reader.status() == AssetReader::Status::cancelled) {
                return std::make_exception_ptr(NativeRenderError(
                    NativeRenderErrorCode::exportFailed,
                    QStringLiteral("reading the sound failed: ") + describeWithCause(reader.error())));
            }
            writerInput->finish();
            if (log) log(QStringLiteral("audio drained duration=") + Numbers::fixed(totalDuration, 2));
            return nullptr;
        }
        // Uses the same origin as the pictures, which keeps sound and picture in step when the
        // file does not start at zero.
        decoder.measureFromStart(*sample);
        runSoundAppendHook();
        if (!writerInput->appendSample(*sample)) {
            return std::make_exception_ptr(NativeRenderError(
                NativeRenderErrorCode::exportFailed,
                QStringLiteral("writing the sound failed: ") + describeWithCause(writerInput->writerError())));
        }
        if (log) log(QStringLiteral("audio append pts=") + seconds(sample->presentationTime, 3));
    }
}

// ---- Pass-through --------------------------------------------------------------------------

void passthroughExport(const VideoDecoder& decoder, const QString& outputPath,
                       const std::function<void(double)>& progress, const LogLine& log) {
    FileOps::removeFile(outputPath);
    std::unique_ptr<ExportSession> session;
    try {
        // Built from the source's path, so the export reads the file by itself and the prepared
        // reader is never started.
        session = std::make_unique<ExportSession>(Composition::fromAsset(decoder.asset.path()), ExportPreset::passthrough);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failExport(QStringLiteral("no pass-through export: ") + describeWithCause(error));
    }
    session->setOutputPath(outputPath);
    session->setShouldOptimizeForNetworkUse(true);
    if (log) log(QStringLiteral("passthrough export start"));
    session->exportAsynchronously();
    session->waitUntilFinished();
    const ExportSession::Status status = session->status();
    if (log) log(QStringLiteral("export status=") + QString::number(static_cast<int>(status)));
    if (progress) progress(1.0);
    // It counts as a cancellation only when this task was cancelled too; an export that was
    // cancelled for another reason is reported as a failure below.
    if (status == ExportSession::Status::cancelled && Task::isCancelled()) throw CancellationError();
    if (status != ExportSession::Status::completed) {
        failExport(QStringLiteral("the pass-through export ended: ") + describeWithCause(session->error()));
    }
}

// The encoder settings: frames are turned upright before the effects, and the output is
// written as displayed.
AssetWriter::VideoSettings uprightVideoSettings(const RenderJob& job, const VideoDecoder& decoder, int rotation) {
    QSizeF size = decoder.sourceSize;
    // Matches the quarter turn made by upright(): a stored 1920x1080 picture with a rotation of 90
    // is encoded as 1080x1920.
    if (rotation == 90 || rotation == 270) size.transpose();
    const auto dimension = [](double value) {
        // Rounds to whole pixels and never goes below 2: 719.6 becomes 720, while 0, a negative
        // size or one that is not finite becomes 2.
        return std::isfinite(value) ? std::max(2, static_cast<int>(std::lround(value))) : 2;
    };
    // The finite test comes first because rounding NaN or infinity to an integer has no defined
    // result. 29.97 becomes 30, and a negative rate becomes 0.
    const int frameRate = std::isfinite(job.frameRate) ? static_cast<int>(std::lround(std::max(job.frameRate, 0.0))) : 0;
    AssetWriter::VideoSettings settings;
    settings.codec = job.codec == Codec::hvc1 ? HardwareEncoders::VideoCodec::hevc : HardwareEncoders::VideoCodec::h264;
    settings.width = dimension(size.width());
    settings.height = dimension(size.height());
    settings.averageBitRate = job.videoBitRate;
    settings.expectedFrameRate = frameRate;
    // Two seconds of frames: 30 gives 60, and a rate of 0 still gives 1.
    settings.maxKeyFrameInterval = std::max(1, 2 * frameRate);
    // The frames keep their stored pixels, so the output keeps their shape (turned with them).
    if (const std::optional<MediaTrack> track = decoder.asset.firstTrack(MediaType::video)) {
        const PixelShape shape = track->pixelAspect;
        // A quarter turn swaps the pixel's sides as well: a shape of 4:3 becomes 3:4.
        settings.pixelAspect = (rotation == 90 || rotation == 270) ? PixelShape(shape.den, shape.num) : shape;
    }
    return settings;
}

// An AAC input shaped like one of the source's audio tracks, with its language and default flag;
// null (logged) when the writer rejects it.
AssetWriter::Input* addAudioInput(const VideoDecoder& decoder, const MediaTrack& track, AssetWriter& writer,
                                  const LogLine& logUpdate) {
    const auto log = [&](const QString& line) {
        if (logUpdate) logUpdate(line);
    };
    log(QStringLiteral("audio input probe start"));
    const AudioPlan plan = audioCompressionSettings(track);
    std::shared_ptr<const SampleFormat> hint;
    // The source's stored format is passed on only when the track describes one; otherwise the
    // writer gets a null hint.
    if (track.hasFormatDescription()) hint = AssetReader::formatOf(decoder.asset, track);
    log(QStringLiteral("audio writer preparing settings channels=") + QString::number(plan.channels) +
        QStringLiteral(" sampleRate=") +
        (plan.sampleRateFromSource ? Numbers::describe(plan.sampleRate) : QString::number(plan.sampleRate)));
    // The rate is rounded to whole hertz and kept at 1 or more, so a track that reports 0 does not
    // ask the encoder for a rate of 0.
    const AssetWriter::AudioSettings settings{plan.channels, std::max(1, static_cast<int>(std::lround(plan.sampleRate))),
                                              plan.bitRate};
    AssetWriter::Input* input = writer.addAudioInput(settings, hint);
    if (input) {
        input->languageCode = track.languageCode;
        input->isDefault = track.isDefault;
        log(QStringLiteral("audio writer added sourceFormatHint=") + (hint ? QStringLiteral("yes") : QStringLiteral("nil")));
        // Asked only after the input exists, because the note compares the source track with the
        // layout the writer settled on.
        if (const std::optional<QString> note = SoundTracks::downmixNote(decoder.asset, track, input->soundLayout())) {
            log(*note);
        }
    } else {
        log(QStringLiteral("audio writer rejected"));
    }
    return input;
}

}  // namespace

void setAppendRefusalForTesting(std::function<bool(int frameIndex)> refuse) {
    // Replaces the hook for every render in the process; an empty function switches it off. The
    // lock keeps a running check from seeing it half replaced.
    std::lock_guard lock(appendHookMutex);
    appendRefusal = std::move(refuse);
}

void setSoundAppendHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(appendHookMutex);
    soundAppendHook = std::move(hook);
}

// Blocks until the output is complete and returns its path; failures and cancellation are thrown.
// Progress and log callbacks may come from the frame threads and the sound feeds as well as from
// the calling thread.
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
    // An unknown or zero length becomes a millisecond, because the progress tracker reports
    // nothing for a duration of 0. Every later frame then counts as the end of the source and
    // reports 0.90.
    duration = std::max(duration, 0.001);
    log(QStringLiteral("decoder ready duration=") + Numbers::fixed(duration, 2));

    // The source is never written over, and an old output is removed only when it is a file.
    if (FileOps::standardizedPath(job.output) == FileOps::standardizedPath(job.input)) {
        failExport(job.output + QStringLiteral(": the output would replace the source"));
    }
    // Comes after the source has been loaded: a missing or unreadable input leaves an earlier
    // output in place.
    const FileOps::RemoveResult removed = FileOps::removeFile(job.output);
    if (removed == FileOps::RemoveResult::refused) {
        failExport(job.output + QStringLiteral(": a folder or a link is in the output's place"));
    }

    AssetWriter writer(job.output);
    log(QStringLiteral("writer output=") + job.output);

    const int rotation = decoder.videoTrack.rotationDegrees();
    AssetWriter::VideoSettings videoSettings = uprightVideoSettings(job, decoder, rotation);
    // The height passed is the one after rotation, as the output will have it. This must come
    // before the video input is added, which takes the colour from these settings, and before the
    // reader starts.
    videoSettings.colour = decoder.convertColourForOutput(videoSettings.height);
    const int width = videoSettings.width;
    const int height = videoSettings.height;
    AssetWriter::Input* videoInput = writer.addVideoInput(videoSettings);
    if (!videoInput) failExport(job.output + QStringLiteral(": no video encoder: ") + writer.errorDescription());
    // Every sound track of the source, in its order, each with its language and default flag.
    std::vector<std::pair<AssetReader::TrackOutput*, AssetWriter::Input*>> audioFeeds;
    if (job.preservesAudio) {
        for (AssetReader::TrackOutput* output : decoder.audioOutputs) {
            // A track the writer rejects is left out and the render goes on without it.
            if (AssetWriter::Input* input = addAudioInput(decoder, output->track(), writer, logUpdate)) {
                audioFeeds.emplace_back(output, input);
            }
        }
        if (audioFeeds.size() > 1) log(QStringLiteral("audio tracks kept=") + QString::number(audioFeeds.size()));
    }
    log(QStringLiteral("pipeline writer configured"));

    // With no effects to draw, the source is copied without encoding, so the job's codec and bit
    // rate do not shape the result. forceTranscode asks for the full path even then.
    if (effects.empty() && !forceTranscode) {
        log(QStringLiteral("passthrough export"));
        passthroughExport(decoder, job.output, progress, logUpdate);
        return job.output;
    }

    if (!decoder.reader->startReading()) {
        failExport(job.input + QStringLiteral(": ") + describeWithCause(decoder.reader->error()));
    }
    log(QStringLiteral("reader started"));
    RenderContext context;
    const VideoFrameGraph frameGraph{effects};

    if (!writer.startWriting()) {
        log(QStringLiteral("writer start failed status=") + QString::number(static_cast<int>(writer.status())) +
            QStringLiteral(" error=") + writer.errorDescription());
        failExport(describeWithCause(writer.error()));
    }
    // The session begins at zero because every sample's time has been moved to count from the
    // file's start.
    writer.startSession(MediaTime::zero());
    log(QStringLiteral("writer session primed at zero"));
    RenderProgressTracker tracker{duration, progress};

    // One feed per sound track; each track's reader output has a demuxer of its own. The feeds
    // write into the writer: on every way out they are stopped and joined before it is torn
    // down (cancelled here, or destroyed when an exception leaves), the group being declared
    // after the writer.
    std::vector<std::exception_ptr> audioErrors(audioFeeds.size());
    TaskGroup audioTasks("native audio feed", Task::currentCancellation());
    for (size_t i = 0; i < audioFeeds.size(); ++i) {
        log(QStringLiteral("audio append armed"));
        // The index is copied because the loop goes on changing it; everything else is captured by
        // reference and outlives the task group.
        audioTasks.start([&, i] {
            audioErrors[i] = appendAudio(decoder, audioFeeds[i].first, audioFeeds[i].second, duration, logUpdate);
        });
    }

    log(QStringLiteral("render pipeline ready size=") + QString::number(width) + u'x' + QString::number(height) +
        QStringLiteral(" effects=") + QString::number(effects.size()));

    RenderWorkContext work;
    work.decoder = &decoder;
    work.frameGraph = &frameGraph;
    work.renderContext = &context;
    work.videoInput = videoInput;
    work.writer = &writer;
    work.tracker = tracker;
    work.logUpdate = logUpdate;
    work.effects = &effects;
    work.rotation = rotation;
    // Copies the context, but the objects it points to are shared with the running threads and
    // must not be changed here until the wait below returns.
    FrameThreads threads(work);
    threads.start();
    threads.waitUntilComplete();

    if (threads.failed()) {
        // The sound stops first: the writer is cancelled (its partial output removed) only once
        // no feed writes into it any more.
        decoder.reader->cancelReading();
        audioTasks.cancel();
        audioTasks.wait();
        writer.cancelWriting();
        // Cancellation takes precedence over a failure text, because stopping the reader and the
        // writer can itself look like a failure.
        if (threads.cancelled() || Task::isCancelled()) throw CancellationError();
        failExport(threads.failure());
    }
    // The video is complete, but a sound track may still have samples to write.
    audioTasks.wait();
    // A feed's error does not stop the frame threads by itself, so it comes to light here. When
    // several feeds failed, the first in track order is thrown, not the first in time.
    for (const std::exception_ptr& audioError : audioErrors) {
        if (!audioError) continue;
        writer.cancelWriting();
        std::rethrow_exception(audioError);
    }
    log(QStringLiteral("finishing writer"));
    // By now the writer thread has finished the video input and each feed its own sound input, so
    // the file can be closed.
    if (!writer.finishWriting()) failExport(describeWithCause(writer.error()));
    log(QStringLiteral("writer finished"));
    // Full progress is reported only once the finished file is in place; the frames alone reach no
    // more than 0.90.
    if (progress) progress(1.0);
    return job.output;
}

}  // namespace kivo::VideoRenderPipeline
