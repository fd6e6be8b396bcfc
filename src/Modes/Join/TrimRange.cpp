/*
 * Holds a clip's working start and end while they are edited, and converts them to stored trim
 * values. The setters limit each edge against the other and the duration; the applied getters snap
 * values near the clip's limits.
 */
#include "Modes/Join/TrimRange.h"

#include "Models/VideoItem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kivo {

TrimRange::TrimRange(const VideoItem& clip) : TrimRange(clip.duration, clip.trimStart, clip.trimEnd) {}

TrimRange::TrimRange(std::optional<double> duration, double trimStart, std::optional<double> trimEnd)
    : duration_(duration), start_(trimStart), end_(trimEnd ? *trimEnd : duration.value_or(0)) {}

double TrimRange::effectiveDuration(std::optional<double> duration) {
    if (duration && std::isfinite(*duration) && *duration > kMinimumDuration) return *duration;
    return kMinimumDuration;
}

double TrimRange::selected() const { return std::max(end_ - start_, 0.0); }

void TrimRange::setStart(double value) {
    if (!std::isfinite(value)) return;
    // With the end at 10, a value of 12 is held at 9.95.
    start_ = std::min(std::max(value, 0.0), std::max(end_ - kMinimumGap, 0.0));
}

void TrimRange::setEnd(double value) {
    if (!std::isfinite(value)) return;
    const double d = effectiveDuration();
    // With a duration of 10 and the start at 9.98, the gap limit is capped at 10, so a value of 9
    // gives 10.
    end_ = std::max(std::min(value, d), std::min(d, start_ + kMinimumGap));
}

double TrimRange::appliedTrimStart() const { return start_ < kSnap ? 0.0 : start_; }

std::optional<double> TrimRange::appliedTrimEnd() const {
    // For a duration of 10, an end of 9.995 is stored as no end.
    if (end_ >= effectiveDuration() - kSnap) return std::nullopt;
    return end_;
}

void TrimRange::applyTo(VideoItem& clip) const {
    // Rebuilt with the target clip's own duration, which decides whether the end snaps.
    TrimRange current(clip.duration, start_, end_);
    clip.trimStart = current.appliedTrimStart();
    clip.trimEnd = current.appliedTrimEnd();
}

QString TrimRange::format(double seconds) {
    if (!std::isfinite(seconds)) seconds = 0;
    // std::round rounds halves away from zero.
    const double rounded = std::max(std::round(seconds), 0.0);
    // The cap keeps the cast within the 64-bit range.
    const auto whole = static_cast<std::int64_t>(std::min(rounded, 9.0e15));
    const std::int64_t minutes = whole / 60;
    const std::int64_t rest = whole % 60;
    return QStringLiteral("%1:%2")
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(rest, 2, 10, QLatin1Char('0'));
}

double TrimRange::stripTime(double effectiveDuration, int index, int count) {
    return effectiveDuration * index / std::max(count - 1, 1);
}

}  // namespace kivo
