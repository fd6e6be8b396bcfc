/*
 * Runs an export on one worker thread while other threads set it up, poll, cancel or wait. The
 * session and the worker share a State: the setters fill its settings under the mutex, and the
 * start copies them, so a later setter call does not reach the running export. The worker passes a
 * Job to the pass-through or re-encoding writer, then stores the outcome, runs the completion
 * handler and last wakes the waiters.
 */
#include "Platform/Media/ExportSession.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/ExportSessionWriters.h"

#include <QFileInfo>

#include <algorithm>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kivo {

namespace {

std::atomic<int> testDecoderThreads{0};

std::mutex& readHookMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<int(const ExportReadStep&)>& readHook() {
    static std::function<int(const ExportReadStep&)> hook;
    return hook;
}

}  // namespace

// A negative count is stored as 0, so -2 means the same as the default.
void setExportDecoderThreadsForTesting(int threads) { testDecoderThreads.store(std::max(0, threads)); }

void setExportReadHookForTesting(std::function<int(const ExportReadStep&)> hook) {
    std::lock_guard lock(readHookMutex());
    readHook() = std::move(hook);
}

namespace exportdetail {

int decoderThreads() { return testDecoderThreads.load(); }

// The hook is copied under the lock and called outside it, so a hook may replace or remove itself
// without a deadlock. With no hook the result is 0 and the read goes ahead.
int readHookResult(const ExportReadStep& step) {
    std::function<int(const ExportReadStep&)> hook;
    {
        std::lock_guard lock(readHookMutex());
        hook = readHook();
    }
    return hook ? hook(step) : 0;
}

}  // namespace exportdetail

namespace {

// What the setters change; the export works on a copy taken when it starts.
struct Settings {
    Composition composition;
    ExportPreset preset = ExportPreset::highestQuality;
    QString outputPath;
    bool optimizeForNetworkUse = true;
    std::optional<VideoComposition> videoComposition;
};

}  // namespace

struct ExportSession::State {
    mutable std::mutex mutex;
    Settings settings;
    mutable std::condition_variable finishedCondition;
    bool started = false;
    // Set only after the completion handler has returned, so status can already be completed while
    // this is still false.
    bool finished = false;
    Status status = Status::unknown;
    std::exception_ptr error;
    std::function<void()> completion;

    std::shared_ptr<CancellationState> cancellation = std::make_shared<CancellationState>();
    // Cancels the export when the task that started it is cancelled, while it runs.
    CancellationRegistration callerLink;
    std::atomic<float> progress{0};
    std::thread thread;
};

namespace {

// The job points into `settings`, `state` and locals of this function, so a writer must not keep
// those pointers after it returns.
void runExport(ExportSession::State& state, const Settings& settings) {
    exportdetail::Job job;
    job.composition = &settings.composition;
    job.preset = settings.preset;
    job.outputPath = settings.outputPath;
    job.optimizeForNetworkUse = settings.optimizeForNetworkUse;
    job.videoComposition = settings.videoComposition ? &*settings.videoComposition : nullptr;
    job.cancellation = state.cancellation;
    job.progress = &state.progress;

    // Becomes true once the muxer has opened the output file. Until then a failure leaves the path
    // alone, which protects a file that was there before.
    bool createdOutput = false;
    std::int64_t packetsWritten = 0;
    job.packetsWritten = &packetsWritten;
    try {
        if (state.cancellation->isCancelled()) throw CancellationError();
        if (job.outputPath.isEmpty()) {
            throw PlatformError(PlatformErrorCode::exportNoOutput, QStringLiteral("No output file was given."));
        }
        const QFileInfo info(job.outputPath);
        // exists() follows links and is false for a link whose target is gone, so links are tested
        // separately.
        if (info.exists() || info.isSymLink()) {
            throw PlatformError(PlatformErrorCode::exportOutputExists,
                                QStringLiteral("A file already exists at the output path."));
        }
        job.createdOutput = &createdOutput;
        if (job.preset == ExportPreset::passthrough) {
            exportdetail::writePassthrough(job);
        } else {
            exportdetail::writeReencoded(job);
        }
        // A cancel that arrives as the writer ends still counts: the throw leads to the handler
        // below, which removes the finished file.
        if (state.cancellation->isCancelled()) throw CancellationError();
        // Stored before the status, so a caller that sees completed also reads a progress of 1.
        state.progress.store(1.0f);
        std::lock_guard lock(state.mutex);
        state.status = ExportSession::Status::completed;
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        // The flag decides, not the exception's type: a libav call interrupted by a cancel fails
        // with a libav error, which is replaced by CancellationError here.
        const bool cancelled = state.cancellation->isCancelled();
        if (cancelled) error = std::make_exception_ptr(CancellationError());
        // Done before the status changes, so a caller that sees the export ended does not race
        // with the removal.
        if (createdOutput) FileOps::removeFile(job.outputPath);
        std::lock_guard lock(state.mutex);
        state.status = cancelled ? ExportSession::Status::cancelled : ExportSession::Status::failed;
        state.error = error;
    }
}

}  // namespace

