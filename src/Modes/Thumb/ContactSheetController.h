#pragma once

// The contact-sheet modes' batch logic, apart from their widgets, in two configurations:
//
// - thumb (the Thumb view, shown for the Thumb and Face Find modes): the user's stored choice of
//   sheet (Thumb, Face, Adult) and adult preset pick the exporter and the settings in force for
//   each file; every file is exported inside the selection-profile and adult-mode scopes.
// - faceFind (the Face Find view): every file goes to the face-find exporter as it is, with the
//   contact-sheet settings as stored.
//
// Both run on the shared queue as a chain of batches. The choice and the preset are read when a file
// starts, so a change during a run applies from the next file on. The drop card's grid chip and
// texts follow the stored settings at once (edits from the inspector included).

#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Modes/Shared/BatchQueueController.h"
#include "Platform/Foundation/UserDefaults.h"

#include <functional>
#include <optional>

namespace kivo {

class ContactSheetController : public BatchQueueController {
    Q_OBJECT
public:
    enum class Configuration { thumb, faceFind };
    // The sheet the user picked in the Thumb view.
    enum class ModeChoice { thumb, face, adult };
    // Which exporter writes a file's sheet.
    enum class Sheet { thumb, faceFind };

    using AdultModePreset = VideoContactSheetExporterBase::AdultModePreset;
    // Writes the sheet of one file and returns its path; run on the batch's task, inside the
    // scopes of the Thumb view's choice.
    using Exporter = std::function<QString(const QString& input, Sheet sheet, const RunEvents& events)>;

    static constexpr const char* modeChoiceKey = "kivoVideo.thumb.modeChoice";
    static constexpr const char* thumbGridSideKey = "kivoVideo.thumb.gridSideCount";
    static constexpr const char* faceFindGridSideKey = "kivoVideo.faceFind.gridSideCount";

    // `defaults` holds the view's choices and the grid settings it shows (the app's store); an
    // empty exporter means the real ones.
    ContactSheetController(Configuration configuration, AppChromeState& chrome, UserDefaults& defaults,
                           Exporter exporter = {});

    Configuration configuration() const { return configuration_; }

    // The stored choice and preset; a stored value that names none reads as Thumb / Showcase
    // (and stays stored until the user picks one).
    ModeChoice modeChoice() const;
    void setModeChoice(ModeChoice choice);
    AdultModePreset adultModePreset() const;
    void setAdultModePreset(AdultModePreset preset);

    static const std::vector<ModeChoice>& allModeChoices();
    static QString rawValue(ModeChoice choice);
    static std::optional<ModeChoice> modeChoiceFromRawValue(QStringView raw);
    static QString title(ModeChoice choice);
    static QString subtitle(ModeChoice choice);

    // What the screen shows.
    QString icon() const;
    QString dropTitle(bool isTargeted) const;
    QString subtitle() const;
    // The current choice's detail line in the mode panel ("Grided by best frames", ...).
    QString choiceDetail() const;
    // The grid side of the sheet the next file gets, as the exporter will write it (2...5).
    int gridSide() const;
    QStringList chips() const;
    // "Scanned N video(s)" after a drop; before any, the first queued file's name, or none.
    std::optional<QString> scanDetailText() const;

    void acceptViewDrop(const QStringList& urls) override;

protected:
    FileJob jobFor(const QString& input) override;

private:
    Configuration configuration_;
    UserDefaults& defaults_;
    Exporter exporter_;
};

}  // namespace kivo
