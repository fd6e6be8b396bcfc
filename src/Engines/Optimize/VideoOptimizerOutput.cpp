// Where Smart Optimize's results end up: the fast path's copy and backup names, and the output
// policy applied to a new file that passed its checks.

#include "Engines/Optimize/VideoOptimizerInternal.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/FileOps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

namespace kivo::VideoOptimizer {

namespace {

Error fileError(const QString& what, const QString& path, int code) {
    return Error(QStringLiteral("KivoVideo.VideoOptimizer"), code, QStringLiteral("%1 \u201c%2\u201d.").arg(what, path));
}

bool occupied(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QString folderOf(const QString& input) { return QFileInfo(input).absolutePath(); }

// The extension of the input, "mp4" when it has none.
QString extensionOf(const QString& input) {
    const QString suffix = QFileInfo(input).suffix();
    return suffix.isEmpty() ? QStringLiteral("mp4") : suffix;
}

// Creates `folder` (and its parents) when missing.
void makeFolder(const QString& folder) {
    if (!QDir().mkpath(folder)) throw fileError(QStringLiteral("Could not create the folder"), folder, EACCES);
}

}  // namespace

std::optional<QString> outputURL(const QString& input, OutputPolicy policy) {
    const QFileInfo info(input);
    const QString base = info.completeBaseName().isEmpty() && info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    const QDir folder(folderOf(input));
    switch (policy) {
    case OutputPolicy::copy: return folder.filePath(base + QStringLiteral(".optimized.mp4"));
    case OutputPolicy::backup: return folder.filePath(QStringLiteral("backup/") + base + QLatin1Char('.') + extensionOf(input));
    case OutputPolicy::overwrite: return std::nullopt;
    }
    return std::nullopt;
}

QString freePath(const QString& path) {
    if (!occupied(path)) return path;
    const QFileInfo info(path);
    const QString base = info.completeBaseName();
    const QString extension = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int number = 2;; ++number) {
        const QString candidate = info.dir().filePath(base + QLatin1Char(' ') + QString::number(number) + extension);
        if (!occupied(candidate)) return candidate;
    }
}

void copyFileAtomically(const QString& source, const QString& destination) {
    const QFileInfo target(destination);
    if (target.isSymLink() || (target.exists() && !target.isFile())) {
        throw fileError(QStringLiteral("Refusing to replace what is not a plain file at"), destination, EEXIST);
    }
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) throw fileError(QStringLiteral("Could not read"), source, EACCES);
    QSaveFile out(destination);
    if (!out.open(QIODevice::WriteOnly)) throw fileError(QStringLiteral("Could not write"), destination, EACCES);
    QByteArray chunk;
    constexpr qint64 chunkSize = 4 * 1024 * 1024;
    while (!in.atEnd()) {
        chunk = in.read(chunkSize);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError) {
            out.cancelWriting();
            throw fileError(QStringLiteral("Could not read"), source, EIO);
        }
        if (out.write(chunk) != chunk.size()) {
            out.cancelWriting();
            throw fileError(QStringLiteral("Could not write"), destination, EIO);
        }
    }
    if (!out.commit()) throw fileError(QStringLiteral("Could not write"), destination, EIO);
}

void finalizeOutput(const Result&, const QString& input, const QString& output, OutputPolicy policy) {
    switch (policy) {
    case OutputPolicy::overwrite:
        // One rename: the source path holds either the original or the whole new file, which
        // takes over the original's permissions.
        if (FileOps::standardizedPath(output) != FileOps::standardizedPath(input)) {
            QFile::setPermissions(output, QFile::permissions(input));
            FileOps::replaceAtomically(output, input);
        }
        return;
    case OutputPolicy::copy:
        return;
    case OutputPolicy::backup: {
        const QString folder = QDir(folderOf(input)).filePath(QStringLiteral("backup"));
        makeFolder(folder);
        // A backup made earlier is never replaced: this one takes a free name beside it.
        copyFileAtomically(input, freePath(QDir(folder).filePath(QFileInfo(input).fileName())));
        return;
    }
    }
}

}  // namespace kivo::VideoOptimizer
