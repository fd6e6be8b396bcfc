#pragma once

// An engine's output beside its input, named once: the planned name from the settings
// (VideoExportNaming), then the run's claim on it (OutputNames), so that within one run no output
// replaces an input or another output. And the one check of the place before any work.

#include "Platform/Foundation/RunEvents.h"

#include <QString>

namespace kivo::EngineOutput {

// The output `input`'s engine writes: "<base> <suffix>.<extension>" (the suffix stored under
// `suffixKey`, "copy" without one), as claimed in the calling run.
QString planned(const QString& input, const QString& extension, const QString& suffixKey, const RunEvents& events);

// Refuses an output equal to the input, or a folder or a symlink in the output's place
// (VideoProcessingError::exportFailed). An earlier plain file there stays until the finished
// output replaces it with one rename.
void checkPlace(const QString& input, const QString& output);

}  // namespace kivo::EngineOutput
