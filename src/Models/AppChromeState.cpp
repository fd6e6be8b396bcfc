/*
 * Stores the window state, announcing writes through changed(), and reduces overlapping batches to
 * one running flag. Two starts followed by two ends emit batchRunningChanged() twice: at 0 to 1
 * and at 1 to 0.
 */
#include "Models/AppChromeState.h"

namespace kivo {

void AppChromeState::setLastWorkingDirectory(std::optional<QString> folder) {
    lastWorkingDirectory_ = std::move(folder);
    emit changed();
}

void AppChromeState::setLastExportedURL(std::optional<QString> path) {
    lastExportedURL_ = std::move(path);
    emit changed();
}

void AppChromeState::setShowingSettings(bool showing) {
    isShowingSettings_ = showing;
    emit changed();
}

void AppChromeState::setInspectorVisible(bool visible) {
    isInspectorVisible_ = visible;
    emit changed();
}

void AppChromeState::setSidebarCollapsed(bool collapsed) {
    isSidebarCollapsed_ = collapsed;
    emit changed();
}

void AppChromeState::batchStarted() {
    if (++runningBatches_ == 1) emit batchRunningChanged();
}

void AppChromeState::batchEnded() {
    // An unmatched end stops here: a count of -1 would make the next start reach 0, not 1, and
    // emit nothing.
    if (runningBatches_ == 0) return;
    if (--runningBatches_ == 0) emit batchRunningChanged();
}

}  // namespace kivo
