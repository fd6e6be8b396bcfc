#pragma once

#include <QString>

namespace kivo::KivoVideoNotifications {

// An export wrote a file; object: the output path (QString). Posted by the mode views and the
// join queue; the shell remembers the file and runs the completion behaviour.
inline const QString& kivoVideoDidExport() {
    static const QString name = QStringLiteral("kivoVideoDidExport");
    return name;
}

}  // namespace kivo::KivoVideoNotifications
