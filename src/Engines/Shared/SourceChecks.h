#pragma once

// The checks a route runs on its source before any work: that its data reaches the end its
// header gives (SourceCompleteness) and that it decodes over the stretch the route reads, its
// sound decoded through and its picture packets whole (SourceDamage). A route that re-encodes or
// copies a source whose data is missing or damaged would write held pictures, silence or the
// damage itself into a file it reports done; it refuses the source in words instead.

#include <QString>

#include <optional>

namespace kivo::SourceChecks {

// Throws the refusal of `source`: cut short first, then damaged (EngineError naming the file and
// the second). `upTo`: the route reads only the source's first seconds (a cut). A file that
// cannot be opened is left to the engine's own probe. Throws CancellationError.
void requireReadable(const QString& source, std::optional<double> upTo = std::nullopt);

}  // namespace kivo::SourceChecks
