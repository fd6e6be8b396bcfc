#pragma once

// The naming every engine shares: an engine's output beside its input, and the name parts it is
// made of. (The engines' common error, VideoProcessingError, lives in
// Platform/Foundation/VideoErrors.h.)

#include "Platform/Foundation/VideoErrors.h"

#include <QString>

#include <optional>

namespace kivo {

namespace VideoExportNaming {

// The output path in the input's folder, without looking at the disk:
// "<base> <tag>.<ext>", or "<base> copy.<ext>" without a tag. base = the input's file name without
// its last extension; tag = the trimmed explicit suffix, else the trimmed string stored under
// `moduleKey` (for example "kivoVideo.cut.exportSuffix"). In base and tag every "/" and ":"
// becomes "-" and control characters are dropped, so neither can move the output into another
// folder.
QString outputURL(const QString& input, const QString& suffix, const QString& preferredExtension = QStringLiteral("mp4"),
                  const std::optional<QString>& moduleKey = std::nullopt);

}  // namespace VideoExportNaming

namespace Naming {
// "/" and ":" replaced by "-", control characters dropped, then trimmed: a name part that
// stays inside its folder.
QString cleanNamePart(const QString& text);
// The last path component without its last extension ("a.b.mp4" -> "a.b"; ".hidden" stays).
QString baseName(const QString& path);
// folder + "/" + fileName, then "." + extension unless the extension is empty.
QString joinFileName(const QString& folder, const QString& fileName, const QString& extension);
}  // namespace Naming

}  // namespace kivo
