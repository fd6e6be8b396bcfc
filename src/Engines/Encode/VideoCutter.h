#pragma once

// The Cut mode's engine: the first N seconds of a video, re-encoded at the highest quality into
// "<base> <suffix>.mp4" (or "<base> copy.mp4") beside it.

#include "Platform/Foundation/RunEvents.h"

#include <QString>

#include <functional>

namespace kivo::VideoCutter {

// The user's suffix for cut outputs.
inline constexpr const char* exportSuffixKey = "kivoVideo.cut.exportSuffix";

// What a Cut run is given besides its input.
struct Settings {
    // Seconds from the start to keep.
    double duration = 20;
    friend bool operator==(const Settings&, const Settings&) = default;
};

// Cuts [0, max(duration, 1)) seconds of `input` (a NaN duration cuts 1 s; a cut longer than the
// source ends with it) with the source's video and every sound track it has, in its order, each
// with its language and default flag, each cut to the window on its own (a track that ends before
// the window does is silent after its end). The cut displays as the source does (its display
// matrix is kept). events.progress gets the export's fraction, rising, on the exporting thread.
// Returns the output path.
//
// Throws VideoProcessingError::missingInput for a source without a video track (nothing is
// written), kivo::Error when the source cannot be read, VideoProcessingError::exportFailed when
// the output path holds a folder or a symlink or when the output lacks one of the sound tracks,
// and the export's error when it fails (no partial file is left), CancellationError when the
// calling task is cancelled.
QString cut(const QString& input, const Settings& settings, const RunEvents& events = {});

}  // namespace kivo::VideoCutter
