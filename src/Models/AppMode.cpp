/*
 * Answers questions about a work mode from one constant table, with the enum value as the row
 * index. The mode getters go through entry(), so a mode's texts, category and accent come from the
 * same row. Categories have no table; switches give their raw values and titles. Lookups from a
 * raw value walk the all... lists and compare with the same strings that rawValue() gives, so both
 * directions agree. Nothing is changed after it is built.
 */
#include "Models/AppMode.h"

#include <array>
#include <cstddef>

namespace kivo {

namespace {

// One row of the table. The fields are filled by position, so a new field or a changed order must
// be followed in every row; several neighbours are plain strings, and swapping two of them would
// still compile.
struct ModeEntry {
    const char* raw;
    const char* title;
    const char* icon;
    ModuleCategory category;
    const char* subtitle;
    const char* inspectorTitle;
    const char* primaryActionLabel;
    // The size is part of the type: a row with fewer than three texts would compile and leave null
    // pointers at the end, which workflowHighlights() would turn into empty lines.
    std::array<const char*, 3> highlights;
    AccentColor accent;  // sRGB
};

// In catalogue order (the AppMode declaration order).
constexpr std::array<ModeEntry, 9> kModes{{
    {"join", "Join", "rectangle.3.group", ModuleCategory::video, "Drop, sort, join", "Join Inspector",
     "Join workflow", {"Orientation-safe canvas", "Manual reorder kept", "Export validation"}, {0.10, 0.62, 1.00}},
    {"cut", "Cut", "scissors", ModuleCategory::video, "Trim, preview, cut", "Cut Inspector", "Cut workflow",
     {"Trim with preview", "Fast export path", "Clip-focused output"}, {1.00, 0.30, 0.22}},
    {"thumb", "Thumb", "square.grid.2x2", ModuleCategory::branding, "General thumb sheet export",
     "Thumb Inspector", "Thumb workflow",
     {"General frame selection", "Grid and quality control", "Optional quality tuning"}, {0.64, 0.36, 1.00}},
    {"faceFind", "Face Find", "person.2", ModuleCategory::branding, "Face-led sheet export",
     "Face Find Inspector", "Face Find workflow",
     {"Face-led selection", "Grid and quality control", "Optional quality tuning"}, {0.64, 0.36, 1.00}},
    {"watermarkFull", "Full Watermark", "photo.badge.arrow.down", ModuleCategory::branding,
     "Logo from start to finish", "Full Watermark Inspector", "Full watermark workflow",
     {"Full overlay only", "Smart placement", "FFmpeg-safe export"}, {0.18, 0.34, 1.00}},
    {"watermarkHidden", "Hidden Watermark", "eye.slash.circle.fill", ModuleCategory::branding,
     "Bursts and fast path", "Hidden Watermark Inspector", "Hidden watermark workflow",
     {"Hidden bursts", "Quick route options", "Segment-safe export"}, {1.00, 0.56, 0.08}},
    {"introOutro", "Intro/Outro", "film.stack", ModuleCategory::branding, "Logo on intro and outro",
     "Intro/Outro Inspector", "Intro/Outro workflow",
     {"Encode only intro/outro", "Concat-safe fallback", "Logo timing control"}, {0.10, 0.88, 0.66}},
    {"optimize", "Smart Optimize", "gauge.with.dots.needle.33percent", ModuleCategory::video, "Auto compress",
     "Smart Optimize Inspector", "Smart Optimize workflow",
     {"Smart gate analysis", "Telegram stream ready", "Quality-aware shrink"}, {0.46, 0.88, 0.18}},
    {"encode", "Encode", "film.stack", ModuleCategory::video, "Hardware export", "Encode Inspector",
     "Encode workflow", {"Hardware encode", "Sequential queue", "Preset control"}, {0.08, 0.78, 0.92}},
}};

// The enumerator's number picks the row: AppMode::thumb is 2 and gets the third row, "thumb". A
// mode inserted in the enum therefore needs its row at the same place, or the modes after it show
// each other's texts. The index is not checked, so the value must be a declared enumerator.
const ModeEntry& entry(AppMode mode) { return kModes[static_cast<std::size_t>(mode)]; }

}  // namespace

QString rawValue(ModuleCategory category) {
    // Without a default label, compilers that warn about unhandled enumerators can point here when
    // a category is added.
    switch (category) {
    case ModuleCategory::video: return QStringLiteral("video");
    case ModuleCategory::branding: return QStringLiteral("branding");
    case ModuleCategory::utilities: return QStringLiteral("utilities");
    }
    // Reached only by a value that is no declared enumerator; the result is then a null QString.
    return {};
}

// Searches by comparing with rawValue(), so a category is found only if allModuleCategories()
// lists it. The match is exact: "video" is found, "Video" and an empty string give nullopt.
std::optional<ModuleCategory> moduleCategoryFromRawValue(QStringView raw) {
    for (ModuleCategory category : allModuleCategories()) {
        if (raw == rawValue(category)) return category;
    }
    return std::nullopt;
}

QString title(ModuleCategory category) {
    switch (category) {
    case ModuleCategory::video: return QStringLiteral("Video");
    case ModuleCategory::branding: return QStringLiteral("Branding");
    case ModuleCategory::utilities: return QStringLiteral("Utilities");
    }
    return {};
}

const std::vector<ModuleCategory>& allModuleCategories() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // A new category must be added here by hand.
    static const std::vector<ModuleCategory> all{ModuleCategory::video, ModuleCategory::branding,
                                                 ModuleCategory::utilities};
    return all;
}

QString rawValue(AppMode mode) { return QString::fromLatin1(entry(mode).raw); }

// The comparison reads the table's text directly, without making a QString for each row. Unknown
// text gives nullopt, which leaves the choice of a fallback to the caller.
std::optional<AppMode> appModeFromRawValue(QStringView raw) {
    for (AppMode mode : allAppModes()) {
        if (raw == QLatin1String(entry(mode).raw)) return mode;
    }
    return std::nullopt;
}

const std::vector<AppMode>& allAppModes() {
    // Written out apart from the table: a mode missing here still has its texts but cannot be
    // found by appModeFromRawValue().
    static const std::vector<AppMode> all{AppMode::join,          AppMode::cut,           AppMode::thumb,
                                          AppMode::faceFind,      AppMode::watermarkFull, AppMode::watermarkHidden,
                                          AppMode::introOutro,    AppMode::optimize,      AppMode::encode};
    return all;
}

// The table's texts are plain ASCII, which Latin-1 reads unchanged. A character beyond ASCII in a
// UTF-8 source file would come out garbled here and in the getters below.
QString title(AppMode mode) { return QString::fromLatin1(entry(mode).title); }
QString icon(AppMode mode) { return QString::fromLatin1(entry(mode).icon); }
ModuleCategory category(AppMode mode) { return entry(mode).category; }
QString subtitle(AppMode mode) { return QString::fromLatin1(entry(mode).subtitle); }
QString inspectorTitle(AppMode mode) { return QString::fromLatin1(entry(mode).inspectorTitle); }
QString primaryActionLabel(AppMode mode) { return QString::fromLatin1(entry(mode).primaryActionLabel); }

AccentColor accentColor(AppMode mode) { return entry(mode).accent; }

QStringList workflowHighlights(AppMode mode) {
    QStringList lines;
    for (const char* line : entry(mode).highlights) lines << QString::fromLatin1(line);
    return lines;
}

}  // namespace kivo
