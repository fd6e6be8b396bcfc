#pragma once

// Helpers every engine shares: the holder that lets several callbacks reach one export session,
// the naming of an engine's output beside its input, and two small declarations of the model.
// (The engines' common error, VideoProcessingError, lives in Models/VideoErrors.h.)

#include "Platform/Foundation/VideoErrors.h"

#include <QString>
#include <QStringView>

#include <memory>
#include <optional>
#include <vector>

namespace kivo {

class ExportSession;

// Holds one export session so that the closures around an export (progress polling, completion,
// cancellation) reach the same session. No behaviour of its own.
class ExportSessionBox {
public:
    explicit ExportSessionBox(std::shared_ptr<ExportSession> session) : session_(std::move(session)) {}
    const std::shared_ptr<ExportSession>& session() const { return session_; }

private:
    const std::shared_ptr<ExportSession> session_;
};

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

struct VideoJobResult {
    QString outputURL;
    QString displayName;
};

enum class CutMode { fast, safe };
QString rawValue(CutMode mode);
std::optional<CutMode> cutModeFromRawValue(QStringView raw);
// "Fast", "Safe".
QString title(CutMode mode);
const std::vector<CutMode>& allCutModes();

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
