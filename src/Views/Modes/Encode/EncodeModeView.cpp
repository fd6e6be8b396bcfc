/*
 * Puts one pill per encode preset on the screen and keeps the picture in step with an
 * EncodeController. A pill's click only passes its preset to the controller; the selected look is
 * set in refresh, which compares every preset with the one the controller reports. The pills are
 * created in the order of allVideoEncodePresets, and refresh relies on that order when it pairs
 * pill and preset by index.
 */
#include "Views/Modes/Encode/EncodeModeView.h"

#include "Library/EncodeModuleState.h"
#include "Views/DesignSystem/Controls.h"

#include <QHBoxLayout>
#include <QPointer>

namespace kivo {

namespace {

QString presetIcon(VideoEncodePreset preset) {
    switch (preset) {
    case VideoEncodePreset::fast:
        return QStringLiteral("bolt.fill");
    case VideoEncodePreset::balanced:
        return QStringLiteral("dial.medium.fill");
    case VideoEncodePreset::high:
        return QStringLiteral("sparkles");
    }
    // Reached only by a value outside the three presets; the icon name is then empty.
    return {};
}

}  // namespace

EncodeModeView::EncodeModeView(AppChromeState& chrome, EncodeController::Engine engine, QWidget* parent,
                               EncodeModuleState* shared)
    : BatchModeView(AppMode::encode,
                    ModeController::runningOr<EncodeController>(
                        AppMode::encode, chrome, [&] { return new EncodeController(chrome, std::move(engine), shared); }),
                    parent) {
    auto* pills = new QWidget;
    auto* row = new QHBoxLayout(pills);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    for (VideoEncodePreset preset : allVideoEncodePresets()) {
        auto* pill = new SelectionPill(title(preset), presetIcon(preset), false, pills);
        connect(pill, &QAbstractButton::clicked, this, [this, preset] {
            // controller() is asked again at each click because it can return null, and the click
            // then does nothing.
            if (auto* c = controller()) c->setPreset(preset);
        });
        row->addWidget(pill);
        pills_.push_back(pill);
    }
    settings_ = new SettingsDisclosureCard(QStringLiteral("Encode settings"), pills);

    footer_ = makeQueueFooter(controller(), AppMode::encode);
    buildScaffold(settings_, footer_);
    // Comes last because refresh uses the pills and the footer created above.
    refresh();
}

EncodeController* EncodeModeView::controller() const { return static_cast<EncodeController*>(controller_.data()); }

void EncodeModeView::refresh() {
    const EncodeController* c = controller();
    if (!c) return;
    const QColor accent = KivoV2::accent(AppMode::encode);

    DropStageCardState card;
    card.icon = QStringLiteral("film.stack");
    card.title = isTargeted() ? QStringLiteral("Drop to encode") : QStringLiteral("Drop videos");
    card.subtitle = QStringLiteral("Hardware presets, sequential queue.");
    card.detail = c->currentFileName();
    card.chips = c->chips();
    showQueueDropCard(card, *c, accent);

    for (std::size_t i = 0; i < pills_.size(); ++i) {
        // Both sequences have the same order, so index i means the same preset in each.
        pills_[i]->setSelected(allVideoEncodePresets()[i] == c->preset());
    }

    showQueueFooter(footer_, *c, accent);
}

}  // namespace kivo
