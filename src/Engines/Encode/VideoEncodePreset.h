#pragma once

// The three presets of the Encode mode, in the order the mode lists them, each with the export
// session preset it runs:
//   fast      "Fast"      H.264 (libx264), medium quality
//   balanced  "Balanced"  H.264 (libx264), highest quality
//   high      "High"      HEVC (libx265) tagged hvc1, scaled down (never up) to fit inside 1920 x 1080

#include "Platform/Media/ExportSession.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace kivo {

enum class VideoEncodePreset { fast, balanced, high };

// "fast", "balanced", "high" (also the preset's id).
QString rawValue(VideoEncodePreset preset);
// Exactly the raw values; anything else (such as "Fast") is none.
std::optional<VideoEncodePreset> videoEncodePresetFromRawValue(QStringView raw);
// "Fast", "Balanced", "High".
QString title(VideoEncodePreset preset);
ExportPreset exportPreset(VideoEncodePreset preset);
// The video encoder the preset's export runs ("libx264" for fast and balanced, "libx265" for
// high): what the Encode engine logs for each file and the inspector shows.
QString encoderName(VideoEncodePreset preset);
// fast, balanced, high.
const std::vector<VideoEncodePreset>& allVideoEncodePresets();

}  // namespace kivo
