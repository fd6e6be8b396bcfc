/*
 * Remembers the last requested file and serves it to the panel as a one-item data source.
 */
#include "Modes/Join/PreviewPanelController.h"

namespace kivo {

PreviewPanelController& PreviewPanelController::shared() {
    static PreviewPanelController controller;
    return controller;
}

void PreviewPanelController::setPanelProvider(PanelProvider provider) { panelProvider_ = std::move(provider); }

void PreviewPanelController::preview(const QString& url) {
    // Stored before the panel is looked up, so the reload below reads the new file, and the
    // request is kept even without a panel.
    previewURL_ = url;
    PreviewPanel* panel = panelProvider_ ? panelProvider_() : nullptr;
    if (!panel) return;
    panel->setDataSource(this);
    panel->makeKeyAndOrderFront();
    panel->reloadData();
}

int PreviewPanelController::numberOfPreviewItems() const { return previewURL_ ? 1 : 0; }

std::optional<QString> PreviewPanelController::previewItemAt(int) const { return previewURL_; }

}  // namespace kivo
