#pragma once

// What one engine call reports while it works: the route it chose, its stage texts, its log lines
// and its progress (a fraction 0...1). Every engine a mode calls takes (input, settings, events).
// The callbacks may be called on any thread, in the order the engine reports; an empty callback
// is skipped. Cancellation is not part of it: an engine reads the calling task's flag
// (Task::checkCancellation) and throws CancellationError.

#include <QString>

#include <functional>

namespace kivo {

struct RunEvents {
    using Text = std::function<void(const QString&)>;
    using Fraction = std::function<void(double)>;

    Text route;
    Text stage;
    Text log;
    Fraction progress;

    // Events with only a progress callback.
    static RunEvents progressOnly(Fraction progress) {
        RunEvents events;
        events.progress = std::move(progress);
        return events;
    }

    void reportRoute(const QString& text) const {
        if (route) route(text);
    }
    void reportStage(const QString& text) const {
        if (stage) stage(text);
    }
    void reportLog(const QString& text) const {
        if (log) log(text);
    }
    void reportProgress(double fraction) const {
        if (progress) progress(fraction);
    }
};

}  // namespace kivo
