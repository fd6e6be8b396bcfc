#pragma once

// What one engine call reports while it works: the route it chose, its stage texts, its log lines,
// its progress (a fraction 0...1) and, where its caller shows it (the join queue), the phase of
// its work. Every engine a mode calls takes (input, settings, events).
// The callbacks may be called on any thread, in the order the engine reports; an empty callback
// is skipped. Cancellation is not part of it: an engine reads the calling task's flag
// (Task::checkCancellation) and throws CancellationError.

#include <QString>

#include <functional>

namespace kivo {

struct RunEvents {
    using Text = std::function<void(const QString&)>;
    using Fraction = std::function<void(double)>;
    // The phase of the call's work: it prepares, runs its route, or checks what it wrote. Stage
    // texts say the same in words, but only this decides the phase a caller shows.
    enum class Phase { preparing, running, validating };
    using PhaseChange = std::function<void(Phase)>;

    Text route;
    Text stage;
    Text log;
    Fraction progress;
    PhaseChange phase;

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
    void reportPhase(Phase now) const {
        if (phase) phase(now);
    }
};

}  // namespace kivo
