/*
 * Builds the Thumb screen's own panel and keeps it in step with the controller. Clicks on the
 * pills go to the controller only, and refreshPanel later reads the choice and the preset back to
 * set the texts, the selected pills and the visibility of the preset section. The two pill lists
 * are filled in the order of the lists they come from, and refreshPanel relies on that order.
 */
#include "Views/Modes/Thumb/ThumbModeView.h"

#include "Views/DesignSystem/Controls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace kivo {

namespace {

namespace Base = VideoContactSheetExporterBase;

// "<title>" (13 pt) on the left, and on the right a value over its caption.
QHBoxLayout* headerRow(QLabel* title, QLabel* value, QLabel* caption) {
    // The row and the labels have no parent yet; they get one when the caller adds the row to a
    // layout that belongs to a widget.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(title);
    row->addStretch();
    auto* right = new QVBoxLayout;
    right->setSpacing(2);
    value->setAlignment(Qt::AlignRight);
    caption->setAlignment(Qt::AlignRight);
    right->addWidget(value);
    right->addWidget(caption);
    row->addLayout(right);
    return row;
}

}  // namespace

ThumbModeView::ThumbModeView(AppChromeState& chrome, UserDefaults& defaults, ContactSheetController::Exporter exporter,
                             QWidget* parent)
    : ContactSheetModeView(AppMode::thumb,
                           ModeController::runningOr<ContactSheetController>(AppMode::thumb, chrome,
                                                                             [&] {
                                                                                 // The lambda captures by reference and moves the
                                                                                 // exporter out, so it may run only once and only
                                                                                 // before this constructor returns.
                                                                                 return new ContactSheetController(
                                                                                     ContactSheetController::Configuration::thumb,
                                                                                     chrome, defaults, std::move(exporter));
                                                                             }),
                           parent) {
    // Index 0 puts the panel above what the footer already holds.
    footer()->contentLayout()->insertWidget(0, makePanel());
    // The first refresh has to wait for the panel, since neither base constructor can reach this
    // class's refreshPanel.
    refresh();
}

QWidget* ThumbModeView::makePanel() {
    // The handlers below copy this guarded pointer, not a raw one: when the controller is
    // destroyed it turns null and a click does nothing.
    QPointer<ContactSheetController> c(controller());
    auto* panel = new QWidget;
    panel->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // The mode panel.
    auto* modes = new QVBoxLayout;
    modes->setSpacing(8);
    choiceTitle_ = textLabel(QString(), 11, QFont::DemiBold, false);
    choiceDetail_ = textLabel(QString(), 10, QFont::Medium, true);
    modes->addLayout(headerRow(textLabel(QStringLiteral("Thumb mode"), 13, QFont::DemiBold, false), choiceTitle_,
                               choiceDetail_));
    auto* choiceRow = new QHBoxLayout;
    choiceRow->setSpacing(8);
    for (const ContactSheetController::ModeChoice choice : ContactSheetController::allModeChoices()) {
        auto* pill = new SelectionPill(ContactSheetController::title(choice), QString(), false);
        connect(pill, &QAbstractButton::clicked, this, [c, choice] {
            if (c) c->setModeChoice(choice);
        });
        choiceRow->addWidget(pill, 1);
        // Kept in the order of allModeChoices, because refreshPanel finds a pill's choice by its
        // index.
        choicePills_.push_back(pill);
    }
    modes->addLayout(choiceRow);
    choiceSubtitle_ = textLabel(QString(), 11, QFont::Medium, true);
    modes->addWidget(choiceSubtitle_);
    column->addLayout(modes);

    // The adult preset section, shown while Adult is chosen.
    presetSection_ = new QWidget;
    presetSection_->setAttribute(Qt::WA_TranslucentBackground);
    auto* presets = new QVBoxLayout(presetSection_);
    presets->setContentsMargins(0, 0, 0, 0);
    presets->setSpacing(8);
    presetTitle_ = textLabel(QString(), 11, QFont::DemiBold, false);
    presets->addLayout(headerRow(textLabel(QStringLiteral("Adult mode preset"), 13, QFont::DemiBold, false), presetTitle_,
                                 textLabel(QStringLiteral("Active preset"), 10, QFont::Medium, true)));
    auto* presetRow = new QHBoxLayout;
    presetRow->setSpacing(8);
    for (const Base::AdultModePreset preset : Base::allAdultModePresets()) {
        auto* pill = new SelectionPill(Base::title(preset), QString(), false);
        connect(pill, &QAbstractButton::clicked, this, [c, preset] {
            if (c) c->setAdultModePreset(preset);
        });
        presetRow->addWidget(pill, 1);
        // The same rule as for the choice pills: position i here is position i in
        // allAdultModePresets.
        presetPills_.push_back(pill);
    }
    presets->addLayout(presetRow);
    presetSubtitle_ = textLabel(QString(), 11, QFont::Medium, true);
    presetSubtitle_->setWordWrap(true);
    presets->addWidget(presetSubtitle_);
    column->addWidget(presetSection_);
    return panel;
}

void ThumbModeView::refreshPanel(const ContactSheetController& c) {
    // One label stands for the whole panel: makePanel creates the rest in the same call, before
    // the constructor refreshes.
    if (!choiceTitle_) return;  // still being built
    const ContactSheetController::ModeChoice choice = c.modeChoice();
    choiceTitle_->setText(ContactSheetController::title(choice));
    choiceDetail_->setText(c.choiceDetail());
    choiceSubtitle_->setText(ContactSheetController::subtitle(choice));
    const auto& choices = ContactSheetController::allModeChoices();
    // Each pill is set, not just the new one, so the former choice is cleared too: with choices[2]
    // chosen, pill 2 is selected and the others are not.
    for (std::size_t i = 0; i < choicePills_.size(); ++i) choicePills_[i]->setSelected(choices[i] == choice);

    const bool adult = choice == ContactSheetController::ModeChoice::adult;
    presetSection_->setVisible(adult);
    // The preset is brought up to date even while its section is hidden, so it is already right
    // when Adult is chosen.
    const Base::AdultModePreset preset = c.adultModePreset();
    presetTitle_->setText(Base::title(preset));
    presetSubtitle_->setText(Base::subtitle(preset));
    const auto& all = Base::allAdultModePresets();
    for (std::size_t i = 0; i < presetPills_.size(); ++i) presetPills_[i]->setSelected(all[i] == preset);
}

}  // namespace kivo
