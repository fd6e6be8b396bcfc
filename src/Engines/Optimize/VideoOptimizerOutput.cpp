// Where Smart Optimize's results end up: the fast path's copy and backup names, and the output
// policy applied to a new file that passed its checks.

#include "Engines/Optimize/VideoOptimizerInternal.h"
#include "Engines/Shared/EngineError.h"
#include "Engines/Shared/SourceReplacement.h"

#include "Engines/Encode/VideoEncoderRoutes.h"
#include "Platform/Foundation/FileOps.h"

#include <QDir>
#include <QFileInfo>

namespace kivo::VideoOptimizer {

namespace {

QString folderOf(const QString& input) { return QFileInfo(input).absolutePath(); }

// The extension of the input, "mp4" when it has none.
QString extensionOf(const QString& input) {
    const QString suffix = QFileInfo(input).suffix();
    return suffix.isEmpty() ? QStringLiteral("mp4") : suffix;
}

// The fast path's copy holds the source's bytes, so its name keeps the source's container: MP4
// family data (.mp4, .m4v, .mov, or no extension) is named ".mp4", any other container (.ts, .mkv,
// .avi, .webm ...) keeps its own extension.
QString copyExtensionOf(const QString& input) {
    const QString suffix = QFileInfo(input).suffix();
    if (suffix.isEmpty() || SourceReplacement::namesMp4Family(input)) return QStringLiteral("mp4");
    return suffix;
}

}  // namespace

std::optional<QString> outputURL(const QString& input, OutputPolicy policy) {
    const QFileInfo info(input);
    const QString base = info.completeBaseName().isEmpty() && info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    const QDir folder(folderOf(input));
    switch (policy) {
    case OutputPolicy::copy: return folder.filePath(base + QStringLiteral(".optimized.") + copyExtensionOf(input));
    case OutputPolicy::backup: return folder.filePath(QStringLiteral("backup/") + base + QLatin1Char('.') + extensionOf(input));
    case OutputPolicy::overwrite: return std::nullopt;
    }
    return std::nullopt;
}

QString encodedOutputURL(const QString& input, OutputPolicy policy) {
    if (policy == OutputPolicy::overwrite) return input;
    const QString output = VideoEncoder::optimizeOutputURL(input);
    if (FileOps::standardizedPath(output) == FileOps::standardizedPath(input)) {
        throw EngineError(EngineErrorCode::outputIsSource, QStringLiteral("The output would replace the source."), output);
    }
    return output;
}

QString finalizeOutput(const QString& finished, const QString& input, const QString& destination, OutputPolicy policy) {
    // One rename puts the checked file in its place; under the overwrite policy the source path
    // holds either the original or the whole new file, which takes over the original's
    // permissions and owner. A backup made earlier is never replaced: this one takes a free name
    // beside it.
    return FileOps::placeOutput({finished, input, destination, policy == OutputPolicy::backup}).output;
}

}  // namespace kivo::VideoOptimizer
