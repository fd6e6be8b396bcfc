#pragma once

// Names of the notifications that cross from one module of the window to another on
// NotificationCenter::defaultCenter(). Each name's string equals its function name.
//
//   kivoVideoDidExport       object: output path (QString)   declared in Models/AppChromeState.h
//   kivoVideoGlobalFileDrop  userInfo "urls": QStringList of absolute paths
//   kivoVideoOpenFiles       no payload ("Open Videos…")
//   kivoVideoRetryCurrent    no payload ("Retry Failed Item")

#include "Models/AppChromeState.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace kivo::KivoVideoNotifications {

inline const QString& kivoVideoGlobalFileDrop() {
    static const QString name = QStringLiteral("kivoVideoGlobalFileDrop");
    return name;
}

inline const QString& kivoVideoOpenFiles() {
    static const QString name = QStringLiteral("kivoVideoOpenFiles");
    return name;
}

inline const QString& kivoVideoRetryCurrent() {
    static const QString name = QStringLiteral("kivoVideoRetryCurrent");
    return name;
}

// The user-info key of the dropped files.
inline constexpr const char* urlsKey = "urls";

// The "urls" entry as a list of paths; absent when there is none or it is not a list of strings
// (observers then ignore the notification).
std::optional<QStringList> droppedURLs(const QVariantMap& userInfo);

}  // namespace kivo::KivoVideoNotifications
