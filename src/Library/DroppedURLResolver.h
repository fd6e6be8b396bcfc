#pragma once

// Turns dropped files and folders into the list of video files to work on: folders are
// replaced by the video files inside them (depth first, Finder-like name order), only the five
// video extensions are kept (in any case), repeats are dropped. Keeps nothing between calls.

#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace kivo::DroppedURLResolver {

// "mp4", "mov", "m4v", "mkv", "avi".
const QSet<QString>& supportedVideoExtensions();

// `urls` are absolute paths in drop order; a path that ends in "/" is a folder and is scanned,
// any other path is taken as a file (not checked on disk) and kept when its extension is a
// video extension. Results are standardized paths ("." and ".." resolved, symlinks kept), each
// once, at its first position; a folder's files stand at the folder's place. Hidden entries are
// skipped; unreadable folders contribute nothing; a folder reached twice (a symlink loop) is
// scanned once.
QStringList expandVideoURLs(const QStringList& urls);
// The same, except that a path taken as a file is kept whatever its extension: the folders are
// replaced by their video files and the mode that gets the list decides which files it takes.
QStringList expandFolders(const QStringList& urls);

// The path for a dropped or picked URL in the form expandVideoURLs expects: an existing folder
// gets its trailing "/". Empty for a URL that is not a local file.
QString pathForDroppedURL(const QUrl& url);

}  // namespace kivo::DroppedURLResolver
