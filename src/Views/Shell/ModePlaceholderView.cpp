/*
 * Fills a drop card's state from the mode's icon, texts, highlights and accent, and sets it in the
 * mode's workspace scaffold.
 */
#include "Views/Shell/ModePlaceholderView.h"

#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/DropStageCard.h"

#include <QVBoxLayout>

namespace kivo {

ModePlaceholderView::ModePlaceholderView(AppMode mode, QWidget* parent) : QWidget(parent), mode_(mode) {
    DropStageCardState state;
    state.icon = icon(mode);
    state.title = title(mode);
    state.subtitle = subtitle(mode);
    state.chips = workflowHighlights(mode);
    state.accent = KivoV2::accent(mode);
    auto* card = new DropStageCard(state);
    auto* detail = new QWidget;
    // The scaffold takes a detail widget too; this empty one is held to a single pixel.
    detail->setFixedHeight(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ModuleWorkspaceScaffold(mode, card, detail));
}

}  // namespace kivo
