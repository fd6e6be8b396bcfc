/*
 * Lays out one compact tile for each dock entry in a column and keeps the tiles in a map by mode.
 * Selection arrives from outside as raw text, while hover comes from the tiles' own callbacks.
 * Both end in refreshMagnification, which works out the size of every tile again from the selected
 * and hovered state. A click only reports the mode through onSelect; the tile's selected look
 * changes when setSelectedModeRaw is called.
 */
#include "Views/Shell/ModeDockView.h"

#include "Views/DesignSystem/DesignPainting.h"
#include "Views/DesignSystem/VedeTheme.h"
#include "Views/Shell/ShellLayout.h"

#include <QPainter>
#include <QVBoxLayout>

namespace kivo {

namespace {

class DockDivider : public QWidget {
public:
    explicit DockDivider(QWidget* parent) : QWidget(parent) { setFixedSize(20, 5); }
    QColor accent = KivoV2::cobalt();

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The line is one pixel high at y = 2, the middle of the five-pixel widget.
        DesignPainting::fillCapsule(painter, QRectF(0, 2, 20, 1), withOpacity(accent, 0.18), QColor(Qt::transparent));
    }
};

}  // namespace

ModeDockView::ModeDockView(QWidget* parent) : ShadowCanvas(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(3, 10, 3, 10);
    column->setSpacing(5);
    for (const ModeDock::Entry& entry : ModeDock::entries()) {
        const AppMode mode = entry.mode;
        // setSelectedModeRaw uses divider_ without a null check, so the entries must contain one
        // that opens a group.
        if (entry.opensGroup) {
            divider_ = new DockDivider(this);
            column->addWidget(divider_, 0, Qt::AlignHCenter);
        }
        auto* button = new SidebarModuleButton(mode, false, this);
        button->setCompact(true);
        if (entry.badge) button->setBadge(QString::fromLatin1(entry.badge));
        button->hoverChanged = [this, mode](bool inside) {
            if (inside) {
                setHoveredMode(mode);
            } else if (hovered_ == mode) {
                setHoveredMode(std::nullopt);
            }
        };
        connect(button, &QAbstractButton::clicked, this, [this, mode] {
            if (onSelect) onSelect(mode);
        });
        buttons_[mode] = button;
        column->addWidget(button, 0, Qt::AlignHCenter);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    ShadowCasting::watch(this);
}

SidebarModuleButton* ModeDockView::button(AppMode mode) const {
    const auto it = buttons_.find(mode);
    return it == buttons_.end() ? nullptr : it->second;
}

void ModeDockView::setSelectedModeRaw(const QString& raw) {
    selectedRaw_ = raw;
    const QColor accent = KivoV2::accent(selectedMode(raw));
    static_cast<DockDivider*>(divider_)->accent = accent;
    divider_->update();
    for (auto& [mode, button] : buttons_) button->setSelectedTile(rawValue(mode) == raw);
    // Must follow the loop above, because the magnification reads each tile's selected flag.
    refreshMagnification();
}

void ModeDockView::setHoveredMode(std::optional<AppMode> mode) {
    hovered_ = mode;
    refreshMagnification();
}

void ModeDockView::setForcedHoverRaw(const QString& raw) {
    // Leaves hovered_ alone, so the magnification computed here still follows the real hover.
    for (auto& [mode, button] : buttons_) button->setForceHovered(rawValue(mode) == raw);
}

void ModeDockView::refreshMagnification() {
    for (auto& [mode, button] : buttons_) {
        button->setMagnification(ModeDock::magnification(mode, button->isSelectedTile(), hovered_));
    }
}

QSize ModeDockView::sizeHint() const { return {70, layout()->sizeHint().height()}; }

std::vector<ShadowSpec> ModeDockView::shadows() const {
    // Uses the same rectangle and radius of 30 as paintCanvas; change them together or the shadow
    // no longer fits the card.
    return {{DesignPainting::roundedRect(QRectF(rect()), 30), blackAt(0.62), 28, QPointF(0, 14)}};
}

void ModeDockView::paintCanvas(QPainter& painter) {
    DesignPainting::fillRounded(painter, QRectF(rect()), 30, QColor::fromRgbF(0.035f, 0.045f, 0.063f), whiteAt(0.07));
}

}  // namespace kivo
