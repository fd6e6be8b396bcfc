/*
 * Builds the text of an ffmpeg concat list, one quoted file entry per input, and writes it to
 * disk. text checks the whole input list before it formats a line, and write relies on this to
 * leave an existing list file untouched when a path is refused.
 */
#include "Services/ConcatList.h"

#include "Platform/Foundation/FileOps.h"

#include <QFileInfo>

namespace kivo {

namespace {
QString visible(QString path) {
    path.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    path.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return path;
}
}  // namespace

ConcatListError::ConcatListError(const QString& path)
    : Error(QStringLiteral("KivoVideo.ConcatList"), 1,
            QStringLiteral("A file whose path contains a line break cannot be joined: %1").arg(visible(path))),
      path_(path) {}

namespace ConcatList {

bool canList(const QString& path) {
    return !path.contains(QLatin1Char('\n')) && !path.contains(QLatin1Char('\r'));
}

std::optional<QString> firstUnlistablePath(const QStringList& inputs) {
    for (const QString& input : inputs) {
        if (!canList(input)) return input;
    }
    return std::nullopt;
}

QString line(const QString& path) {
    // ffmpeg resolves relative entries against the list file's folder, so they are made absolute
    // from the current directory.
    QString absolute = QFileInfo(path).isAbsolute() ? path : QFileInfo(path).absoluteFilePath();
    // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
    absolute.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QStringLiteral("file '") + absolute + QLatin1Char('\'');
}

QByteArray text(const QStringList& inputs) {
    if (const auto bad = firstUnlistablePath(inputs)) throw ConcatListError(*bad);
    QStringList lines;
    lines.reserve(inputs.size());
    for (const QString& input : inputs) lines.append(line(input));
    // The last entry also ends in a newline; no inputs give a lone newline.
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

void write(const QString& listFile, const QStringList& inputs) {
    const QByteArray bytes = text(inputs);  // refuses before anything is written
    FileOps::writeFileAtomically(listFile, bytes);
}

}  // namespace ConcatList

}  // namespace kivo
