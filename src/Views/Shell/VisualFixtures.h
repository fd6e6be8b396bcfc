#pragma once

// Layout fixtures for visual checks, switched on by environment variables:
// KIVOVIDEO_VISUAL_SIZE (wide, medium, narrow) sizes the window; KIVOVIDEO_VISUAL_QUEUE fills
// an empty Join library with placeholder files (nothing is written to disk);
// KIVOVIDEO_VISUAL_DOCK_HOVER shows one dock tile hovered.

#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

namespace kivo::VisualFixtures {

// Lower-cased, not trimmed.
std::optional<QSize> windowSize(const QString& value);
// An optional sign then digits only; counts above 0.
std::optional<int> queueCount(const QString& value);
// n = 1 ... count: <temp>/kivovideo-visual-fixtures/%03d_<long name>_%03d.mp4.
QStringList placeholderPaths(int count);

}  // namespace kivo::VisualFixtures
