#pragma once

// The export steps the cut, the preset encode and the optimize pass-through share: run one export session into it, and report its progress.

#include "Platform/Media/Composition.h"
#include "Platform/Media/ExportSession.h"

#include <QString>

#include <functional>

namespace kivo::ExportSteps {

using Progress = std::function<void(double)>;

// How often the session's progress is read.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// Exports `composition` with `preset` as MPEG-4 with its index at the front into a work file
// beside `output`, renames it to `output` once complete and returns `output` (refusing an output
// equal to `input`, or a folder or symlink there, with VideoProcessingError::exportFailed). The session's progress is passed
// to `progress` on the exporting thread every kProgressInterval, rising only (a value below the
// last one passed is skipped), and never after run() returns; no value is sent for the
// completion itself. A failed export leaves an earlier file at `output` as it was, no work file,
// and throws the session's error. So does a written file with fewer sound tracks than the
// composition has audio tracks with something on them (VideoProcessingError::exportFailed, see
// checkSoundTracks).
QString run(Composition composition, ExportPreset preset, const QString& input, const QString& output,
            const Progress& progress);

// Throws VideoProcessingError::exportFailed ("<output>: 1 sound track of 2") when the file
// `written` holds fewer than `expected` sound tracks; `output` is the name the error gives it.
void checkSoundTracks(const QString& written, qsizetype expected, const QString& output);

}  // namespace kivo::ExportSteps
