/*
 * Moves numbers along springs and eased curves on one shared clock. AnimatedValue::setTarget()
 * records the start, target, curve and speed, then registers with MotionClock; each tick runs the
 * due timed steps and calls step(), which works out the value from the elapsed time and reports it
 * through onChange. Values are computed from the start time rather than added up, so late ticks
 * cause no drift. The timer runs only while something is moving or waiting, and DrivenMotionClock
 * replaces real time with time moved by advance().
 */
#include "Views/DesignSystem/Motion.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kivo {

namespace {

std::atomic<bool> processMotionReduced{false};

constexpr double kTwoPi = 6.283185307179586;
constexpr qint64 kFrameMs = 16;
// A spring counts as settled once it is within this share of the distance it travels.
constexpr double kSettled = 0.001;
// Damping fractions from here on settle like a critically damped spring.
constexpr double kCritical = 0.999;

struct SpringShape {
    double omega;  // undamped angular frequency (rad/s)
    double zeta;
};

// The clamps keep later divisions valid: the response never reaches 0, and neither does the
// damping. Damping above 1 is treated as 1, so there is no overdamped case.
SpringShape springShape(double response, double dampingFraction) {
    return {kTwoPi / std::max(response, 0.001), std::clamp(dampingFraction, 0.01, 1.0)};
}

// Seconds until the spring's offset stays within `tolerance`, from offset x0 and velocity v0.
double settleSeconds(double response, double dampingFraction, double x0, double v0, double tolerance) {
    const SpringShape s = springShape(response, dampingFraction);
    // A zero tolerance means there is no distance to cover; the logarithm below could not take it.
    if (tolerance <= 0) return 0;
    if (s.zeta < kCritical) {
        // The offset never leaves the envelope A e^(-zeta omega t).
        const double wd = s.omega * std::sqrt(1 - s.zeta * s.zeta);
        const double b = (v0 + s.zeta * s.omega * x0) / wd;
        const double amplitude = std::sqrt(x0 * x0 + b * b);
        if (amplitude <= tolerance) return 0;
        // Solves A e^(-zeta omega t) = tolerance for t. For response 0.3, damping 0.86, x0 = 1, v0
        // = 0 and tolerance 0.001: omega is 20.94, A about 1.96, and ln(1960) / 18.01 gives about
        // 0.421 s.
        return std::log(amplitude / tolerance) / (s.zeta * s.omega);
    }
    // Critically damped: (|x0| + |v0 + omega x0| t) e^(-omega t) bounds the offset.
    const double b = std::abs(v0 + s.omega * x0);
    // This bound has no simple inverse, so t is searched in steps of 1 ms, up to 30 s.
    for (double t = 0; t < 30; t += 0.001) {
        if ((std::abs(x0) + b * t) * std::exp(-s.omega * t) <= tolerance) return t;
    }
    return 30;
}

// Rounds up so that a curve is not cut short, and gives at least 1 ms: easeOut(0) still has a
// duration and runs as an animation.
int toMs(double seconds) { return std::max(1, int(std::ceil(seconds * 1000))); }

}  // namespace

void setMotionReducedForProcess(bool reduced) { processMotionReduced = reduced; }

