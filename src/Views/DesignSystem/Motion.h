#pragma once

// Motion for the painted components: springs and eased curves stand in as QVariantAnimation
// curves, and the reduced-motion rule decides when a change applies at once instead.

#include <QEasingCurve>
#include <QObject>
#include <QPointer>
#include <QVariantAnimation>

#include <functional>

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
    int durationMs = 0;
    QEasingCurve easing;
};

// A spring given as a response time (s) and a damping fraction, as an eased curve: lightly
// damped springs overshoot a little.
Curve spring(double response, double dampingFraction);
Curve easeOut(double seconds);
Curve easeInOut(double seconds);
Curve linear(double seconds);

}  // namespace Motion

// One animated number owned by a widget: setTarget() moves it along a curve (or at once), and
// onChange runs on every step so the owner can repaint.
class AnimatedValue : public QObject {
    Q_OBJECT
public:
    explicit AnimatedValue(double initial, QObject* parent = nullptr);

    double value() const { return value_; }
    double target() const { return target_; }
    bool isAnimating() const;

    // Applies at once when `animated` is false or the curve has no duration.
    void setTarget(double target, const Motion::Curve& curve, bool animated = true);
    void jumpTo(double value);
    // Runs 0 -> `to` over the curve forever (a repeating phase such as a pulse).
    void loop(double to, const Motion::Curve& curve);
    void stop();

    std::function<void()> onChange;

private:
    void set(double v);

    double value_;
    double target_;
    QPointer<QVariantAnimation> animation_;
};

}  // namespace kivo
