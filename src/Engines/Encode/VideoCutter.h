#pragma once

// The Cut mode's engine: the first N seconds of a video, re-encoded at the highest quality into
// "<base> <suffix>.mp4" (or "<base> copy.mp4") beside it.

#include <QString>

#include <functional>

namespace kivo::VideoCutter {

// The user's suffix for cut outputs.
inline constexpr const char* exportSuffixKey = "kivoVideo.cut.exportSuffix";

// Cuts [0, max(duration, 1)) seconds of `input` (a NaN duration cuts 1 s; a cut longer than the
// source ends with it) with the source's video and, when it has one, its first audio track.
// The cut displays as the source does (its display matrix is kept). `progress` gets the export's
// fraction, rising, on the GUI thread. Returns the output path.
//
// Throws VideoProcessingError::missingInput for a source without a video track (nothing is
// written), kivo::Error when the source cannot be read, VideoProcessingError::exportFailed when
// the output path holds a folder or a symlink, and the export's error when it fails (no partial
// file is left).
QString cut(const QString& input, double duration, const std::function<void(double)>& progress);

}  // namespace kivo::VideoCutter