// Only answers the question: setTarget() and loop() do not ask it, so a caller applies the answer
// itself, for instance through `animated`.
bool motionReduced(bool systemSetting) {
    if (systemSetting || processMotionReduced) return true;
    const char* value = std::getenv("KIVOVIDEO_VISUAL_REDUCE_MOTION");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

namespace Motion {

// Closed-form solution, so any t can be asked for directly. At t = 0 it gives back x0 and v0,
// which lets a retargeted spring carry on without a break in place or speed.
double springOffset(double response, double dampingFraction, double x0, double v0, double t, double* velocity) {
    const SpringShape s = springShape(response, dampingFraction);
    if (s.zeta < kCritical) {
        const double wd = s.omega * std::sqrt(1 - s.zeta * s.zeta);
        const double decay = s.zeta * s.omega;
        const double b = (v0 + decay * x0) / wd;
        const double e = std::exp(-decay * t);
        const double c = std::cos(wd * t);
        const double sn = std::sin(wd * t);
        if (velocity) *velocity = e * ((b * wd - decay * x0) * c - (x0 * wd + decay * b) * sn);
        return e * (x0 * c + b * sn);
    }
    // With damping at 1 the oscillating form would divide by a frequency of 0, so this limit form
    // takes over.
    const double b = v0 + s.omega * x0;
    const double e = std::exp(-s.omega * t);
    if (velocity) *velocity = e * (b - s.omega * (x0 + b * t));
    return e * (x0 + b * t);
}

double Curve::progress(double ms) const {
    // Tested first so that the end is exactly 1, although a spring's formula is still a trace away
    // from it there.
    if (durationMs <= 0 || ms >= durationMs) return 1;
    if (ms <= 0) return 0;
    // The spring runs from offset 1 to 0, so the share covered is 1 minus the offset; an offset of
    // -0.05 reads as 1.05.
    if (kind == Kind::spring) return 1 - springOffset(response, dampingFraction, 1, 0, ms / 1000.0);
    return easing.valueForProgress(ms / durationMs);
}

Curve spring(double response, double dampingFraction) {
    Curve curve;
    curve.kind = Curve::Kind::spring;
    curve.response = response;
    curve.dampingFraction = dampingFraction;
    // Settling is measured on a unit distance from rest; setTarget() works it out again for the
    // real distance and speed.
    curve.durationMs = toMs(settleSeconds(response, dampingFraction, 1, 0, kSettled));
    return curve;
}

Curve easeOut(double seconds) { return {Curve::Kind::eased, toMs(seconds), QEasingCurve(QEasingCurve::OutCubic)}; }
Curve easeInOut(double seconds) { return {Curve::Kind::eased, toMs(seconds), QEasingCurve(QEasingCurve::InOutCubic)}; }
Curve linear(double seconds) { return {Curve::Kind::eased, toMs(seconds), QEasingCurve(QEasingCurve::Linear)}; }

void after(QObject* context, double seconds, std::function<void()> step) {
    MotionClock::instance().schedule(context, qint64(std::llround(seconds * 1000)), std::move(step));
}

}  // namespace Motion

// --- clock -----------------------------------------------------------------------------------

namespace {
// Real time continues from where driven time stopped, so motion never jumps back.
qint64 realOffset = 0;
}  // namespace

MotionClock& MotionClock::instance() {
    // Never destroyed: widgets may still hold animations while the application object goes.
    static MotionClock* clock = new MotionClock;
    return *clock;
}

MotionClock::MotionClock() {
    real_.start();
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &MotionClock::tick);
}

qint64 MotionClock::now() const { return driven_ ? drivenNow_ : real_.elapsed() + realOffset; }

void MotionClock::add(AnimatedValue* value) {
    // A retargeted value is registered already, and a second entry would step it twice per frame.
    if (std::find(running_.begin(), running_.end(), value) == running_.end()) running_.push_back(value);
    rearm();
}

void MotionClock::remove(AnimatedValue* value) {
    // The timer is left alone; if nothing else is waiting, the next tick stops it through rearm().
    running_.erase(std::remove(running_.begin(), running_.end(), value), running_.end());
}

// A negative delay counts as 0, and even then the step waits for the clock instead of running
// inside this call. With a null context the step is dropped when it falls due. The order number
// keeps steps due at the same moment in the order they were scheduled.
void MotionClock::schedule(QObject* context, qint64 delayMs, std::function<void()> step) {
    steps_.push_back({now() + std::max<qint64>(0, delayMs), nextOrder_++, QPointer<QObject>(context), std::move(step)});
    rearm();
}

