/*
 * Picks the name an engine writes to and vets that place on disk. The name comes first from the
 * naming settings and is then claimed for the run; the place check is a separate call that only
 * throws or returns.
 */
#include "Engines/Shared/EngineOutput.h"

#include "Models/VideoJob.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/OutputNames.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QFile>

#include <sys/stat.h>

namespace kivo::EngineOutput {

QString planned(const QString& input, const QString& extension, const QString& suffixKey, const RunEvents& events) {
    return OutputNames::claim(input, VideoExportNaming::outputURL(input, QString(), extension, suffixKey), events);
}

void checkPlace(const QString& input, const QString& output) {
    const auto refuse = [&output](const QString& reason) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, output + QStringLiteral(": ") + reason);
    };
    if (FileOps::standardizedPath(output) == FileOps::standardizedPath(input)) {
        refuse(QStringLiteral("the output would replace the source"));
    }
    struct stat st {};
    // lstat looks at a link itself, not its target, so even a link to a plain file is refused.
    // When lstat fails, as with nothing there yet, the place passes.
    if (::lstat(QFile::encodeName(output).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        refuse(QStringLiteral("a folder or a link is in the output's place"));
    }
}

}  // namespace kivo::EngineOutput
