/*
 * Ties each Encode preset to its raw text, title and export preset in one constant table, which
 * the lookups by preset, the parse from text and the list of presets all read, so a new row
 * reaches them together.
 */
#include "Engines/Encode/VideoEncodePreset.h"

#include <array>

namespace kivo {

namespace {

struct PresetRow {
    VideoEncodePreset preset;
    const char* raw;
    const char* title;
    ExportPreset exportPreset;
};

// Row order matters: allVideoEncodePresets() returns it, and row() falls back to the first entry.
constexpr std::array<PresetRow, 3> kPresets{{
    {VideoEncodePreset::fast, "fast", "Fast", ExportPreset::mediumQuality},
    {VideoEncodePreset::balanced, "balanced", "Balanced", ExportPreset::highestQuality},
    {VideoEncodePreset::high, "high", "High", ExportPreset::hevc1920x1080},
}};

const PresetRow& row(VideoEncodePreset preset) {
    for (const PresetRow& r : kPresets) {
        if (r.preset == preset) return r;
    }
    // Reached only for a value without a row, which then behaves as fast.
    return kPresets.front();
}

}  // namespace

QString rawValue(VideoEncodePreset preset) { return QString::fromLatin1(row(preset).raw); }

std::optional<VideoEncodePreset> videoEncodePresetFromRawValue(QStringView raw) {
    for (const PresetRow& r : kPresets) {
        if (raw == QLatin1String(r.raw)) return r.preset;
    }
    return std::nullopt;
}

QString title(VideoEncodePreset preset) { return QString::fromLatin1(row(preset).title); }

ExportPreset exportPreset(VideoEncodePreset preset) { return row(preset).exportPreset; }

QString encoderName(VideoEncodePreset preset) { return videoEncoderName(exportPreset(preset)); }

const std::vector<VideoEncodePreset>& allVideoEncodePresets() {
    // Built once, on the first call, so later callers share the same vector.
    static const std::vector<VideoEncodePreset> all = [] {
        std::vector<VideoEncodePreset> presets;
        for (const PresetRow& r : kPresets) presets.push_back(r.preset);
        return presets;
    }();
    return all;
}

}  // namespace kivo
