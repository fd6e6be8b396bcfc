/*
 * Stands in for an OptimizeController::Engine, so that a test can steer a batch without encoding
 * anything. The function from engine() runs on its caller's thread, notes the inputs and settings
 * it was given, then walks the inputs in order and halts at each until the test has decided that
 * path. Decisions may come before or after a file is reached, since they wait in a queue per path.
 * One mutex guards what both sides touch, and one condition variable wakes the waiting batch.
 */
#pragma once

// A Smart Optimize batch engine the test decides file by file. It reports as the optimize batch
// does (item line, prefixed stage line with a route, progress spread over the batch, a failure
// line, each file's end by its full path) from the batch's own thread, and one late progress
// value after it returned. Thread-safe.

#include "Modes/Optimize/OptimizeController.h"
#include "Platform/Foundation/Task.h"

#include <QFileInfo>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::test {

class FakeOptimizeBatch {
public:
    enum class Outcome { succeed, fail };
    // When false, the item, stage and progress reports of each file are left out; failure lines,
    // file ends and the late value still come. It is read without the lock, so set it before the
    // batch starts.
    bool reports = true;

    // The returned function holds `this`, so the fake must outlive every run of it.
    OptimizeController::Engine engine() {
        return [this](const QStringList& inputs, const VideoOptimizer::Settings& settings, const RunEvents& events,
                      const OptimizeController::FileEndUpdate& fileEnded) {
            {
                std::lock_guard lock(mutex_);
                batches_.push_back(inputs);
                settings_.push_back(settings);
            }
            changed_.notify_all();
            std::vector<VideoOptimizer::Result> results;
            const int n = static_cast<int>(inputs.size());
            for (int i = 0; i < n; ++i) {
                const QString name = QFileInfo(inputs[i]).fileName();
                const QString position = QString::number(i + 1) + QLatin1Char('/') + QString::number(n);
                if (reports) {
                    events.reportLog(QStringLiteral("item ") + position + QStringLiteral(": ") + name);
                    events.reportLog(QLatin1Char('[') + position +
                                     QStringLiteral("] stage smart gate=done t=0.01 route=Balanced motion reason=encode"));
                    // Half a step on reaching a file and a whole one at its end: two files give
                    // 0.25, 0.5, 0.75 and 1.
                    events.reportProgress((i + 0.5) / n);
                }
                // A cancelled task leaves here by exception: this file gets no end, no results are
                // returned and no late value is queued.
                const Outcome outcome = await(inputs[i]);
                VideoOptimizer::FileEnd end;
                end.input = inputs[i];
                if (outcome == Outcome::succeed) {
                    results.push_back(resultFor(inputs[i]));
                    end.result = results.back();
                } else {
                    events.reportLog(QStringLiteral("failed: ") + name + QLatin1Char(' ') + failureText());
                    end.outcome = VideoOptimizer::FileOutcome::failed;
                    end.cause = failureText();
                }
                if (fileEnded) fileEnded(end);
                if (reports) events.reportProgress((i + 1.0) / n);
            }
            std::lock_guard lock(mutex_);
            late_.emplace_back([events] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                events.reportProgress(0.01);
            });
            return results;
        };
    }

    // Destroying a joinable std::thread would end the program, hence the joins. late_ is read
    // without the lock, so no batch may still be running.
    ~FakeOptimizeBatch() {
        for (std::thread& t : late_) t.join();
    }

    // The description the failure lines carry.
    static QString failureText() {
        return QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.VideoProcessingError error 1.)");
    }

    static VideoOptimizer::Result resultFor(const QString& input) {
        const QFileInfo info(input);
        VideoOptimizer::Result result;
        result.inputURL = input;
        result.outputURL = info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(" copy.mp4");
        result.didOptimize = true;
        result.originalSize = 4 * 1048576;
        result.optimizedSize = 1048576;
        result.processingTime = 2;
        return result;
    }

    // Adds to the end of the path's queue: deciding a path twice answers the first two times it is
    // reached.
    void decide(const QString& input, Outcome outcome) {
        {
            std::lock_guard lock(mutex_);
            decisions_[input].push_back(outcome);
        }
        changed_.notify_all();
    }
    void succeed(const QString& input) { decide(input, Outcome::succeed); }
    void fail(const QString& input) { decide(input, Outcome::fail); }

    std::vector<QStringList> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    std::vector<VideoOptimizer::Settings> settings() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }

private:
    // Takes the oldest decision for `input`. It wakes every 20 ms because a cancellation does not
    // notify changed_.
    Outcome await(const QString& input) {
        std::unique_lock lock(mutex_);
        while (decisions_[input].empty()) {
            if (Task::isCancelled()) throw CancellationError();
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        const Outcome outcome = decisions_[input].front();
        decisions_[input].erase(decisions_[input].begin());
        return outcome;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<QStringList> batches_;
    std::vector<VideoOptimizer::Settings> settings_;
    std::map<QString, std::vector<Outcome>> decisions_;
    std::vector<std::thread> late_;
};

}  // namespace kivo::test
