#pragma once

// A fake engine for mode controller tests: each call waits on its own thread until the test
// decides it (succeed with an output beside the input, or fail), and meanwhile reports progress
// from another thread, out of order and late. Thread-safe.

#include "Platform/Foundation/RunEvents.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::test {

template <typename Settings>
class FakeModeEngine {
public:
    enum class Outcome { succeed, fail };

    std::function<QString(const QString&, const Settings&, const RunEvents&)> engine() {
        return [this](const QString& input, const Settings& settings, const RunEvents& events) -> QString {
            {
                std::lock_guard lock(mutex_);
                calls_.push_back(input);
                settings_.push_back(settings);
            }
            changed_.notify_all();
            // Reports from a thread of its own: a later value before an earlier one.
            std::thread reporter([events] {
                events.reportProgress(0.6);
                events.reportProgress(0.3);
                events.reportProgress(0.5);
            });
            reporter.join();
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return decisions_.count(input) > 0 || Task::isCancelled(); });
            if (Task::isCancelled()) throw CancellationError();
            const Outcome outcome = decisions_[input];
            decisions_.erase(input);
            // A report that comes after the call returned never reaches the controller.
            late_.emplace_back([events] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                events.reportProgress(0.99);
            });
            lock.unlock();
            if (outcome == Outcome::fail) {
                throw withCause(VideoProcessingError(VideoProcessingErrorCode::exportFailed), QStringLiteral("fake"));
            }
            return outputFor(input);
        };
    }

    ~FakeModeEngine() {
        for (std::thread& t : late_) t.join();
    }

    static QString outputFor(const QString& input) {
        const QFileInfo info(input);
        return info.absolutePath() + QStringLiteral("/") + info.completeBaseName() + QStringLiteral(" out.mp4");
    }

    void decide(const QString& input, Outcome outcome) {
        {
            std::lock_guard lock(mutex_);
            decisions_[input] = outcome;
        }
        changed_.notify_all();
    }
    void succeed(const QString& input) { decide(input, Outcome::succeed); }
    void fail(const QString& input) { decide(input, Outcome::fail); }

    QStringList calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Settings> settings() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    // Blocks until `count` calls have started (the bound only stops a hang).
    bool waitForCalls(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    QStringList calls_;
    std::vector<Settings> settings_;
    std::map<QString, Outcome> decisions_;
    std::vector<std::thread> late_;
};

}  // namespace kivo::test
