#include "Platform/Foundation/ModeRun.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/MemoryRelease.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>

#include <algorithm>
#include <mutex>
#include <vector>

#include <sys/stat.h>

namespace kivo {

namespace {

// What was at a path: enough to tell whether a run made or changed the file there.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    static FileStamp of(const QString& path) {
        FileStamp stamp;
        struct stat info {};
        if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0) return stamp;
        stamp.exists = true;
        stamp.device = info.st_dev;
        stamp.inode = info.st_ino;
        stamp.size = info.st_size;
        stamp.modified = info.st_mtim;
        return stamp;
    }

    bool sameAs(const FileStamp& other) const {
        return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// Removes what a failed or cancelled run left at its output: a plain file that was not there
// before the run, or that the run changed. Never an input.
void removePartialOutput(const ModeRun::OutputGuard& guard, const FileStamp& before) {
    if (guard.output.isEmpty()) return;
    const QString output = FileOps::standardizedPath(guard.output);
    const auto isOutput = [&output](const QString& input) {
        return !input.isEmpty() && FileOps::standardizedPath(input) == output;
    };
    if (isOutput(guard.input) || std::any_of(guard.otherInputs.begin(), guard.otherInputs.end(), isOutput)) return;
    const FileStamp after = FileStamp::of(guard.output);
    if (!after.exists || after.sameAs(before)) return;
    FileOps::removeFile(guard.output);  // plain files only: a folder or symlink is left alone
}

}  // namespace

struct ModeRun::Channel {
    enum class Kind { route, stage, log, progress, phase, end };
    struct Event {
        Kind kind;
        QString text;
        double value = 0;
        RunEvents::Phase phase = RunEvents::Phase::running;
    };

    std::mutex mutex;
    std::vector<Event> events;
    ErasedEnd end;
    bool closed = false;
    bool drainScheduled = false;

    // Queues one event; true when the GUI thread must be asked to drain.
    bool push(Event event) {
        std::lock_guard lock(mutex);
        if (closed) return false;  // reported after the call returned: ignored
        if (event.kind == Kind::progress && !events.empty() && events.back().kind == Kind::progress) {
            events.back().value = event.value;  // latest wins, in its place
        } else {
            events.push_back(std::move(event));
        }
        return scheduleLocked();
    }

    bool close(ErasedEnd finished) {
        std::lock_guard lock(mutex);
        end = std::move(finished);
        closed = true;
        events.push_back({Kind::end, {}, 0});
        return scheduleLocked();
    }

    bool scheduleLocked() {
        if (drainScheduled) return false;
        drainScheduled = true;
        return true;
    }

    std::vector<Event> take() {
        std::lock_guard lock(mutex);
        drainScheduled = false;
        return std::exchange(events, {});
    }

    // Puts events a drain did not get to back in front of those queued since; true when the GUI
    // thread must be asked to drain again.
    bool giveBack(std::vector<Event>::iterator first, std::vector<Event>::iterator last) {
        std::lock_guard lock(mutex);
        events.insert(events.begin(), std::make_move_iterator(first), std::make_move_iterator(last));
        return scheduleLocked();
    }
};

struct ModeRun::Active {
    std::shared_ptr<Channel> channel;
    TaskHandle<void> task;
    Handlers handlers;
    std::function<void(const ErasedEnd&)> onEnd;
    // Asks the GUI thread to drain the channel.
    std::function<void()> schedule;
};

