#pragma once

// The range a clip keeps in the trim sheet: the working start and end (seconds) the two sliders
// edit, the rules that keep them ordered, and what "Apply" writes back to the clip. Pure values,
// no widgets.

#include <QString>

#include <optional>

namespace kivo {

struct VideoItem;

class TrimRange {
public:
    // The sliders keep the start at least this far before the end.
    static constexpr double kMinimumGap = 0.05;
    // A start below this applies as 0; an end within this of the duration applies as "to the end".
    static constexpr double kSnap = 0.01;
    // The smallest duration the sliders range over (a clip of unknown length).
    static constexpr double kMinimumDuration = 0.001;

    // Starts from the clip's stored range: trimStart, and trimEnd, else the duration, else 0.
    explicit TrimRange(const VideoItem& clip);
    TrimRange(std::optional<double> duration, double trimStart, std::optional<double> trimEnd);

    // The duration the sliders range over: the clip's when known and above 1 ms, else 1 ms.
    static double effectiveDuration(std::optional<double> duration);
    double effectiveDuration() const { return effectiveDuration(duration_); }

    double start() const { return start_; }
    double end() const { return end_; }
    // max(end - start, 0).
    double selected() const;

    // A value from the start slider: stored as min(max(v, 0), max(end - 0.05, 0)).
    void setStart(double value);
    // A value from the end slider: stored as max(min(v, d), min(d, start + 0.05)).
    void setEnd(double value);

    // What "Apply" writes to the clip.
    double appliedTrimStart() const;
    std::optional<double> appliedTrimEnd() const;
    // Writes both to `clip`, reading the effective duration from that clip as it is now.
    void applyTo(VideoItem& clip) const;

    // Whole seconds (rounded, halves away from zero, never below 0) as "%02d:%02d" minutes and
    // seconds; minutes are not limited to two digits (3725 -> "62:05").
    static QString format(double seconds);
    // The time under the k-th of n strip frames: d * k / max(n - 1, 1).
    static double stripTime(double effectiveDuration, int index, int count);

private:
    std::optional<double> duration_;
    double start_ = 0;
    double end_ = 0;
};

}  // namespace kivo
