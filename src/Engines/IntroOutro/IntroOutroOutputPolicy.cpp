/*
 * Decides where the output goes, prepares the logo file and puts the finished video in place.
 * processOnce plans the output path, has checkOutputPlace refuse an unusable one before the costly
 * work starts, and then has the logo scaled for both render routes. The video is written under a
 * hidden temporary name, and finalizeOutput moves it to its final path once finish has checked it.
 * Failed file checks become a PlatformError that carries the errno.
 */
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Render/LogoImage.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace kivo::IntroOutroOverlayEngine::detail {

namespace {

// "/" and ":" become "-", then blanks and line breaks are trimmed from both ends.
QString cleanedNamePart(QString text) {
    // A slash in the suffix setting would otherwise be read as a folder in the output path.
    text.replace(u'/', u'-');
    text.replace(u':', u'-');
    return text.trimmed();
}

// A file operation that failed with `err`: the platform layer's file-system error (the errno in
// its cause).
PlatformError fileError(const QString& what, const QString& path, int err) {
    const QString reason = QString::fromLocal8Bit(std::strerror(err));
    return PlatformError(PlatformErrorCode::fileSystem, QStringLiteral("%1 \u201c%2\u201d: %3").arg(what, path, reason),
                         QStringLiteral("errno %1: %2").arg(err).arg(reason));
}

}  // namespace

QString plannedOutputURL(const QString& input, IntroOutroOutputMode mode) {
    // In the other modes the output takes the source's own path.
    if (mode != IntroOutroOutputMode::copy) return input;
    const QFileInfo info(input);
    const QString base = cleanedNamePart(info.completeBaseName());
    const QString suffix =
        cleanedNamePart(UserDefaults::standard().string(QStringLiteral("kivoVideo.introOutro.exportSuffix")));
    // For "/v/a.b.mov" the result is "/v/a.b_intro.mp4", and with the suffix "x" it is
    // "/v/a.b_intro x.mp4": completeBaseName drops just the last extension.
    const QString tag = suffix.isEmpty() ? QStringLiteral("_intro") : QStringLiteral("_intro ") + suffix;
    return info.absolutePath() + u'/' + base + tag + QStringLiteral(".mp4");
}

QString temporaryOutputURL(const QString& finalOutputURL) {
    // Placed in the final output's folder so that the closing rename stays on one volume. The new
    // UUID keeps runs in the same folder apart.
    return QFileInfo(finalOutputURL).absolutePath() + QStringLiteral("/.") + FileOps::newUuidString() +
           QStringLiteral("-intro-outro.mp4");
}

QString prepareResizedLogo(const QString& logoURL, const IntroOutroSourceInfo& source,
                           const IntroOutroOverlaySettings& settings, const QString& workDirectory) {
    // Sized on the shown frame (see overlayFilter).
    const PixelShape pixels = displayPixelAspect(source);
    const long long target = std::llround(displaySize(source).width() * pixels.ratio() * widthRatio(settings.size));
    const QImage image = LogoImage::read(logoURL);
    if (image.isNull()) throw withCause(IntroOutroError::cannotReadLogo(), QStringLiteral("logo ") + logoURL);
    const long long logoWidth = target < 25 ? 24 : target;
    const double imageWidth = image.width() <= 1 ? 1.0 : static_cast<double>(image.width());
    long long logoHeight = std::llround(image.height() * (static_cast<double>(logoWidth) / imageWidth));
    // A very flat logo can round to a height of 0: 1000x10 scaled to a width of 24 gives 0.24. One
    // line is kept so that the image can still be made.
    if (logoHeight < 2) logoHeight = 1;

    // The height comes from the shown width while the width is the stored one, hence
    // IgnoreAspectRatio. At a pixel ratio of 4/3, a 400x200 logo shown 480 wide is stored as
    // 360x240.
    const QImage scaled = image.convertToFormat(QImage::Format_ARGB32)
                              .scaled(static_cast<int>(storedWidth(logoWidth, pixels)), static_cast<int>(logoHeight),
                                      Qt::IgnoreAspectRatio,
                                      Qt::SmoothTransformation);
    QByteArray png;
    QBuffer buffer(&png);
    if (scaled.isNull() || !buffer.open(QIODevice::WriteOnly) || !scaled.save(&buffer, "PNG") || png.isEmpty()) {
        throw withCause(IntroOutroError::cannotResizeLogo(),
                        QStringLiteral("logo %1 scaled to %2x%3").arg(logoURL).arg(logoWidth).arg(logoHeight));
    }
    const QString output = workDirectory + QStringLiteral("/logo-") + QString::number(logoWidth) + QStringLiteral(".png");
    FileOps::writeFileAtomically(output, png);
    return output;
}

// Runs before probing and rendering, so an output that cannot be written fails early. It creates
// nothing, and an existing regular file at the path is accepted.
void checkOutputPlace(const QString& finalOutputURL, const QString& input, IntroOutroOutputMode mode) {
    const QFileInfo output(finalOutputURL);
    const QString folder = output.absolutePath();
    // The temporary output's name is the longest one the run writes in the folder.
    const QString longestName =
        std::max(output.fileName(), QFileInfo(temporaryOutputURL(finalOutputURL)).fileName(),
                 [](const QString& a, const QString& b) { return QFile::encodeName(a).size() < QFile::encodeName(b).size(); });
    // Names are measured in encoded bytes, as the file system does, so an accented letter can
    // count for more than one. pathconf returns -1 when it fails or knows no limit, and 255 is
    // used then.
    const long nameMax = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
    if (QFile::encodeName(longestName).size() > (nameMax > 0 ? nameMax : 255)) {
        throw fileError(QStringLiteral("Cannot write the output"), finalOutputURL, ENAMETOOLONG);
    }
    if (output.isSymLink() || (output.exists() && !output.isFile())) {
        throw fileError(QStringLiteral("Cannot write the output"), finalOutputURL, output.isDir() ? EISDIR : EEXIST);
    }
    // Creating the temporary file and renaming it both change the folder, which takes write and
    // search permission on the folder itself.
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0) {
        throw fileError(QStringLiteral("Cannot write the output"), finalOutputURL, errno);
    }
    if (mode == IntroOutroOutputMode::backup) {
        const QFileInfo backup(FileOps::backupFolderFor(input));
        if (backup.exists() && !backup.isDir()) {
            throw fileError(QStringLiteral("Could not create the backup folder"), backup.filePath(), ENOTDIR);
        }
        // A backup folder that does not exist yet passes both checks.
        if (backup.isDir() && ::access(QFile::encodeName(backup.filePath()).constData(), W_OK | X_OK) != 0) {
            throw fileError(QStringLiteral("Could not create the backup folder"), backup.filePath(), errno);
        }
    }
}

// Called by finish after the temporary file has been probed and its length checked, and, when it
// replaces the source, its streams too. Nothing at the final path changes before this call.
void finalizeOutput(const QString& tempOutputURL, const QString& finalOutputURL, const QString& input,
                    IntroOutroOutputMode mode) {
    // One rename puts the new file in place: the target is the old file or the whole new one,
    // never missing. A backup is taken first, under a name no earlier backup holds.
    FileOps::placeOutput({tempOutputURL, input, finalOutputURL, mode == IntroOutroOutputMode::backup});
}

}  // namespace kivo::IntroOutroOverlayEngine::detail