ModeRun::ModeRun(std::string name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

ModeRun::~ModeRun() {
    if (!active_) return;
    active_->task.cancel();
    // The run removes its own partial output as it ends; give it the time to get there.
    active_->task.waitFor(std::chrono::seconds(10));
}

bool ModeRun::startErased(std::function<std::any(const RunEvents&)> work, Handlers handlers,
                          std::function<void(const ErasedEnd&)> onEnd, OutputGuard guard) {
    if (active_) return false;
    auto channel = std::make_shared<Channel>();
    const QPointer<ModeRun> self(this);
    const auto schedule = [self, weak = std::weak_ptr<Channel>(channel)] {
        MainThread::post([self, weak] {
            const auto channel = weak.lock();
            if (self && channel) self->drain(channel);
        });
    };
    const auto pushText = [channel, schedule](Channel::Kind kind) {
        return [channel, schedule, kind](const QString& text) {
            if (channel->push({kind, text, 0})) schedule();
        };
    };
    RunEvents events;
    events.route = pushText(Channel::Kind::route);
    events.stage = pushText(Channel::Kind::stage);
    events.log = pushText(Channel::Kind::log);
    events.progress = [channel, schedule](double value) {
        if (channel->push({Channel::Kind::progress, {}, value})) schedule();
    };
    events.phase = [channel, schedule](RunEvents::Phase phase) {
        if (channel->push({Channel::Kind::phase, {}, 0, phase})) schedule();
    };

    active_ = std::make_unique<Active>();
    active_->channel = channel;
    active_->handlers = std::move(handlers);
    active_->onEnd = std::move(onEnd);
    active_->schedule = schedule;
    active_->task = Task::run(name_, nullptr,
                              [work = std::move(work), events = std::move(events), guard = std::move(guard), channel,
                               schedule]() mutable {
                                  const FileStamp before = FileStamp::of(guard.output);
                                  ErasedEnd end;
                                  try {
                                      end.value = work(events);
                                      end.kind = EndKind::completed;
                                  } catch (const CancellationError&) {
                                      end.kind = EndKind::cancelled;
                                  } catch (const std::exception& error) {
                                      end.kind = EndKind::failed;
                                      end.errorText = describe(error);
                                      end.errorCause = describeDetail(error);
                                      end.errorReason = describeReason(error);
                                  } catch (...) {
                                      end.kind = EndKind::failed;
                                      end.errorText = describeCurrentException();
                                  }
                                  // A call stopped by its cancellation may fail with another
                                  // error (a killed child, a broken read): still a cancellation.
                                  if (end.kind == EndKind::failed && Task::isCancelled()) {
                                      end = ErasedEnd{EndKind::cancelled, {}, {}, {}, {}};
                                  }
                                  if (end.kind == EndKind::completed && guard.cancelOverridesSuccess &&
                                      Task::isCancelled()) {
                                      end = ErasedEnd{EndKind::cancelled, {}, {}, {}, {}};
                                  }
                                  if (end.kind != EndKind::completed) removePartialOutput(guard, before);
                                  if (channel->close(std::move(end))) schedule();
                              });
    return true;
}

void ModeRun::drain(const std::shared_ptr<Channel>& channel) {
    // A chatty engine can queue thousands of lines between two GUI turns: one turn handles at
    // most eventsPerTurn of them, and for at most drainBudget, and the rest waits for the next
    // turn, in order, so the window keeps painting and taking input while they are handled.
    constexpr qint64 drainBudgetMs = 8;
    QElapsedTimer spent;
    spent.start();
    std::vector<Channel::Event> events = channel->take();
    for (auto it = events.begin(); it != events.end(); ++it) {
        Channel::Event& event = *it;
        // A handler may have destroyed nothing of ours, but it may have cancelled: the run stays
        // ours until its end is delivered.
        if (!active_ || active_->channel != channel) return;
        const std::ptrdiff_t handled = it - events.begin();
        const bool turnFull = handled >= eventsPerTurn || (handled > 0 && spent.elapsed() >= drainBudgetMs);
        if (event.kind != Channel::Kind::end && turnFull) {
            if (channel->giveBack(it, events.end())) active_->schedule();
            return;
        }
        const Handlers& handlers = active_->handlers;
        switch (event.kind) {
        case Channel::Kind::route:
            if (handlers.route) handlers.route(event.text);
            break;
        case Channel::Kind::stage:
            if (handlers.stage) handlers.stage(event.text);
            break;
        case Channel::Kind::log:
            if (handlers.log) handlers.log(event.text);
            break;
        case Channel::Kind::progress:
            if (handlers.progress) handlers.progress(event.value);
            break;
        case Channel::Kind::phase:
            if (handlers.phase) handlers.phase(event.phase);
            break;
        case Channel::Kind::end: {
            std::unique_ptr<Active> finished = std::move(active_);
            finished->task.wait();  // its thread is ending: the end was its last step
            ErasedEnd end;
            {
                std::lock_guard lock(channel->mutex);
                end = std::move(channel->end);
            }
            if (finished->onEnd) finished->onEnd(end);
            // What the run's threads allocated and freed goes back to the system.
            MemoryRelease::afterRun();
            return;
        }
        }
    }
}

void ModeRun::cancel() {
    if (active_) active_->task.cancel();
}

bool ModeRun::waitForEnd(std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (active_ && timer.elapsed() < timeout.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return !active_;
}

}  // namespace kivo
