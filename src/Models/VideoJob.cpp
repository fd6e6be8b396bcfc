/*
 * Builds an output path beside its input from a cleaned base name and a tag. The input loses its
 * folder and last extension, both name parts are cleaned separately, and only then are folder,
 * name and new extension joined, so the separators added here are not themselves replaced.
 */
#include "Models/VideoJob.h"

#include "Platform/Foundation/UserDefaults.h"

#include <QFileInfo>

namespace kivo {

namespace Naming {

QString cleanNamePart(const QString& text) {
    QString cleaned = text;
    cleaned.replace(QLatin1Char('/'), QLatin1Char('-'));
    cleaned.replace(QLatin1Char(':'), QLatin1Char('-'));
    // Control characters (tabs, line breaks, escapes) have no place in a file name.
    cleaned.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    // Trimming comes last because dropping a control character at either end can expose a blank.
    return cleaned.trimmed();
}

QString baseName(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

QString joinFileName(const QString& folder, const QString& fileName, const QString& extension) {
    // The check keeps the root folder "/" from producing "//name".
    QString result = folder.endsWith(QLatin1Char('/')) ? folder + fileName : folder + QLatin1Char('/') + fileName;
    if (!extension.isEmpty()) result += QLatin1Char('.') + extension;
    return result;
}

}  // namespace Naming

namespace VideoExportNaming {

QString outputURL(const QString& input, const QString& suffix, const QString& preferredExtension,
                  const std::optional<QString>& moduleKey) {
    const QString base = Naming::cleanNamePart(Naming::baseName(input));
    QString tag;
    if (moduleKey) tag = Naming::cleanNamePart(UserDefaults::standard().string(*moduleKey));
    const QString explicitTag = Naming::cleanNamePart(suffix);
    // The explicit suffix is tested after cleaning, so one made only of blanks leaves the stored
    // tag in force. "/v/a:b.mov" with the tag "cut" and extension "mp4" becomes "/v/a-b cut.mp4".
    if (!explicitTag.isEmpty()) tag = explicitTag;
    const QString fileName = tag.isEmpty() ? base + QStringLiteral(" copy") : base + QLatin1Char(' ') + tag;
    return Naming::joinFileName(QFileInfo(input).path(), fileName, preferredExtension);
}

}  // namespace VideoExportNaming

}  // namespace kivo
