/*
 * Walks the given paths in order, with one Scan carrying the result, both duplicate checks and the
 * collator through the recursion. A trailing "/" alone decides whether a given path goes to
 * collectDirectory or is taken as a file; pathForDroppedURL adds that slash for folders found on
 * disk. The two expand functions differ only in what they do with a path taken as a file, since
 * files found inside folders pass the extension test in both.
 */
#include "Library/DroppedURLResolver.h"

#include "Platform/Foundation/FileOps.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>

namespace kivo::DroppedURLResolver {

namespace {

QCollator finderCollator() {
    // Numeric mode needs a real locale; English gives the Finder's order even when the process
    // runs under the C locale. One collator per call: QCollator is not safe to share between
    // threads.
    QCollator collator{QLocale(QLocale::English)};
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

// State of one expand call. The two sets compare differently: a file reached under two symlinked
// names stays in the result twice, while a folder reached that way is scanned once.
struct Scan {
    QSet<QString> seen;            // standardized paths already in the result
    QSet<QString> visitedFolders;  // canonical paths of folders already scanned
    QStringList result;
    QCollator collator = finderCollator();
};

// Only a point after the first character starts an extension: "Clip.MP4" gives "mp4", while ".mp4"
// and "clip" give an empty string, which is not in the supported set.
QString lowerExtension(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot + 1).toLower() : QString();
}

void keep(const QString& path, Scan& scan) {
    const QString key = FileOps::standardizedPath(path);
    if (scan.seen.contains(key)) return;
    scan.seen.insert(key);
    scan.result.append(key);
}

void acceptFile(const QString& path, Scan& scan) {
    if (supportedVideoExtensions().contains(lowerExtension(path))) keep(path, scan);
}


void collectDirectory(const QString& folder, Scan& scan) {
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty() || scan.visitedFolders.contains(canonical)) return;
    // Recorded before the recursion, so a link inside the folder that leads back to it ends at the
    // check above instead of recursing without end.
    scan.visitedFolders.insert(canonical);

    QDir dir(folder);
    // Without QDir::Hidden, entries whose names begin with a point are left out.
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    std::vector<QString> sorted(names.begin(), names.end());
    const QCollator& collator = scan.collator;
    // Files and folders are sorted together, "clip2" before "clip10". Names that compare equal,
    // such as "A.mp4" and "a.mp4", keep the order of the listing.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });

    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    for (const QString& name : sorted) {
        const QString path = prefix + name;
        const QFileInfo info(path);  // follows symlinks
        // QDir::System also lists broken symlinks, which are dropped here.
        if (!info.exists()) continue;
        if (info.isDir()) {
            collectDirectory(path, scan);
        } else {
            acceptFile(path, scan);
        }
    }
}

}  // namespace

const QSet<QString>& supportedVideoExtensions() {
    static const QSet<QString> extensions{QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("m4v"),
                                          QStringLiteral("mkv"), QStringLiteral("avi")};
    return extensions;
}

QStringList expandVideoURLs(const QStringList& urls) {
    Scan scan;
    for (const QString& url : urls) {
        if (url.endsWith(QLatin1Char('/'))) {
            collectDirectory(url, scan);
        } else {
            acceptFile(url, scan);
        }
    }
    return scan.result;
}

QStringList expandFolders(const QStringList& urls) {
    Scan scan;
    for (const QString& url : urls) {
        if (url.endsWith(QLatin1Char('/'))) {
            collectDirectory(url, scan);
        } else {
            keep(url, scan);
        }
    }
    return scan.result;
}

QString pathForDroppedURL(const QUrl& url) {
    if (!url.isLocalFile()) return {};
    QString path = url.toLocalFile();
    if (path.isEmpty()) return {};
    if (!path.endsWith(QLatin1Char('/')) && QFileInfo(path).isDir()) path += QLatin1Char('/');
    return path;
}

}  // namespace kivo::DroppedURLResolver
