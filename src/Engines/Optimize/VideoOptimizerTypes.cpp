/*
 * Turns the optimizer's modes, presets and output policies into stored names and titles and back,
 * and derives the small figures of a source, a motion profile and a result. One constant table per
 * enum feeds the lookups by value and by name and the lists of values, so a name is written in one
 * place only. The source figures feed the motion analysis and the bit-rate arithmetic, and the
 * result figures compare the sizes before and after. Apart from the value lists, which are built
 * on first use, nothing here keeps state.
 */
#include "Engines/Optimize/VideoOptimizerTypes.h"

#include <algorithm>

namespace kivo::VideoOptimizer {

namespace {

// One enum value with its two texts: `raw` is the key that fromRaw matches, `title` the wording
// for display.
template <typename T>
struct Row {
    T value;
    const char* raw;
    const char* title;
};

// The order of the rows is the order in which allModes lists them.
constexpr Row<Mode> modeRows[] = {
    {Mode::disabled, "disabled", "Off"},
    {Mode::automatic, "auto", "Smart"},
    {Mode::force, "force", "Maximum Compression"},
};
constexpr Row<QualityPreset> presetRows[] = {
    {QualityPreset::fast, "fast", "Fast"},
    {QualityPreset::balanced, "balanced", "Balanced"},
    {QualityPreset::maximum, "maximum", "Maximum"},
};
constexpr Row<OutputPolicy> policyRows[] = {
    {OutputPolicy::overwrite, "overwrite", "Overwrite Original"},
    {OutputPolicy::copy, "copy", "Create Optimized Copy"},
    {OutputPolicy::backup, "backup", "Move Original to Backup"},
};

// Every value passed in needs a row, since the search result is dereferenced directly; a new enum
// value therefore needs its row at the same time. The reference points into the constant table and
// stays valid.
template <typename T, std::size_t N>
const Row<T>& rowOf(const Row<T> (&rows)[N], T value) {
    return *std::find_if(std::begin(rows), std::end(rows), [value](const Row<T>& row) { return row.value == value; });
}

template <typename T, std::size_t N>
std::optional<T> fromRaw(const Row<T> (&rows)[N], QStringView raw) {
    for (const Row<T>& row : rows) {
        // The match is exact, including case: "auto" gives Mode::automatic, while "Auto" and the
        // title "Smart" give none.
        if (raw == QLatin1String(row.raw)) return row.value;
    }
    return std::nullopt;
}

template <typename T, std::size_t N>
std::vector<T> valuesOf(const Row<T> (&rows)[N]) {
    std::vector<T> values;
    for (const Row<T>& row : rows) values.push_back(row.value);
    return values;
}

}  // namespace

QString rawValue(Mode mode) { return QLatin1String(rowOf(modeRows, mode).raw); }
QString title(Mode mode) { return QLatin1String(rowOf(modeRows, mode).title); }
std::optional<Mode> modeFromRawValue(QStringView raw) { return fromRaw(modeRows, raw); }
const std::vector<Mode>& allModes() {
    // Built once on the first call, so the returned reference stays valid for later callers.
    static const std::vector<Mode> values = valuesOf(modeRows);
    return values;
}

QString rawValue(QualityPreset preset) { return QLatin1String(rowOf(presetRows, preset).raw); }
QString title(QualityPreset preset) { return QLatin1String(rowOf(presetRows, preset).title); }
std::optional<QualityPreset> qualityPresetFromRawValue(QStringView raw) { return fromRaw(presetRows, raw); }
const std::vector<QualityPreset>& allQualityPresets() {
    static const std::vector<QualityPreset> values = valuesOf(presetRows);
    return values;
}
// Computed from the enum's underlying number, 0 giving 24 and each step 2 less, so reordering the
// presets changes their cq.
int cq(QualityPreset preset) { return 24 - 2 * static_cast<int>(preset); }

QString rawValue(OutputPolicy policy) { return QLatin1String(rowOf(policyRows, policy).raw); }
QString title(OutputPolicy policy) { return QLatin1String(rowOf(policyRows, policy).title); }
std::optional<OutputPolicy> outputPolicyFromRawValue(QStringView raw) { return fromRaw(policyRows, raw); }
const std::vector<OutputPolicy>& allOutputPolicies() {
    static const std::vector<OutputPolicy> values = valuesOf(policyRows);
    return values;
}

QString description(Mode mode) { return title(mode); }
QString description(QualityPreset preset) { return title(preset); }
QString description(OutputPolicy policy) { return title(policy); }

// Negative sides count as 0; two of them would otherwise multiply into a positive area.
double SourceInfo::pixels() const { return std::max(size.width(), 0.0) * std::max(size.height(), 0.0); }

double SourceInfo::bitratePerPixelPerFrame() const {
    // A rate of 1 or less leaves the frames out of the division. At 1920 × 1080 and 30 frames a
    // second, 6,220,800 bits per second give 0.1; without a picture size the divisor is 1.
    const double divisor = fps > 1 ? fps * pixels() : pixels();
    return static_cast<double>(bitRate) / std::max(1.0, divisor);
}

double SourceInfo::longerSide() const { return std::max(size.width(), size.height()); }

bool SourceInfo::hasEfficientCodec() const {
    // An unknown codec counts as not efficient, which lets targetBitrate go lower.
    if (!videoCodecName) return false;
    const QString name = videoCodecName->toLower();
    return name == u"hevc" || name == u"av1";
}

QString MotionProfile::routeTitle() const {
    if (classification == u"low_motion") return QStringLiteral("Low motion");
    if (classification == u"high_motion") return QStringLiteral("High motion");
    if (classification == u"screen_recording") return QStringLiteral("Screen recording");
    if (classification == u"animation") return QStringLiteral("Animation");
    if (classification == u"noisy") return QStringLiteral("Noisy");
    // "normal" ends here, and so does any label not listed above.
    return QStringLiteral("Balanced motion");
}

double Result::savedPercent() const {
    if (originalSize <= 0) return 0;
    const double saved = (1.0 - static_cast<double>(optimizedSize) / static_cast<double>(originalSize)) * 100.0;
    // An output that grew reports 0, not a negative saving; 100 bytes reduced to 75 report 25.
    return std::clamp(saved, 0.0, 100.0);
}

double Result::compressionRatio() const {
    // No ratio without an output size. Unlike savedPercent this is not limited, so an output that
    // grew gives a value below 1.
    if (optimizedSize <= 0) return 0;
    return static_cast<double>(originalSize) / static_cast<double>(optimizedSize);
}

}  // namespace kivo::VideoOptimizer
