/*
 * Translates the Intro/Outro choices between enum values, stored raw values and display titles.
 * Each enum has a table whose rows follow the declaration order, and three small templates do the
 * work for all of them: one searches by raw value, one lists the values and one fetches a row. The
 * public functions only pair an enum with its table.
 */
#include "Models/IntroOutroOverlaySettings.h"

#include <array>
#include <cstddef>

namespace kivo {

namespace {

struct Names {
    const char* raw;
    const char* title;
};

// Row i belongs to enumerator i, here and in the tables below, so an enum and its table must be
// changed together.
constexpr std::array<Names, 3> kSizes{{{"small", "Small"}, {"medium", "Medium"}, {"large", "Large"}}};
// Runs parallel to kSizes: medium is 1 and gets 0.12. If the array grew without a new number, the
// added size would get a ratio of 0.
constexpr std::array<double, 3> kWidthRatios{0.08, 0.12, 0.16};
constexpr std::array<Names, 5> kPositions{{{"topLeft", "Top Left"},
                                           {"topRight", "Top Right"},
                                           {"bottomLeft", "Bottom Left"},
                                           {"bottomRight", "Bottom Right"},
                                           {"center", "Center"}}};
constexpr std::array<Names, 3> kOutputModes{
    {{"copy", "Create Copy"}, {"overwrite", "Overwrite Original"}, {"backup", "Move Original to Backup"}}};

// Enum stands first because it appears only in the return type and callers must name it; N follows
// from the table.
template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<Names, N>& table, QStringView raw) {
    for (std::size_t i = 0; i < N; ++i) {
        // The row number is the enum value: "bottomLeft" matches row 2 of kPositions and becomes
        // IntroOutroLogoPosition::bottomLeft. Text that matches no row gives nullopt.
        if (raw == QLatin1String(table[i].raw)) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

// Relies on enumerators that count up from 0 without gaps; an explicit number in the enum would
// break the cast.
template <typename Enum, std::size_t N>
std::vector<Enum> allOf() {
    std::vector<Enum> all;
    for (std::size_t i = 0; i < N; ++i) all.push_back(static_cast<Enum>(i));
    return all;
}

template <std::size_t N, typename Enum>
const Names& names(const std::array<Names, N>& table, Enum value) {
    // The index is not checked, so the value must be a declared enumerator.
    return table[static_cast<std::size_t>(value)];
}

}  // namespace

QString rawValue(IntroOutroLogoSize size) { return QLatin1String(names(kSizes, size).raw); }
QString rawValue(IntroOutroLogoPosition position) { return QLatin1String(names(kPositions, position).raw); }
QString rawValue(IntroOutroOutputMode mode) { return QLatin1String(names(kOutputModes, mode).raw); }

std::optional<IntroOutroLogoSize> introOutroLogoSizeFromRawValue(QStringView raw) {
    return fromRaw<IntroOutroLogoSize>(kSizes, raw);
}
std::optional<IntroOutroLogoPosition> introOutroLogoPositionFromRawValue(QStringView raw) {
    return fromRaw<IntroOutroLogoPosition>(kPositions, raw);
}
std::optional<IntroOutroOutputMode> introOutroOutputModeFromRawValue(QStringView raw) {
    return fromRaw<IntroOutroOutputMode>(kOutputModes, raw);
}

QString title(IntroOutroLogoSize size) { return QLatin1String(names(kSizes, size).title); }
QString title(IntroOutroLogoPosition position) { return QLatin1String(names(kPositions, position).title); }
QString title(IntroOutroOutputMode mode) { return QLatin1String(names(kOutputModes, mode).title); }

const std::vector<IntroOutroLogoSize>& allIntroOutroLogoSizes() {
    // Filled on the first call and kept afterwards, so the returned reference stays valid. The
    // length comes from the table, which means a new row is listed without a change here.
    static const auto all = allOf<IntroOutroLogoSize, kSizes.size()>();
    return all;
}
const std::vector<IntroOutroLogoPosition>& allIntroOutroLogoPositions() {
    static const auto all = allOf<IntroOutroLogoPosition, kPositions.size()>();
    return all;
}
const std::vector<IntroOutroOutputMode>& allIntroOutroOutputModes() {
    static const auto all = allOf<IntroOutroOutputMode, kOutputModes.size()>();
    return all;
}

double widthRatio(IntroOutroLogoSize size) { return kWidthRatios[static_cast<std::size_t>(size)]; }

}  // namespace kivo
