#pragma once

// The frames of the trim sheet's strip: 16 pictures taken evenly over a clip, from its start to
// its full duration, as the file displays them (its own orientation), each at most 240 x 140.

#include <QImage>
#include <QList>
#include <QString>

namespace kivo::TrimStrip {

inline constexpr int kFrameCount = 16;

// The frames at i * duration / 15 s for i = 0 ... 15 (times at timescale 600), in that order;
// frames that fail are left out, and an unreadable file or one without a duration gives none.
// Blocks (run it off the GUI thread); stops with CancellationError when the task is cancelled.
QList<QImage> makeThumbnails(const QString& path);

}  // namespace kivo::TrimStrip
