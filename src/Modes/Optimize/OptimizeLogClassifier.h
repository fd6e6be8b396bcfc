#pragma once

// How the Smart Optimize screen reads the optimize batch's log: each line may name the file in
// work ("item 2/5: clip.mov"), move the stage label, set the route the smart gate chose, and is
// kept in the on-screen log, dropped as progress noise, or kept only when the log is quiet
// (throttled). Pure functions of the line; the controller applies the throttle's clock.

#include <QString>
#include <QStringView>

#include <optional>

namespace kivo::OptimizeLogClassifier {

enum class Keep {
    never,      // progress noise ("frame=", "fps=", ...)
    always,     // stage, item, decision, quality, start and failure lines
    throttled,  // kept only when no line was kept during the last throttleSeconds
};

// A line that is neither noise nor always kept waits this long after the last kept line.
inline constexpr double throttleSeconds = 0.18;

struct LineEffect {
    std::optional<QString> item;   // "2/5"
    std::optional<QString> stage;  // "Encoding"
    std::optional<QString> route;  // "Balanced motion"
    Keep keep = Keep::throttled;

    friend bool operator==(const LineEffect&, const LineEffect&) = default;
};

// The file position of an item line: "item 2/5: clip.mov" gives "2/5"; none for any other line.
std::optional<QString> parseItem(const QString& line);

// The line after a leading file prefix ("[2/5] "), or the whole line when it has none.
QStringView withoutBatchPrefix(const QString& line);

// What one log line of the batch does to the screen.
LineEffect classify(const QString& line);

}  // namespace kivo::OptimizeLogClassifier
