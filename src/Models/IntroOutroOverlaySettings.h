#pragma once

// What the user chose for the Intro/Outro mode: the logo's size, corner, timing and opacity, and
// what happens to the source once the new file is written. Plain values.

#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace kivo {

enum class IntroOutroLogoSize { small, medium, large };
enum class IntroOutroLogoPosition { topLeft, topRight, bottomLeft, bottomRight, center };
enum class IntroOutroOutputMode { copy, overwrite, backup };

// Raw value = id = case name; construction from a raw value is exact and case-sensitive.
QString rawValue(IntroOutroLogoSize size);
QString rawValue(IntroOutroLogoPosition position);
QString rawValue(IntroOutroOutputMode mode);
std::optional<IntroOutroLogoSize> introOutroLogoSizeFromRawValue(QStringView raw);
std::optional<IntroOutroLogoPosition> introOutroLogoPositionFromRawValue(QStringView raw);
std::optional<IntroOutroOutputMode> introOutroOutputModeFromRawValue(QStringView raw);

// Display texts: "Small", "Top Left", "Create Copy", ...
QString title(IntroOutroLogoSize size);
QString title(IntroOutroLogoPosition position);
QString title(IntroOutroOutputMode mode);

// Declaration order.
const std::vector<IntroOutroLogoSize>& allIntroOutroLogoSizes();
const std::vector<IntroOutroLogoPosition>& allIntroOutroLogoPositions();
const std::vector<IntroOutroOutputMode>& allIntroOutroOutputModes();

// The logo's width as a fraction of the video frame's width: 0.08, 0.12, 0.16.
double widthRatio(IntroOutroLogoSize size);

struct IntroOutroOverlaySettings {
    bool isEnabled = true;  // when false the engine refuses to process
    bool quickMode = false;
    double duration = 5;  // seconds of logo at the start and at the end
    IntroOutroLogoSize size = IntroOutroLogoSize::medium;
    IntroOutroLogoPosition position = IntroOutroLogoPosition::bottomRight;
    double opacity = 1;        // 0...1
    double marginPercent = 2;  // percent of the frame
    IntroOutroOutputMode outputMode = IntroOutroOutputMode::copy;
    std::optional<QString> logoSourcePath;  // the chosen logo image file

    friend bool operator==(const IntroOutroOverlaySettings&, const IntroOutroOverlaySettings&) = default;
};

}  // namespace kivo
