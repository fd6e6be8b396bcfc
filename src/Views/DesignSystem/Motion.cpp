#include "Views/DesignSystem/Motion.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kivo {

namespace {
std::atomic<bool> processMotionReduced{false};
}  // namespace

void setMotionReducedForProcess(bool reduced) { processMotionReduced = reduced; }

bool motionReduced(bool systemSetting) {
    if (systemSetting || processMotionReduced) return true;
    const char* value = std::getenv("KIVOVIDEO_VISUAL_REDUCE_MOTION");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

namespace Motion {

Curve spring(double response, double dampingFraction) {
    Curve curve;
    // A critically damped spring settles in about 1.5 response times.
    curve.durationMs = std::max(1, int(response * 1500.0));
    if (dampingFraction < 0.8) {
        curve.easing = QEasingCurve(QEasingCurve::OutBack);
        curve.easing.setOvershoot(std::clamp((1.0 - dampingFraction) * 4.0, 0.2, 1.7));
    } else {
        curve.easing = QEasingCurve(QEasingCurve::OutCubic);
    }
    return curve;
}

Curve easeOut(double seconds) { return {std::max(1, int(seconds * 1000)), QEasingCurve(QEasingCurve::OutCubic)}; }
Curve easeInOut(double seconds) { return {std::max(1, int(seconds * 1000)), QEasingCurve(QEasingCurve::InOutCubic)}; }
Curve linear(double seconds) { return {std::max(1, int(seconds * 1000)), QEasingCurve(QEasingCurve::Linear)}; }

}  // namespace Motion

AnimatedValue::AnimatedValue(double initial, QObject* parent) : QObject(parent), value_(initial), target_(initial) {}

bool AnimatedValue::isAnimating() const {
    return animation_ && animation_->state() == QAbstractAnimation::Running;
}

void AnimatedValue::stop() {
    if (animation_) {
        animation_->stop();
        animation_->deleteLater();
        animation_ = nullptr;
    }
}

void AnimatedValue::set(double v) {
    value_ = v;
    if (onChange) onChange();
}

void AnimatedValue::jumpTo(double value) {
    stop();
    target_ = value;
    set(value);
}

void AnimatedValue::setTarget(double target, const Motion::Curve& curve, bool animated) {
    if (target == target_ && (isAnimating() || value_ == target)) return;
    target_ = target;
    if (!animated || curve.durationMs <= 0) {
        jumpTo(target);
        return;
    }
    stop();
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(value_);
    animation->setEndValue(target);
    animation->setDuration(curve.durationMs);
    animation->setEasingCurve(curve.easing);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { set(v.toDouble()); });
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void AnimatedValue::loop(double to, const Motion::Curve& curve) {
    stop();
    target_ = to;
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(0.0);
    animation->setEndValue(to);
    animation->setDuration(curve.durationMs);
    animation->setEasingCurve(curve.easing);
    animation->setLoopCount(-1);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { set(v.toDouble()); });
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace kivo
