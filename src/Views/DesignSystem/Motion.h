#pragma once

// Motion for the painted components: animated numbers moved by damped springs (a response time
// and a damping fraction) or eased curves, on one clock that runs in real time in the window and
// that tests drive step by step. The reduced-motion rule decides when a change applies at once.

#include <QEasingCurve>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <vector>

namespace kivo {

// True when the process environment holds KIVOVIDEO_VISUAL_REDUCE_MOTION equal to exactly "1"
// (no trimming, no case folding) or the process holds its motion still. Read afresh on every
// call; `systemSetting` is the desktop's own reduce-motion switch, which wins when on.
bool motionReduced(bool systemSetting = false);

// Holds every animation of this process still, as reduced motion does (the app's headless runs,
// whose window nobody watches, set it before the window is made).
void setMotionReducedForProcess(bool reduced);

namespace Motion {

struct Curve {
    enum class Kind { eased, spring };
    Kind kind = Kind::eased;
    // How long the change runs; for a spring, until it has settled within a thousandth of the
    // distance it travels.
    int durationMs = 0;
    QEasingCurve easing;
    double response = 0;         // s, springs only
    double dampingFraction = 1;  // springs only; 1 and above settle without overshoot

    // The share of the way covered `ms` after the start, from a standstill: 0 at the start, 1 at
    // the end (a lightly damped spring passes 1 on its way).
    double progress(double ms) const;
};

Curve spring(double response, double dampingFraction);
Curve easeOut(double seconds);
Curve easeInOut(double seconds);
Curve linear(double seconds);

// A damped spring's offset from its target `t` seconds after it started at offset `x0` with
// velocity `v0` (per second); `velocity` receives the velocity then when given.
double springOffset(double response, double dampingFraction, double x0, double v0, double t,
                    double* velocity = nullptr);

// Runs `step` `seconds` from now on the motion clock, unless `context` is gone by then.
void after(QObject* context, double seconds, std::function<void()> step);

}  // namespace Motion

class AnimatedValue;

// The one clock of every animation and timed motion step. In the window it follows real time
// and ticks about every 16 ms while something moves (it sleeps otherwise); a DrivenMotionClock
// takes it over in tests. GUI thread only.
class MotionClock : public QObject {
    Q_OBJECT
public:
    static MotionClock& instance();

    // Milliseconds on the clock's own timeline.
    qint64 now() const;
    bool isDriven() const { return driven_; }

    void schedule(QObject* context, qint64 delayMs, std::function<void()> step);
    // Number of timed steps still waiting (for tests).
    int pendingSteps() const { return int(steps_.size()); }

private:
    friend class AnimatedValue;
    friend class DrivenMotionClock;

    MotionClock();
    void add(AnimatedValue* value);
    void remove(AnimatedValue* value);
    void tick();
    void runUntil(qint64 time);
    void stepAnimations();
    void rearm();

    struct Step {
        qint64 due;
        quint64 order;
        QPointer<QObject> context;
        std::function<void()> run;
    };

    QElapsedTimer real_;
    QTimer timer_;
    bool driven_ = false;
    qint64 drivenNow_ = 0;
    quint64 nextOrder_ = 0;
    std::vector<AnimatedValue*> running_;
    std::vector<Step> steps_;
};

// Takes the motion clock off real time for its lifetime: time stands still until advance()
// moves it, running every animation frame and timed step that falls in between, in order.
class DrivenMotionClock {
public:
    DrivenMotionClock();
    ~DrivenMotionClock();
    DrivenMotionClock(const DrivenMotionClock&) = delete;
    DrivenMotionClock& operator=(const DrivenMotionClock&) = delete;

    // Moves time on in frames of at most 16 ms.
    void advance(std::chrono::milliseconds span);
    void advanceSeconds(double seconds) { advance(std::chrono::milliseconds(qint64(seconds * 1000 + 0.5))); }
};

// One animated number owned by a widget: setTarget() moves it along a curve (or at once), and
// onChange runs on every step so the owner can repaint. A spring that is retargeted while it
// moves keeps its speed.
class AnimatedValue : public QObject {
    Q_OBJECT
public:
    explicit AnimatedValue(double initial, QObject* parent = nullptr);
    ~AnimatedValue() override;

    double value() const { return value_; }
    double target() const { return target_; }
    bool isAnimating() const { return running_; }

    // Applies at once when `animated` is false or the curve has no duration.
    void setTarget(double target, const Motion::Curve& curve, bool animated = true);
    void jumpTo(double value);
    // Runs 0 -> `to` over the curve forever (a repeating phase such as a pulse).
    void loop(double to, const Motion::Curve& curve);
    void stop();

    std::function<void()> onChange;

private:
    friend class MotionClock;
    void step(qint64 now);
    void set(double v);
    void start();
    // Velocity (per second) at `now` of the motion under way; 0 when at rest.
    double velocityAt(qint64 now) const;

    double value_;
    double target_;
    double from_ = 0;
    double startVelocity_ = 0;
    qint64 startTime_ = 0;
    bool running_ = false;
    bool looping_ = false;
    Motion::Curve curve_;
};

}  // namespace kivo
