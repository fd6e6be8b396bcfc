#pragma once

// The one route of dropped and opened files. Files dropped anywhere on the window, on the Join
// view, or chosen with "Open Videos…", become one "kivoVideoGlobalFileDrop" event whose "urls" the
// mode on the stage takes as dropped on it; files dropped on a batch mode's own view go to that
// view's controller (its own rules). Either way folders are scanned off the GUI thread first.

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace kivo::GlobalFileDrop {

// Which files of a dropped list a route keeps.
enum class Keep {
    // Files with one of the five video extensions (the global drop).
    videos,
    // Every file as dropped (folders still give their videos): the receiving mode decides.
    asDropped,
};

// The route itself. Accepts or refuses a drop: accepted (some local item) returns true at once;
// the local items, in drop order, are expanded off the GUI thread (folders replaced by their
// videos) and handed to `apply` on the GUI thread, unless `receiver` is gone or the stage showed
// another view meanwhile. Nothing is handed on when no file remains.
bool route(const QList<QUrl>& urls, Keep keep, const QObject* receiver, std::function<void(const QStringList&)> apply);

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
// Blocks until every scan started so far has ended, its files queued for the GUI thread (they
// are handed on, or not, when the GUI thread's loop runs them next).
void waitForScans();
// Posts the chosen files of the Open panel as they are (a chosen folder gives its videos), when
// there are any, through the same route.
void postOpenedFiles(const QStringList& paths);

}  // namespace kivo::GlobalFileDrop
