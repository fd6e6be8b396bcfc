#pragma once

// Clips for the Smart Optimize tests, made with ffmpeg on demand and cached in the build tree.

#include <QString>

namespace kivo::test {

enum class OptimizeClip {
    still,       // 320x240 25 fps H.264, one grey picture, 2 s, no audio
    sceneCuts,   // 320x240 25 fps H.264, black and white swapped every 5 frames (hard cuts), 2 s
    highRate,    // 320x240 25 fps H.264 at a constant 6 Mbit/s + AAC, 2 s: the planner re-encodes it
    oddSize,     // 853x481 25 fps MPEG-4 part 2 (4:2:0) + AAC, 2 s: encoded at 852x480
};
QString optimizeClip(OptimizeClip which);

// Derived files written into `folder` (not cached): `source` stream-copied with both streams
// starting 0.6 s late; `source` re-encoded heavily blurred (far below any SSIM minimum).
QString lateStartCopy(const QString& source, const QString& folder);
QString blurredCopy(const QString& source, const QString& output);

}  // namespace kivo::test
