/*
 * Fills the drop card and the queue footer from the controller, then lets the subclass update its
 * own panel. Each refresh reads the controller's state afresh.
 */
#include "Views/Modes/Thumb/ContactSheetModeView.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeTheme.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace kivo {

ContactSheetModeView::ContactSheetModeView(AppMode mode, ContactSheetController* controller, QWidget* parent)
    : BatchModeView(mode, controller, parent) {
    footer_ = makeQueueFooter(controller, mode);
    // No refresh here: a virtual call from this constructor would not reach the subclass's
    // refreshPanel, so the subclass refreshes once its panel is built.
    buildScaffold(nullptr, footer_);
}

ContactSheetController* ContactSheetModeView::controller() const {
    // The cast holds because the constructor accepts only this controller type; once the
    // controller is gone, it gives null.
    return static_cast<ContactSheetController*>(controller_.data());
}

QLabel* ContactSheetModeView::textLabel(const QString& text, double size, QFont::Weight weight, bool secondary) {
    auto* label = new QLabel(text);
    label->setFont(DesignPainting::font(size, weight));
    const QColor colour = secondary ? VedeTheme::textSecondary() : VedeTheme::textPrimary();
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent").arg(colour.name(QColor::HexArgb)));
    return label;
}

void ContactSheetModeView::refresh() {
    const ContactSheetController* c = controller();
    if (!c) return;
    const QColor accent = KivoV2::accent(mode_);

    DropStageCardState card;
    card.icon = c->icon();
    card.title = c->dropTitle(isTargeted());
    card.subtitle = c->subtitle();
    card.detail = c->scanDetailText();
    card.chips = c->chips();
    showQueueDropCard(card, *c, accent);

    showQueueFooter(footer_, *c, accent);
    refreshPanel(*c);
}

}  // namespace kivo
