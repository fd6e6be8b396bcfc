#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Render/LogoImage.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kivo::IntroOutroOverlayEngine::detail {

namespace {

// "/" and ":" become "-", then blanks and line breaks are trimmed from both ends.
QString cleanedNamePart(QString text) {
    text.replace(u'/', u'-');
    text.replace(u':', u'-');
    return text.trimmed();
}

Error fileError(const QString& what, const QString& path, int err) {
    return Error(QStringLiteral("NSPOSIXErrorDomain"), err,
                 QStringLiteral("%1 \u201c%2\u201d: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(err))));
}

// "<name>", then "<base> 2.<ext>", "<base> 3.<ext>", ... inside the folder.
QString backupCandidate(const QString& folder, const QFileInfo& input, int number) {
    if (number == 1) return folder + u'/' + input.fileName();
    const QString suffix = input.suffix();
    const QString base = suffix.isEmpty() ? input.fileName() : input.completeBaseName();
    return folder + u'/' + base + u' ' + QString::number(number) + (suffix.isEmpty() ? QString() : u'.' + suffix);
}

// Gives the input a second name in the backup folder, under a name no file holds yet; the input
// itself stays in place. Returns the backup's path.
QString linkIntoBackup(const QString& input, const QString& folder) {
    const QFileInfo info(input);
    const QByteArray from = QFile::encodeName(input);
    for (int number = 1; number < 10000; ++number) {
        const QString candidate = backupCandidate(folder, info, number);
        if (::link(from.constData(), QFile::encodeName(candidate).constData()) == 0) return candidate;
        if (errno != EEXIST) return {};
    }
    throw fileError(QStringLiteral("No free backup name for"), input, EEXIST);
}

// For file systems without hard links: moves the input into the backup folder under a free name.
QString moveIntoBackup(const QString& input, const QString& folder) {
    const QFileInfo info(input);
    const QByteArray from = QFile::encodeName(input);
    for (int number = 1; number < 10000; ++number) {
        const QString candidate = backupCandidate(folder, info, number);
        const QByteArray to = QFile::encodeName(candidate);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return candidate;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) throw fileError(QStringLiteral("Could not back up"), input, errno);
        // No atomic no-replace rename here: take the name only when nothing holds it.
        if (QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink()) continue;
        if (::rename(from.constData(), to.constData()) == 0) return candidate;
        throw fileError(QStringLiteral("Could not back up"), input, errno);
    }
    throw fileError(QStringLiteral("No free backup name for"), input, EEXIST);
}

void finalizeBackup(const QString& tempOutputURL, const QString& finalOutputURL, const QString& input) {
    const QString folder = QFileInfo(input).absolutePath() + QStringLiteral("/backup");
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        throw fileError(QStringLiteral("Could not create the backup folder"), folder, EEXIST);
    }
    if (const QString linked = linkIntoBackup(input, folder); !linked.isEmpty()) {
        try {
            FileOps::replaceAtomically(tempOutputURL, finalOutputURL);
        } catch (...) {
            FileOps::removeFile(linked);  // the input is still in its place
            throw;
        }
        return;
    }
    const QString moved = moveIntoBackup(input, folder);
    try {
        FileOps::replaceAtomically(tempOutputURL, finalOutputURL);
    } catch (...) {
        ::rename(QFile::encodeName(moved).constData(), QFile::encodeName(input).constData());
        throw;
    }
}

}  // namespace

QString plannedOutputURL(const QString& input, IntroOutroOutputMode mode) {
    if (mode != IntroOutroOutputMode::copy) return input;
    const QFileInfo info(input);
    const QString base = cleanedNamePart(info.completeBaseName());
    const QString suffix =
        cleanedNamePart(UserDefaults::standard().string(QStringLiteral("kivoVideo.introOutro.exportSuffix")));
    const QString tag = suffix.isEmpty() ? QStringLiteral("_intro") : QStringLiteral("_intro ") + suffix;
    return info.absolutePath() + u'/' + base + tag + QStringLiteral(".mp4");
}

