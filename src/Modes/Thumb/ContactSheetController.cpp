#include "Modes/Thumb/ContactSheetController.h"

#include "Engines/ContactSheets/FaceFindExporter.h"
#include "Engines/ContactSheets/VideoThumbExporter.h"
#include "Models/VideoJob.h"

#include <QFileInfo>

#include <algorithm>

namespace kivo {

namespace {

namespace Base = VideoContactSheetExporterBase;
using Self = ContactSheetController;

QString key(const char* k) { return QString::fromLatin1(k); }

BatchQueueController::Texts textsFor(Self::Configuration configuration) {
    BatchQueueController::Texts texts;
    const bool thumb = configuration == Self::Configuration::thumb;
    const QString started = thumb ? QStringLiteral("Building thumbs...") : QStringLiteral("Finding faces...");
    texts.started = [started](int) { return started; };
    const QString verb = thumb ? QStringLiteral("Building ") : QStringLiteral("Finding ");
    texts.file = [verb](int position, int count) {
        return verb + QString::number(position) + QLatin1Char('/') + QString::number(count);
    };
    const QString saved = thumb ? QStringLiteral("Saved thumbs") : QStringLiteral("Saved face sheets");
    texts.finished = [saved](int errors, int) { return errors > 0 ? QStringLiteral("Done with errors") : saved; };
    return texts;
}

QString initialStatus(Self::Configuration configuration) {
    return configuration == Self::Configuration::thumb ? QStringLiteral("Drop videos to build thumbs")
                                                       : QStringLiteral("Drop videos to find faces");
}

QString realExport(const QString& input, Self::Sheet sheet, const RunEvents& events) {
    if (sheet == Self::Sheet::thumb) return VideoThumbExporter::exportSheet(input, events);
    return FaceFindExporter::exportSheet(input, events, events.log);
}

}  // namespace

Self::ContactSheetController(Configuration configuration, AppChromeState& chrome, UserDefaults& defaults,
                             Exporter exporter)
    : BatchQueueController(chrome, initialStatus(configuration), Policy::chain, textsFor(configuration),
                           configuration == Configuration::thumb ? "thumb" : "facefind"),
      configuration_(configuration),
      defaults_(defaults),
      exporter_(exporter ? std::move(exporter) : Exporter(&realExport)) {
    // The inspector and the settings sheet edit the same keys: the card follows at once.
    connect(&defaults_, &UserDefaults::valueChanged, this, [this](const QString& changedKey) {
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
    return QStringLiteral("thumb");
}

std::optional<Self::ModeChoice> Self::modeChoiceFromRawValue(QStringView raw) {
    for (ModeChoice choice : allModeChoices()) {
        if (raw == rawValue(choice)) return choice;
    }
    return std::nullopt;
}

QString Self::title(ModeChoice choice) {
    switch (choice) {
    case ModeChoice::thumb: return QStringLiteral("Thumb");
    case ModeChoice::face: return QStringLiteral("Face");
    case ModeChoice::adult: return QStringLiteral("Adult");
    }
    return QStringLiteral("Thumb");
}

QString Self::subtitle(ModeChoice choice) {
    switch (choice) {
    case ModeChoice::thumb: return QStringLiteral("Best frames, spaced across the video");
    case ModeChoice::face: return QStringLiteral("Prefer clear faces and human subjects");
    case ModeChoice::adult: return QStringLiteral("Human-first with stronger adult presets");
    }
    return {};
}

Self::ModeChoice Self::modeChoice() const {
    return modeChoiceFromRawValue(defaults_.string(key(modeChoiceKey))).value_or(ModeChoice::thumb);
}

void Self::setModeChoice(ModeChoice choice) {
    // Stored even when it reads the same (an unknown stored value becomes a real choice).
    defaults_.setValue(key(modeChoiceKey), rawValue(choice));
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

QString Self::icon() const {
    return configuration_ == Configuration::thumb ? QStringLiteral("square.grid.2x2")
                                                  : QStringLiteral("person.3.sequence");
}

QString Self::dropTitle(bool isTargeted) const {
    if (!isTargeted) return QStringLiteral("Drop videos");
    return configuration_ == Configuration::thumb ? QStringLiteral("Drop to build thumbs")
                                                  : QStringLiteral("Drop to find faces");
}

QString Self::subtitle() const {
    if (configuration_ == Configuration::faceFind) return QStringLiteral("Auto 3x3 face-sheet export.");
    return subtitle(modeChoice());
}

QString Self::choiceDetail() const {
    switch (modeChoice()) {
    case ModeChoice::thumb: return QStringLiteral("Grided by best frames");
    case ModeChoice::face: return QStringLiteral("Face-first export");
    case ModeChoice::adult: return QStringLiteral("Preset: ") + Base::title(adultModePreset());
    }
    return {};
}

int Self::gridSide() const {
    // As the exporter reads it: the stored side held within 2...5, else 2 (thumb) or 3 (face).
    const bool face = configuration_ == Configuration::faceFind || modeChoice() == ModeChoice::face;
    const int stored = defaults_.intValue(key(face ? faceFindGridSideKey : thumbGridSideKey), 0);
    if (stored >= 1) return std::clamp(stored, 2, 5);
    return face ? 3 : 2;
}

QStringList Self::chips() const {
    if (configuration_ == Configuration::faceFind) {
        return {QStringLiteral("Face"), QStringLiteral("3x3"), QStringLiteral("Batch")};
    }
    const QString side = QString::number(gridSide());
    return {title(modeChoice()), side + QLatin1Char('x') + side, QStringLiteral("Batch")};
}

std::optional<QString> Self::scanDetailText() const {
    if (lastScanCount() >= 1) {
        return QStringLiteral("Scanned ") + QString::number(lastScanCount()) + QStringLiteral(" video(s)");
    }
    if (batchURLs().isEmpty()) return std::nullopt;
    return QFileInfo(batchURLs().front()).fileName();
}

void Self::acceptViewDrop(const QStringList& urls) {
    if (urls.isEmpty()) return;
    state().setErrorMessage(std::nullopt);
    acceptDroppedURLs(urls);
}

BatchQueueController::FileJob Self::jobFor(const QString& input) {
    // The exporter names its sheet and writes it with one rename: nothing to guard here.
    FileJob job;
    job.log = [this](const QString& line) { state().appendLogLine(line, 12); };
    const Exporter exporter = exporter_;
    if (configuration_ == Configuration::faceFind) {
        // The exporter as it is: it reads the adult-mode settings as stored.
        job.work = [exporter, input](const RunEvents& events) { return exporter(input, Sheet::faceFind, events); };
        return job;
    }

    // The choice and preset in force when the file starts.
    const ModeChoice choice = modeChoice();
    const Sheet sheet = choice == ModeChoice::face ? Sheet::faceFind : Sheet::thumb;
    const Base::ThumbSelectionProfile profile = choice == ModeChoice::adult ? Base::ThumbSelectionProfile::adult
                                                : choice == ModeChoice::face ? Base::ThumbSelectionProfile::face
                                                                             : Base::ThumbSelectionProfile::thumb;
    const bool adult = choice == ModeChoice::adult;
    const std::optional<AdultModePreset> preset = adult ? std::optional(adultModePreset()) : std::nullopt;
    job.work = [exporter, input, sheet, profile, adult, preset](const RunEvents& events) {
        return Base::withThumbSelectionProfile(profile, [&] {
            return Base::withAdultModeEnabled(adult, preset, [&] { return exporter(input, sheet, events); });
        });
    };
    return job;
}

}  // namespace kivo
