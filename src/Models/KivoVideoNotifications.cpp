/*
 * Reads the file paths out of a drop notification's payload, accepting either a string list or a
 * generic list that holds only strings.
 */
#include "Models/KivoVideoNotifications.h"

#include <QMetaType>

namespace kivo::KivoVideoNotifications {

std::optional<QStringList> droppedURLs(const QVariantMap& userInfo) {
    const auto it = userInfo.constFind(QLatin1String(urlsKey));
    if (it == userInfo.constEnd()) return std::nullopt;
    const QVariant& value = it.value();
    // Exact types are compared because QVariant would also convert a lone string into a
    // one-element list.
    if (value.metaType() == QMetaType::fromType<QStringList>()) return value.toStringList();
    if (value.metaType() == QMetaType::fromType<QVariantList>()) {
        QStringList paths;
        for (const QVariant& element : value.toList()) {
            // One element of another type rejects the whole list, whereas an empty list is
            // accepted and returns no paths.
            if (element.metaType() != QMetaType::fromType<QString>()) return std::nullopt;
            paths << element.toString();
        }
        return paths;
    }
    return std::nullopt;
}

}  // namespace kivo::KivoVideoNotifications