void MotionClock::stepAnimations() {
    // A step may start, stop or delete other animations.
    std::vector<QPointer<AnimatedValue>> running(running_.begin(), running_.end());
    const qint64 t = now();
    for (const QPointer<AnimatedValue>& value : running) {
        // The copied pointers turn null when a value is deleted, and running_ rules out one
        // stopped earlier in this pass.
        if (value && value->running_) value->step(t);
    }
}

// Runs the timed steps due by `time` in the order they fall (each at its own moment, with the
// animations brought up to it first), then brings every animation up to `time`.
void MotionClock::runUntil(qint64 time) {
    // The list is searched anew each round because a step may schedule others; those due by `time`
    // run in this same call.
    for (;;) {
        auto next = steps_.end();
        for (auto it = steps_.begin(); it != steps_.end(); ++it) {
            if (it->due > time) continue;
            if (next == steps_.end() || it->due < next->due || (it->due == next->due && it->order < next->order)) {
                next = it;
            }
        }
        if (next == steps_.end()) break;
        // Taken out of the list before it runs, since run() may call schedule() and move the
        // list's storage.
        Step step = std::move(*next);
        steps_.erase(next);
        // now() then reads the step's own moment, so an animation it starts begins there; max()
        // keeps an overdue step from turning time back.
        if (driven_) drivenNow_ = std::max(drivenNow_, step.due);
        stepAnimations();
        if (step.context) step.run();
    }
    if (driven_) drivenNow_ = std::max(drivenNow_, time);
    stepAnimations();
}

void MotionClock::tick() {
    if (driven_) return;
    runUntil(now());
    rearm();
}

// Picks the next wake-up: one frame while a value is moving, else the earliest timed step, else
// none. Needed after each change to what is waiting.
void MotionClock::rearm() {
    if (driven_) {
        timer_.stop();
        return;
    }
    qint64 wait = -1;
    if (!running_.empty()) {
        wait = kFrameMs;
    } else if (!steps_.empty()) {
        qint64 due = steps_.front().due;
        for (const Step& s : steps_) due = std::min(due, s.due);
        // A long wait is split: a step due in 5 s wakes the clock after 1024 ms, which finds
        // nothing due and arms the timer again.
        wait = std::clamp<qint64>(due - now(), 0, kFrameMs * 64);
    }
    if (wait < 0) {
        timer_.stop();
    } else if (!timer_.isActive() || timer_.interval() != int(wait)) {
        // An active timer with the same interval is not restarted; otherwise frequent setTarget()
        // calls would keep putting the next frame off.
        timer_.start(int(wait));
    }
}

DrivenMotionClock::DrivenMotionClock() {
    MotionClock& clock = MotionClock::instance();
    // Must be read before driven_ is set, as now() would then return drivenNow_ itself. The flag
    // is not counted, so two of these objects must not overlap.
    clock.drivenNow_ = clock.now();
    clock.driven_ = true;
    clock.rearm();
}

DrivenMotionClock::~DrivenMotionClock() {
    MotionClock& clock = MotionClock::instance();
    // Makes real_.elapsed() + realOffset equal the driven time: stopped at 5000 with 1200 elapsed,
    // the offset is 3800.
    realOffset = clock.drivenNow_ - clock.real_.elapsed();
    clock.driven_ = false;
    // Has to follow the flag: while driven_ is set, rearm() only stops the timer.
    clock.rearm();
}

void DrivenMotionClock::advance(std::chrono::milliseconds span) {
    MotionClock& clock = MotionClock::instance();
    const qint64 end = clock.drivenNow_ + span.count();
    // Moving on 40 ms runs frames of 16, 16 and 8. The body runs at least once, so a span of 0
    // still runs steps that are due now.
    do {
        clock.runUntil(std::min(end, clock.drivenNow_ + kFrameMs));
    } while (clock.drivenNow_ < end);
}

// --- animated value --------------------------------------------------------------------------

AnimatedValue::AnimatedValue(double initial, QObject* parent) : QObject(parent), value_(initial), target_(initial) {}