ExportSession::ExportSession(Composition composition, ExportPreset preset) : state_(std::make_shared<State>()) {
    state_->settings.composition = std::move(composition);
    state_->settings.preset = preset;
}

ExportSession::~ExportSession() {
    cancelExport();
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        // The handle is moved out so that the join runs without the mutex; the worker needs it to
        // store its result, and joining with it held would deadlock.
        thread = std::move(state_->thread);
    }
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // destroyed from its own completion handler
        } else {
            thread.join();
        }
    }
}

void ExportSession::setOutputPath(const QString& path) {
    std::lock_guard lock(state_->mutex);
    state_->settings.outputPath = path;
}

QString ExportSession::outputPath() const {
    std::lock_guard lock(state_->mutex);
    return state_->settings.outputPath;
}

void ExportSession::setShouldOptimizeForNetworkUse(bool value) {
    std::lock_guard lock(state_->mutex);
    state_->settings.optimizeForNetworkUse = value;
}

void ExportSession::setVideoComposition(std::optional<VideoComposition> videoComposition) {
    std::lock_guard lock(state_->mutex);
    state_->settings.videoComposition = std::move(videoComposition);
}

void ExportSession::exportAsynchronously(std::function<void()> completion) {
    Settings settings;
    {
        std::lock_guard lock(state_->mutex);
        // The completion handler passed to a repeated call is dropped.
        if (state_->started) return;
        state_->started = true;
        state_->status = Status::exporting;
        state_->completion = std::move(completion);
        settings = state_->settings;
    }
    // Set before the thread starts, because the worker resets it.
    state_->callerLink = CancellationRegistration(
        Task::currentCancellation(), [weak = std::weak_ptr<CancellationState>(state_->cancellation)] {
            if (auto cancellation = weak.lock()) cancellation->cancel();
        });
    // The thread owns a reference to the state, so the session may be destroyed from the
    // completion handler.
    std::lock_guard lock(state_->mutex);
    // The lock is held until the handle is stored. The worker needs the same lock before it runs
    // the completion handler, so a handler that destroys the session finds the handle in place.
    state_->thread = Task::spawnThread([state = state_, settings = std::move(settings)] {
        runExport(*state, settings);
        state->callerLink.reset();
        std::function<void()> completion;
        {
            std::lock_guard lock(state->mutex);
            // Taken out under the lock but called without it, so the handler can call status() or
            // error(). It must not call waitUntilFinished(), which waits for the handler itself to
            // return.
            completion = std::move(state->completion);
        }
        if (completion) completion();
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
        }
        state->finishedCondition.notify_all();
    });
}

void ExportSession::cancelExport() { state_->cancellation->cancel(); }

ExportSession::Status ExportSession::status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

float ExportSession::progress() const { return state_->progress.load(); }

std::exception_ptr ExportSession::error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

void ExportSession::waitUntilFinished() const {
    std::unique_lock lock(state_->mutex);
    state_->finishedCondition.wait(lock, [&] { return !state_->started || state_->finished; });
}

void ExportSession::exportAndWait(std::chrono::milliseconds interval, const std::function<void(double)>& onProgress) {
    exportAsynchronously();
    for (;;) {
        // Called without the mutex, so the callback may query or cancel the session. With an
        // interval of 100 ms and an export of 250 ms it runs at about 0, 100 and 200 ms; there is
        // no last call at the end.
        if (onProgress) onProgress(static_cast<double>(progress()));
        std::unique_lock lock(state_->mutex);
        if (state_->finishedCondition.wait_for(lock, interval, [&] { return state_->finished; })) break;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->status != Status::completed) {
        // Failed and cancelled exports both store their error before `finished` is set, so it can
        // be read here.
        if (state_->error) std::rethrow_exception(state_->error);
        throw PlatformError(PlatformErrorCode::exportIncomplete, QStringLiteral("The export did not complete."));
    }
}

}  // namespace kivo
