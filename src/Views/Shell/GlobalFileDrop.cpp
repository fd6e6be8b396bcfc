#include "Views/Shell/GlobalFileDrop.h"

#include "Library/DroppedURLResolver.h"
#include "Models/KivoVideoNotifications.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Task.h"

namespace kivo::GlobalFileDrop {

namespace {

QStringList localPaths(const QList<QUrl>& urls) {
    QStringList paths;
    for (const QUrl& url : urls) {
        const QString path = DroppedURLResolver::pathForDroppedURL(url);
        if (!path.isEmpty()) paths << path;
    }
    return paths;
}

void post(const QStringList& paths) {
    if (paths.isEmpty()) return;
    NotificationCenter::defaultCenter().post(KivoVideoNotifications::kivoVideoGlobalFileDrop(), {},
                                             {{QString::fromLatin1(KivoVideoNotifications::urlsKey), paths}});
}

// Counts the stage's view changes; read and written on the GUI thread only.
quint64 stageGeneration = 0;

}  // namespace

void stageChanged() { ++stageGeneration; }

bool acceptsDrop(const QList<QUrl>& urls) { return !localPaths(urls).isEmpty(); }

QStringList loadDroppedFileURLs(const QList<QUrl>& urls) {
    return DroppedURLResolver::expandVideoURLs(localPaths(urls));
}

bool handle(const QList<QUrl>& urls) {
    const QStringList paths = localPaths(urls);
    if (paths.isEmpty()) return false;
    // Folders may be large: scan them off the GUI thread, then post there. The group joins
    // its scans when the program ends (quitting cancels them first).
    static TaskGroup scans("dropped folder scan");
    const quint64 generation = stageGeneration;
    scans.start([paths, generation] {
        const QStringList videos = DroppedURLResolver::expandVideoURLs(paths);
        MainThread::post([videos, generation] {
            if (generation == stageGeneration) post(videos);
        });
    });
    return true;
}

void postOpenedFiles(const QStringList& paths) { post(paths); }

}  // namespace kivo::GlobalFileDrop
