#include "Views/Shell/GlobalFileDrop.h"

#include "Library/DroppedURLResolver.h"
#include "Models/KivoVideoNotifications.h"
#include "Platform/Foundation/MainThread.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Task.h"

#include <QPointer>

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

// Folders may be large: they are scanned off the GUI thread. The group joins its scans when the
// program ends (quitting cancels them first).
TaskGroup& scans() {
    static TaskGroup group("dropped folder scan");
    return group;
}

}  // namespace

void stageChanged() { ++stageGeneration; }

bool acceptsDrop(const QList<QUrl>& urls) { return !localPaths(urls).isEmpty(); }

QStringList loadDroppedFileURLs(const QList<QUrl>& urls) {
    return DroppedURLResolver::expandVideoURLs(localPaths(urls));
}

bool route(const QList<QUrl>& urls, Keep keep, const QObject* receiver, std::function<void(const QStringList&)> apply) {
    const QStringList paths = localPaths(urls);
    if (paths.isEmpty()) return false;
    // Scanned off the GUI thread, then the files are handed on there.
    const quint64 generation = stageGeneration;
    const QPointer<const QObject> alive(receiver);
    const bool hasReceiver = receiver != nullptr;
    scans().start([paths, keep, generation, alive, hasReceiver, apply = std::move(apply)] {
        const QStringList files = keep == Keep::videos ? DroppedURLResolver::expandVideoURLs(paths)
                                                       : DroppedURLResolver::expandFolders(paths);
        MainThread::post([files, generation, alive, hasReceiver, apply] {
            if (generation != stageGeneration || (hasReceiver && !alive) || files.isEmpty()) return;
            apply(files);
        });
    });
    return true;
}

bool handle(const QList<QUrl>& urls) { return route(urls, Keep::videos, nullptr, &post); }

void waitForScans() { scans().wait(); }

void postOpenedFiles(const QStringList& paths) {
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    route(urls, Keep::asDropped, nullptr, &post);
}

}  // namespace kivo::GlobalFileDrop
