/*
 * Gives the contact-sheet screen a new controller in its faceFind configuration and puts a fixed
 * title row into the footer.
 */
#include "Views/Modes/FaceFind/FaceFindModeView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kivo {

FaceFindModeView::FaceFindModeView(AppChromeState& chrome, UserDefaults& defaults,
                                   ContactSheetController::Exporter exporter, QWidget* parent)
    : ContactSheetModeView(AppMode::faceFind,
                           new ContactSheetController(ContactSheetController::Configuration::faceFind, chrome, defaults,
                                                      std::move(exporter)),
                           parent) {
    auto* header = new QWidget;
    header->setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(textLabel(QStringLiteral("Face Find"), 13, QFont::DemiBold, false));
    titles->addWidget(textLabel(QStringLiteral("Active preset: 3x3 face-sheet"), 10, QFont::Medium, true));
    row->addLayout(titles);
    // The stretch takes the spare width, so the titles stay left and "Face-first" goes to the
    // right edge.
    row->addStretch();
    row->addWidget(textLabel(QStringLiteral("Face-first"), 11, QFont::DemiBold, true), 0, Qt::AlignVCenter);
    // Index 0 puts the header above what the footer's layout already holds.
    footer()->contentLayout()->insertWidget(0, header);
    // This class has no refresh of its own; the inherited one runs.
    refresh();
}

}  // namespace kivo
