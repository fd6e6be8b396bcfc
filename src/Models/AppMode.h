#pragma once

// The catalogue of the nine work modes and the categories that group them. Constant data.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <vector>

namespace kivo {

enum class ModuleCategory { video, branding, utilities };

// Raw value = case name; the form stored in settings ("kivoVideo.selectedMode") and named by
// environment variables.
enum class AppMode { join, cut, thumb, faceFind, watermarkFull, watermarkHidden, introOutro, optimize, encode };

// sRGB components in 0...1.
struct AccentColor {
    double r = 0;
    double g = 0;
    double b = 0;
    bool operator==(const AccentColor&) const = default;
};

QString rawValue(ModuleCategory category);
std::optional<ModuleCategory> moduleCategoryFromRawValue(QStringView raw);
QString title(ModuleCategory category);
// video, branding, utilities.
const std::vector<ModuleCategory>& allModuleCategories();

QString rawValue(AppMode mode);
// Exact, case-sensitive.
std::optional<AppMode> appModeFromRawValue(QStringView raw);
// Catalogue order: join ... encode.
const std::vector<AppMode>& allAppModes();

QString title(AppMode mode);
// Symbol name, looked up by the design system's symbol catalogue.
QString icon(AppMode mode);
ModuleCategory category(AppMode mode);
QString subtitle(AppMode mode);
QString inspectorTitle(AppMode mode);
QString primaryActionLabel(AppMode mode);
AccentColor accentColor(AppMode mode);
// Exactly three lines.
QStringList workflowHighlights(AppMode mode);

}  // namespace kivo