QString temporaryOutputURL(const QString& finalOutputURL) {
    return QFileInfo(finalOutputURL).absolutePath() + QStringLiteral("/.") + FileOps::newUuidString() +
           QStringLiteral("-intro-outro.mp4");
}

QString prepareResizedLogo(const QString& logoURL, const IntroOutroSourceInfo& source,
                           const IntroOutroOverlaySettings& settings, const QString& workDirectory) {
    const long long target = std::llround(displaySize(source).width() * widthRatio(settings.size));
    const QImage image = LogoImage::read(logoURL);
    if (image.isNull()) throw withCause(IntroOutroError::cannotReadLogo(), QStringLiteral("logo ") + logoURL);
    const long long logoWidth = target < 25 ? 24 : target;
    const double imageWidth = image.width() <= 1 ? 1.0 : static_cast<double>(image.width());
    long long logoHeight = std::llround(image.height() * (static_cast<double>(logoWidth) / imageWidth));
    if (logoHeight < 2) logoHeight = 1;

    const QImage scaled = image.convertToFormat(QImage::Format_ARGB32)
                              .scaled(static_cast<int>(logoWidth), static_cast<int>(logoHeight), Qt::IgnoreAspectRatio,
                                      Qt::SmoothTransformation);
    QByteArray png;
    QBuffer buffer(&png);
    if (scaled.isNull() || !buffer.open(QIODevice::WriteOnly) || !scaled.save(&buffer, "PNG") || png.isEmpty()) {
        throw IntroOutroError::cannotResizeLogo();
    }
    const QString output = workDirectory + QStringLiteral("/logo-") + QString::number(logoWidth) + QStringLiteral(".png");
    FileOps::writeFileAtomically(output, png);
    return output;
}

void checkOutputPlace(const QString& finalOutputURL, const QString& input, IntroOutroOutputMode mode) {
    const QFileInfo output(finalOutputURL);
    const QString folder = output.absolutePath();
    // The temporary output's name is the longest one the run writes in the folder.
    const QString longestName =
        std::max(output.fileName(), QFileInfo(temporaryOutputURL(finalOutputURL)).fileName(),
                 [](const QString& a, const QString& b) { return QFile::encodeName(a).size() < QFile::encodeName(b).size(); });
    const long nameMax = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
    if (QFile::encodeName(longestName).size() > (nameMax > 0 ? nameMax : 255)) {
        throw fileError(QStringLiteral("Cannot write the output"), finalOutputURL, ENAMETOOLONG);
    }
    if (output.isSymLink() || (output.exists() && !output.isFile())) {
        throw fileError(QStringLiteral("Cannot write the output"), finalOutputURL, output.isDir() ? EISDIR : EEXIST);
    }
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0) {
        throw fileError(QStringLiteral("Cannot write the output"), finalOutputURL, errno);
    }
    if (mode == IntroOutroOutputMode::backup) {
        const QFileInfo backup(QFileInfo(input).absolutePath() + QStringLiteral("/backup"));
        if (backup.exists() && !backup.isDir()) {
            throw fileError(QStringLiteral("Could not create the backup folder"), backup.filePath(), ENOTDIR);
        }
        if (backup.isDir() && ::access(QFile::encodeName(backup.filePath()).constData(), W_OK | X_OK) != 0) {
            throw fileError(QStringLiteral("Could not create the backup folder"), backup.filePath(), errno);
        }
    }
}

void finalizeOutput(const QString& tempOutputURL, const QString& finalOutputURL, const QString& input,
                    IntroOutroOutputMode mode) {
    switch (mode) {
    case IntroOutroOutputMode::copy:
    case IntroOutroOutputMode::overwrite:
        // One rename: the target is the old file or the whole new one, never missing.
        FileOps::replaceAtomically(tempOutputURL, finalOutputURL);
        return;
    case IntroOutroOutputMode::backup:
        finalizeBackup(tempOutputURL, finalOutputURL, input);
        return;
    }
}

}  // namespace kivo::IntroOutroOverlayEngine::detail
