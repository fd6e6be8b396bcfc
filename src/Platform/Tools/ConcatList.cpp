/*
 * Turns input paths, with optional durations, into the text of a concat list and writes it to
 * disk. The plain-path functions wrap their inputs as entries without a duration, so one function
 * builds the text for both forms. That function checks every path before it formats the first
 * line, and the write functions finish the text before they open the file step, so a refused path
 * leaves an existing list file as it was.
 */
#include "Platform/Tools/ConcatList.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"

#include <QFileInfo>

namespace kivo {

namespace {
// Used for the error message only; a raw line break would split the message over several lines.
QString visible(QString path) {
    path.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    path.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return path;
}
}  // namespace

ConcatListError::ConcatListError(const QString& path)
    : PlatformError(PlatformErrorCode::unlistablePath,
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
    // A relative path is resolved against the process's current directory at this moment; an
    // absolute one is kept exactly as given.
    QString absolute = QFileInfo(path).isAbsolute() ? path : QFileInfo(path).absoluteFilePath();
    // Inside single quotes a quote can't be escaped, so it closes the string, adds an escaped
    // quote and reopens it: it's.mp4 becomes it'\''s.mp4.
    absolute.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QStringLiteral("file '") + absolute + QLatin1Char('\'');
}

QByteArray text(const QStringList& inputs) {
    std::vector<Entry> entries;
    entries.reserve(inputs.size());
    for (const QString& input : inputs) entries.push_back({input, std::nullopt});
    return entriesText(entries);
}

QByteArray entriesText(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        if (!canList(entry.path)) throw ConcatListError(entry.path);
    }
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(entries.size()));
    for (const Entry& entry : entries) {
        lines.append(line(entry.path));
        // Microseconds: the demuxer's own time unit.
        if (entry.duration && *entry.duration > 0) {
            // A duration of 2.5 gives "duration 2.500000"; zero, negative and NaN values fail the
            // test above and write no line.
            lines.append(QStringLiteral("duration ") + Numbers::fixed(*entry.duration, 6));
        }
    }
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

void write(const QString& listFile, const QStringList& inputs) {
    const QByteArray bytes = text(inputs);  // refuses before anything is written
    FileOps::writeFileAtomically(listFile, bytes);
}

void writeEntries(const QString& listFile, const std::vector<Entry>& entries) {
    const QByteArray bytes = entriesText(entries);  // refuses before anything is written
    FileOps::writeFileAtomically(listFile, bytes);
}

}  // namespace ConcatList

}  // namespace kivo
