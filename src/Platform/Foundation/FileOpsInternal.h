#pragma once

// Shared by the FileOps sources only.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"

namespace kivo::FileOps::detail {

// Runs the test hooks of a step (the step hook, and the before-rename hook for a rename).
void runStepHook(FileStep step);

// A fileSystem error: "<what> “<path>”: <reason>", with the errno and its text as the cause.
PlatformError fileError(const QString& what, const QString& path, int err);

}  // namespace kivo::FileOps::detail