// The clock holds plain pointers in its running list, so a value must leave it before it goes.
AnimatedValue::~AnimatedValue() { MotionClock::instance().remove(this); }

void AnimatedValue::set(double v) {
    value_ = v;
    if (onChange) onChange();
}

void AnimatedValue::stop() {
    if (!running_) return;
    running_ = false;
    looping_ = false;
    MotionClock::instance().remove(this);
}

void AnimatedValue::jumpTo(double value) {
    stop();
    target_ = value;
    set(value);
}

double AnimatedValue::velocityAt(qint64 now) const {
    if (!running_ || looping_) return 0;
    const double t = double(now - startTime_);
    if (t >= curve_.durationMs) return 0;
    if (curve_.kind == Motion::Curve::Kind::spring) {
        double v = 0;
        Motion::springOffset(curve_.response, curve_.dampingFraction, from_ - target_, startVelocity_, t / 1000.0, &v);
        return v;
    }
    const double span = target_ - from_;
    // Slope over the next millisecond, scaled to seconds: a linear 500 ms curve across 100 gives
    // 100 x 0.002 x 1000 = 200 per second.
    return span * (curve_.progress(t + 1) - curve_.progress(t)) * 1000.0;
}

void AnimatedValue::setTarget(double target, const Motion::Curve& curve, bool animated) {
    // Owners may repeat the same target freely: a motion under way is not restarted, and a value
    // already there stays at rest.
    if (target == target_ && (running_ || value_ == target)) return;
    if (!animated || curve.durationMs <= 0) {
        jumpTo(target);
        return;
    }
    MotionClock& clock = MotionClock::instance();
    const qint64 now = clock.now();
    // Read before the fields below are overwritten, since it describes the old motion. Only a
    // spring can take the speed over; an eased curve starts with its own slope.
    const double velocity = curve.kind == Motion::Curve::Kind::spring ? velocityAt(now) : 0;
    from_ = value_;
    target_ = target;
    curve_ = curve;
    startTime_ = now;
    startVelocity_ = velocity;
    if (curve_.kind == Motion::Curve::Kind::spring) {
        // From rest the curve's own settle time holds; a spring that is moving already may
        // need longer.
        const double distance = std::max(std::abs(from_ - target_), std::abs(velocity) * curve_.response / kTwoPi);
        curve_.durationMs = toMs(settleSeconds(curve_.response, curve_.dampingFraction, from_ - target_, velocity,
                                               distance * kSettled));
    }
    looping_ = false;
    start();
}

// Uses only the curve's duration and easing, not its spring fields. The value starts from 0
// wherever it stood before.
void AnimatedValue::loop(double to, const Motion::Curve& curve) {
    stop();
    target_ = to;
    curve_ = curve;
    from_ = 0;
    startTime_ = MotionClock::instance().now();
    looping_ = true;
    set(0);
    start();
}

void AnimatedValue::start() {
    running_ = true;
    MotionClock::instance().add(this);
}

void AnimatedValue::step(qint64 now) {
    const double t = double(now - startTime_);
    if (looping_) {
        const double period = std::max(1, curve_.durationMs);
        // Whole periods are dropped: 3000 ms into a 1200 ms loop leaves 600, a phase of 0.5. The
        // value falls back to 0 at each wrap.
        const double phase = std::fmod(std::max(0.0, t), period) / period;
        set(target_ * curve_.easing.valueForProgress(phase));
        return;
    }
    if (t >= curve_.durationMs) {
        // Stopped before the last set(), so onChange sees a value at rest and may start a new
        // motion that is not cancelled here. Setting target_ itself removes the spring's remaining
        // trace.
        stop();
        set(target_);
        return;
    }
    if (curve_.kind == Motion::Curve::Kind::spring) {
        set(target_ + Motion::springOffset(curve_.response, curve_.dampingFraction, from_ - target_, startVelocity_,
                                           std::max(0.0, t) / 1000.0));
    } else {
        set(from_ + (target_ - from_) * curve_.progress(t));
    }
}

}  // namespace kivo
