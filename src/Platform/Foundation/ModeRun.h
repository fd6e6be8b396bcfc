#pragma once

// The one way the app runs an engine call: on a task of its own, with every event the engine
// reports carried to the GUI thread, and the end sorted into completed, failed or cancelled. The
// mode controllers and the join queue run every engine call through it. GUI thread only (start,
// cancel, the handlers and the end all run there).
//
// - Route, stage, phase and log events arrive in the order the engine reported them; a log line
//   is never dropped. Progress values that pile up between two GUI turns are coalesced: the
//   latest wins, and it still arrives in its place among the texts. One GUI turn handles at most
//   eventsPerTurn events, and for a few milliseconds at most; the rest follows in the next turns,
//   in order, so a flood of lines never holds the window still.
// - Every event of a run arrives before that run's end; nothing arrives after it (an engine
//   thread that reports after the call returned is ignored). Engines never post to the GUI
//   thread themselves: they report through the RunEvents they are given.
// - A failed or cancelled run leaves no partial output: when the caller names the output path, a
//   plain file there that the run made or changed is removed (never a folder or a symlink, never
//   one of the inputs, never a file the run did not touch).
// - Cancellation comes from the task context: cancel() cancels the task, the engine reads the
//   flag and throws CancellationError. Destroying the ModeRun cancels a run still going, waits
//   for it (bounded) and removes its partial output; the end is then not delivered.
//
// How a mode controller uses it (the engine is injected, so tests can give a fake one). A batch
// mode gives only the work for one file; the queue core (BatchQueueController) runs it:
//
//     BatchQueueController::FileJob EncodeController::jobFor(const QString& input) {
//         const VideoEncoder::EncodeSettings settings{preset()};  // the preset in force now
//         FileJob job;
//         job.work = [engine = engine_, input, settings](const RunEvents& events) {
//             return engine(input, settings, events);  // on the run's task
//         };
//         return job;
//     }
//
//     void BatchQueueController::runJob(const QString& input, FileJob job) {
//         ModeRun::Handlers handlers;
//         // A growing run shows the file's own fraction (a chain maps it onto its batch).
//         handlers.progress = [this](double value) { state().setProgress(value); };
//         handlers.log = std::move(job.log);
//         run_.start<QString>(
//             outputNames_.bind(std::move(job.work)), handlers,
//             [this, input](ModeRun::End<QString> end) {  // on the GUI thread, after every event
//                 // completed: *end.value is the output; failed: end.errorText, end.errorCause
//                 closeFile(input, std::move(end));
//             },
//             ModeRun::OutputGuard{input, job.expectedOutput});
//     }
//
// A step of a controller's own before the work (the watermark's probe) starts its own call on the
// same run the same way, with its own result type (run_.start<WatermarkSourceInfo>(...)).
//
// The handlers and the end capture the controller, never a widget: the controller outlives its
// widget while a run goes on. One ModeRun runs one call at a time; start() while a run goes on is
// a programming error (it is refused and returns false).

#include "Platform/Foundation/RunEvents.h"
#include "Platform/Foundation/Task.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo {

class ModeRun : public QObject {
    Q_OBJECT
public:
    enum class EndKind { completed, failed, cancelled };

    template <typename R>
    struct End {
        EndKind kind = EndKind::completed;
        // The engine's result (completed only).
        std::optional<R> value;
        // failed only: what the user sees (describe()), the error's cause, or empty, and why it
        // failed as the window says it (describeReason(): the reason in words, else the cause).
        QString errorText;
        QString errorCause;
        QString errorReason;
    };

    // Called on the GUI thread; an empty one is skipped.
    struct Handlers {
        RunEvents::Text route;
        RunEvents::Text stage;
        RunEvents::Text log;
        RunEvents::Fraction progress;
        RunEvents::PhaseChange phase;
    };

    // The output a run may leave behind when it fails or is cancelled, and its input (which is
    // never removed). An empty output means the engine alone looks after it.
    struct OutputGuard {
        QString input;
        QString output;
        // More inputs of a run that reads several (a join's clips): never removed either.
        QStringList otherInputs;
        // A call that returns after cancel() ends as cancelled, its output removed, instead of
        // completed (for a queue whose user was told the job stops).
        bool cancelOverridesSuccess = false;
    };

    // The most events of one run that one turn of the GUI thread's loop handles.
    static constexpr std::ptrdiff_t eventsPerTurn = 128;

    explicit ModeRun(std::string name, QObject* parent = nullptr);
    ~ModeRun() override;

    bool isRunning() const { return active_ != nullptr; }

    template <typename R>
    bool start(std::function<R(const RunEvents&)> work, Handlers handlers, std::function<void(End<R>)> onEnd,
               OutputGuard guard = {}) {
        return startErased(
            [work = std::move(work)](const RunEvents& events) -> std::any { return std::any(work(events)); },
            std::move(handlers),
            [onEnd = std::move(onEnd)](const ErasedEnd& end) {
                if (!onEnd) return;
                End<R> typed;
                typed.kind = end.kind;
                if (end.value.has_value()) typed.value = std::any_cast<R>(end.value);
                typed.errorText = end.errorText;
                typed.errorCause = end.errorCause;
                typed.errorReason = end.errorReason;
                onEnd(std::move(typed));
            },
            std::move(guard));
    }

    // Asks the running call to stop; it ends as cancelled (or completed, when it had already
    // finished its work). Nothing when idle.
    void cancel();

    // Tests: waits (processing GUI events) until the current run has ended and its end was
    // delivered, at most `timeout`. True when idle afterwards.
    bool waitForEnd(std::chrono::milliseconds timeout);

private:
    struct ErasedEnd {
        EndKind kind = EndKind::completed;
        std::any value;
        QString errorText;
        QString errorCause;
        QString errorReason;
    };
    struct Channel;
    struct Active;

    bool startErased(std::function<std::any(const RunEvents&)> work, Handlers handlers,
                     std::function<void(const ErasedEnd&)> onEnd, OutputGuard guard);
    void drain(const std::shared_ptr<Channel>& channel);

    std::string name_;
    std::unique_ptr<Active> active_;
};

}  // namespace kivo
