/*
 * Turns the stored choice of sheet and preset into one export job per file and into the texts the
 * drop card shows. The choices live in the defaults store and not in members, so each read parses
 * the stored text and falls back when it matches nothing. The shared queue calls jobFor() for a
 * file, and the job takes with it copies of all it needs. Changes of the watched keys come back as
 * changed(), which makes the view read the texts again.
 */
#include "Modes/Thumb/ContactSheetController.h"

#include "Engines/ContactSheets/FaceFindExporter.h"
#include "Engines/ContactSheets/VideoThumbExporter.h"
#include "Models/VideoJob.h"
#include "Modes/Thumb/ContactSheetPresenters.h"

#include <QFileInfo>

#include <algorithm>

namespace kivo {

namespace {

namespace Base = VideoContactSheetExporterBase;
using Self = ContactSheetController;

QString key(const char* k) { return QString::fromLatin1(k); }

// Stands in when the constructor gets no exporter. The face-find exporter takes the log callback
// as a separate argument besides the events.
QString realExport(const QString& input, Self::Sheet sheet, const RunEvents& events) {
    if (sheet == Self::Sheet::thumb) return VideoThumbExporter::exportSheet(input, events);
    return FaceFindExporter::exportSheet(input, events, events.log);
}

}  // namespace

// The base class is built before configuration_ is set, so the status, texts and name handed to it
// are picked from the parameter.
Self::ContactSheetController(Configuration configuration, AppChromeState& chrome, UserDefaults& defaults,
                             Exporter exporter)
    : BatchQueueController(chrome, ContactSheetPresenters::initialStatus(configuration == Configuration::faceFind),
                           Policy::chain, ContactSheetPresenters::queueTexts(configuration == Configuration::faceFind),
                           configuration == Configuration::thumb ? "thumb" : "facefind"),
      configuration_(configuration),
      defaults_(defaults),
      exporter_(exporter ? std::move(exporter) : Exporter(&realExport)) {
    // The inspector and the settings sheet edit the same keys: the card follows at once.
    connect(&defaults_, &UserDefaults::valueChanged, this, [this](const QString& changedKey) {
        // Other keys in the same store are ignored, so unrelated settings do not redraw the card.
        for (const char* watched : {modeChoiceKey, Base::adultModePresetKey, thumbGridSideKey, faceFindGridSideKey}) {
            if (changedKey == key(watched)) {
                emit changed();
                return;
            }
        }
    });
}

const std::vector<Self::ModeChoice>& Self::allModeChoices() {
    static const std::vector<ModeChoice> all{ModeChoice::thumb, ModeChoice::face, ModeChoice::adult};
    return all;
}

QString Self::rawValue(ModeChoice choice) {
    switch (choice) {
    case ModeChoice::thumb: return QStringLiteral("thumb");
    case ModeChoice::face: return QStringLiteral("face");
    case ModeChoice::adult: return QStringLiteral("adult");
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new choice is left out.
    return QStringLiteral("thumb");
}

std::optional<Self::ModeChoice> Self::modeChoiceFromRawValue(QStringView raw) {
    for (ModeChoice choice : allModeChoices()) {
        // The match is exact, letter case included: "face" gives the Face choice, while "Face"
        // gives none, and modeChoice() then reads it as Thumb.
        if (raw == rawValue(choice)) return choice;
    }
    return std::nullopt;
}

QString Self::title(ModeChoice choice) { return ContactSheetPresenters::choiceTitle(choice); }

QString Self::subtitle(ModeChoice choice) { return ContactSheetPresenters::choiceSubtitle(choice); }

Self::ModeChoice Self::modeChoice() const {
    return modeChoiceFromRawValue(defaults_.string(key(modeChoiceKey))).value_or(ModeChoice::thumb);
}

void Self::setModeChoice(ModeChoice choice) {
    // Stored even when it reads the same (an unknown stored value becomes a real choice).
    defaults_.setValue(key(modeChoiceKey), rawValue(choice));
    // Emitted here as well as on the store's signal, so the view refreshes even if the stored text
    // stays the same.
    emit changed();
}

Self::AdultModePreset Self::adultModePreset() const {
    return Base::adultModePresetFromRawValue(defaults_.string(key(Base::adultModePresetKey)))
        .value_or(AdultModePreset::showcase);
}

void Self::setAdultModePreset(AdultModePreset preset) {
    defaults_.setValue(key(Base::adultModePresetKey), Base::rawValue(preset));
    emit changed();
}

QString Self::icon() const { return ContactSheetPresenters::icon(configuration_ == Configuration::faceFind); }

QString Self::dropTitle(bool isTargeted) const {
    return ContactSheetPresenters::dropTitle(configuration_ == Configuration::faceFind, isTargeted);
}

QString Self::subtitle() const {
    return ContactSheetPresenters::subtitle(configuration_ == Configuration::faceFind, modeChoice());
}

QString Self::choiceDetail() const { return ContactSheetPresenters::choiceDetail(modeChoice(), adultModePreset()); }

int Self::gridSide() const {
    // As the exporter reads it: the stored side held within 2...5, else 2 (thumb) or 3 (face).
    const bool face = configuration_ == Configuration::faceFind || modeChoice() == ModeChoice::face;
    const int stored = defaults_.intValue(key(face ? faceFindGridSideKey : thumbGridSideKey), 0);
    // Zero or less counts as not set and takes the default below. Anything else is clamped: for a
    // face sheet 1 becomes 2, 4 stays 4 and 9 becomes 5, while 0 gives 3.
    if (stored >= 1) return std::clamp(stored, 2, 5);
    return face ? 3 : 2;
}

QStringList Self::chips() const {
    return ContactSheetPresenters::chips(configuration_ == Configuration::faceFind, modeChoice(), gridSide());
}

std::optional<QString> Self::scanDetailText() const {
    // The scan count and the batch come from the shared queue; the presenter decides which of the
    // two is shown.
    return ContactSheetPresenters::scanDetail(lastScanCount(), batchURLs());
}

void Self::acceptViewDrop(const QStringList& urls) {
    if (urls.isEmpty()) return;
    // Cleared before the files are handed on, so an error set while they are accepted would stay
    // visible. An empty drop has already returned and leaves the old message alone.
    state().setErrorMessage(std::nullopt);
    acceptDroppedURLs(urls);
}

BatchQueueController::FileJob Self::jobFor(const QString& input) {
    // The exporter names its sheet and writes it with one rename: nothing to guard here.
    FileJob job;
    job.log = [this](const QString& line) { state().appendLogLine(line, 12); };
    // Copied to a local so that the work captures the function and not the controller: the work
    // runs on the batch's task and must not reach into members that belong to the controller's
    // thread.
    const Exporter exporter = exporter_;
    if (configuration_ == Configuration::faceFind) {
        // The exporter as it is: it reads the adult-mode settings as stored.
        job.work = [exporter, input](const RunEvents& events) { return exporter(input, Sheet::faceFind, events); };
        return job;
    }

    // The choice and preset in force when the file starts.
    const ModeChoice choice = modeChoice();
    // Adult has no sheet of its own: it uses the thumb exporter with the adult profile, and only
    // Face goes to the face-find exporter.
    const Sheet sheet = choice == ModeChoice::face ? Sheet::faceFind : Sheet::thumb;
    const Base::ThumbSelectionProfile profile = choice == ModeChoice::adult ? Base::ThumbSelectionProfile::adult
                                                : choice == ModeChoice::face ? Base::ThumbSelectionProfile::face
                                                                             : Base::ThumbSelectionProfile::thumb;
    const bool adult = choice == ModeChoice::adult;
    // Only Adult passes a preset; Thumb and Face pass none, whatever is stored.
    const std::optional<AdultModePreset> preset = adult ? std::optional(adultModePreset()) : std::nullopt;
    // Everything is captured by value, which fixes the choice for this file; a change made while
    // it runs is read by the next jobFor().
    job.work = [exporter, input, sheet, profile, adult, preset](const RunEvents& events) {
        // The scopes are entered inside the work, around the export itself, and the adult scope is
        // entered for Thumb and Face too, with false. The inner lambdas capture by reference, so
        // they have to be called before the scopes return.
        return Base::withThumbSelectionProfile(profile, [&] {
            return Base::withAdultModeEnabled(adult, preset, [&] { return exporter(input, sheet, events); });
        });
    };
    return job;
}

}  // namespace kivo
