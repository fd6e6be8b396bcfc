/*
 * Takes a drop only as a copy, whatever action was proposed; a source that offers no copy is
 * ignored.
 */
#include "Views/DesignSystem/FileDropAction.h"

#include <QDropEvent>

namespace kivo::FileDropAction {

bool acceptAsCopy(QDropEvent* event) {
    if (!event) return false;
    if (!(event->possibleActions() & Qt::CopyAction)) {
        event->setDropAction(Qt::IgnoreAction);
        event->ignore();
        return false;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return true;
}

}  // namespace kivo::FileDropAction
