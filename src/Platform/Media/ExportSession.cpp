#include "Platform/Media/ExportSession.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/ExportSessionWriters.h"

#include <QFileInfo>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kivo {

struct ExportSession::State {
    Composition composition;
    ExportPreset preset = ExportPreset::highestQuality;
    QString outputPath;
    bool optimizeForNetworkUse = true;
    std::optional<VideoComposition> videoComposition;

    mutable std::mutex mutex;
    mutable std::condition_variable finishedCondition;
    bool started = false;
    bool finished = false;
    Status status = Status::unknown;
    std::exception_ptr error;
    std::function<void()> completion;

    std::shared_ptr<CancellationState> cancellation = std::make_shared<CancellationState>();
    std::atomic<float> progress{0};
    std::thread thread;
};

namespace {

void runExport(ExportSession::State& state) {
    exportdetail::Job job;
    job.composition = &state.composition;
    job.preset = state.preset;
    job.outputPath = state.outputPath;
    job.optimizeForNetworkUse = state.optimizeForNetworkUse;
    job.videoComposition = state.videoComposition ? &*state.videoComposition : nullptr;
    job.cancellation = state.cancellation;
    job.progress = &state.progress;

    bool createdOutput = false;
    try {
        if (state.cancellation->isCancelled()) throw CancellationError();
        if (job.outputPath.isEmpty()) {
            throw Error(QStringLiteral("KivoVideo.ExportSession"), 1, QStringLiteral("No output file was given."));
        }
        const QFileInfo info(job.outputPath);
        if (info.exists() || info.isSymLink()) {
            throw Error(QStringLiteral("KivoVideo.ExportSession"), 2,
                        QStringLiteral("A file already exists at the output path."));
        }
        job.createdOutput = &createdOutput;
        if (job.preset == ExportPreset::passthrough) {
            exportdetail::writePassthrough(job);
        } else {
            exportdetail::writeReencoded(job);
        }
        if (state.cancellation->isCancelled()) throw CancellationError();
        state.progress.store(1.0f);
        std::lock_guard lock(state.mutex);
        state.status = ExportSession::Status::completed;
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        const bool cancelled = state.cancellation->isCancelled();
        if (cancelled) error = std::make_exception_ptr(CancellationError());
        if (createdOutput) FileOps::removeFile(job.outputPath);
        std::lock_guard lock(state.mutex);
        state.status = cancelled ? ExportSession::Status::cancelled : ExportSession::Status::failed;
        state.error = error;
    }
}

}  // namespace

ExportSession::ExportSession(Composition composition, ExportPreset preset) : state_(std::make_shared<State>()) {
    state_->composition = std::move(composition);
    state_->preset = preset;
}

ExportSession::~ExportSession() {
    cancelExport();
    if (state_->thread.joinable()) {
        if (state_->thread.get_id() == std::this_thread::get_id()) {
            state_->thread.detach();  // destroyed from its own completion handler
        } else {
            state_->thread.join();
        }
    }
}

void ExportSession::setOutputPath(const QString& path) {
    std::lock_guard lock(state_->mutex);
    state_->outputPath = path;
}

QString ExportSession::outputPath() const {
    std::lock_guard lock(state_->mutex);
    return state_->outputPath;
}

void ExportSession::setShouldOptimizeForNetworkUse(bool value) {
    std::lock_guard lock(state_->mutex);
    state_->optimizeForNetworkUse = value;
}

void ExportSession::setVideoComposition(std::optional<VideoComposition> videoComposition) {
    std::lock_guard lock(state_->mutex);
    state_->videoComposition = std::move(videoComposition);
}

void ExportSession::exportAsynchronously(std::function<void()> completion) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started) return;
        state_->started = true;
        state_->status = Status::exporting;
        state_->completion = std::move(completion);
    }
    // The thread owns a reference to the state, so the session may be destroyed from the
    // completion handler.
    state_->thread = Task::spawnThread([state = state_] {
        runExport(*state);
        std::function<void()> completion;
        {
            std::lock_guard lock(state->mutex);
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
        if (onProgress) onProgress(static_cast<double>(progress()));
        std::unique_lock lock(state_->mutex);
        if (state_->finishedCondition.wait_for(lock, interval, [&] { return state_->finished; })) break;
    }
    std::lock_guard lock(state_->mutex);
    if (state_->status != Status::completed) {
        if (state_->error) std::rethrow_exception(state_->error);
        throw Error(QStringLiteral("KivoVideo.ExportSession"), 3, QStringLiteral("The export did not complete."));
    }
}

}  // namespace kivo
