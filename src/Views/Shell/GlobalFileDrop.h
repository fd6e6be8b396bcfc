#pragma once

// Files dropped anywhere on the window, or chosen with "Open Videos…", become one
// "kivoVideoGlobalFileDrop" event whose "urls" the mode on the stage takes as dropped on it.

#include <QList>
#include <QStringList>
#include <QUrl>

namespace kivo::GlobalFileDrop {

// True when the drop carries at least one local file or folder.
bool acceptsDrop(const QList<QUrl>& urls);
// Accepts or refuses a drop. Accepted: returns at once; the local items, in drop order, are
// expanded to their video files off the GUI thread and posted on the GUI thread (nothing is
// posted when no video remains). Remote and non-file items are left out. A drop whose scan ends
// after the stage showed another view is not posted: its files were meant for the view they were
// dropped on, and the mode now on the stage may act on them in a way the user never chose.
bool handle(const QList<QUrl>& urls);
// The stage now shows another mode's view (GUI thread): scans still running post nothing.
void stageChanged();
// The expansion itself (blocking): local items in drop order, folders replaced by their videos.
QStringList loadDroppedFileURLs(const QList<QUrl>& urls);
// Posts the chosen files of the Open panel as they are, when there are any.
void postOpenedFiles(const QStringList& paths);

}  // namespace kivo::GlobalFileDrop
