#pragma once

// The thumb contact sheet: the timeline is cut into windows, five candidate frames of each window
// are measured and scored under the selection profile in force, the best one of each window is
// kept, and the kept frames are written as one grid JPEG beside the video.

#include "Platform/Foundation/RunEvents.h"

#include <QString>

#include <functional>

namespace kivo::VideoThumbExporter {

using Progress = std::function<void(double)>;

// Writes "<base> copy.jpg" (or the stored thumb suffix) beside `input` and returns its path.
// Grid, quality and selection profile come from the user defaults at the moment of the call.
// Progress (the only event): after each window's frame (up to 0.85), then 1.0 once the JPEG is
// written.
// Throws VideoProcessingError::missingInput for a file without a video track,
// VideoProcessingError::exportFailed when a window gives no frame at all or no JPEG can be made,
// the reading error for a file that is not media; nothing is written on any failure.
QString exportSheet(const QString& input, const RunEvents& events = {});

}  // namespace kivo::VideoThumbExporter
