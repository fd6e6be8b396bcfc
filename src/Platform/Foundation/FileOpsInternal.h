#pragma once

// Shared by the FileOps sources only.

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"

#include <memory>

namespace kivo::FileOps::detail {

// Runs the test hooks of a step (the step hook, and the before-rename hook for a rename).
void runStepHook(FileStep step);

// A fileSystem error: "<what> “<path>”: <reason>", with the errno and its text as the cause; a
// full disk (ENOSPC) has noSpaceCause(path) as both the reason and the cause.
PlatformError fileError(const QString& what, const QString& path, int err);

// Writes `bytes` to a new hidden, recorded work file beside `target`, flushed to disk, and returns
// it for the caller to rename into place; nothing is left behind when it throws.
std::unique_ptr<PartialOutput> writtenBeside(const QString& target, const QByteArray& bytes);

}  // namespace kivo::FileOps::detail
