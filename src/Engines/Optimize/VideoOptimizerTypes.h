#pragma once

// The value types of Smart Optimize: the three setting enums, the settings record, the facts of
// one source file, the measured motion of a source, the outcome of optimizing one file and
// the end of one file of a batch. Plain values; none refers to an engine object.

#include <QSizeF>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::VideoOptimizer {

// Raw values "disabled", "auto", "force" (`automatic` is the "auto" case).
enum class Mode { disabled, automatic, force };
// Raw values "fast", "balanced", "maximum".
enum class QualityPreset { fast, balanced, maximum };
// Raw values "overwrite", "copy", "backup".
enum class OutputPolicy { overwrite, copy, backup };

QString rawValue(Mode mode);
QString title(Mode mode);  // "Off", "Smart", "Maximum Compression"
// Exact, case-sensitive raw values; anything else gives none.
std::optional<Mode> modeFromRawValue(QStringView raw);
const std::vector<Mode>& allModes();

QString rawValue(QualityPreset preset);
QString title(QualityPreset preset);  // "Fast", "Balanced", "Maximum"
std::optional<QualityPreset> qualityPresetFromRawValue(QStringView raw);
const std::vector<QualityPreset>& allQualityPresets();
// The preset's constant-quality value: 24, 22, 20.
int cq(QualityPreset preset);

QString rawValue(OutputPolicy policy);
QString title(OutputPolicy policy);  // "Overwrite Original", "Create Optimized Copy", "Move Original to Backup"
std::optional<OutputPolicy> outputPolicyFromRawValue(QStringView raw);
const std::vector<OutputPolicy>& allOutputPolicies();

// The textual description of each setting: its title.
QString description(Mode mode);
QString description(QualityPreset preset);
QString description(OutputPolicy policy);

struct Settings {
    Mode mode = Mode::automatic;
    QualityPreset preset = QualityPreset::balanced;  // fast also skips motion analysis and SSIM
    OutputPolicy outputPolicy = OutputPolicy::copy;
    double minimumSizeMB = 30;           // units of 1024 × 1024 bytes
    double bitrateThresholdMbps = 6;     // 10^6 bit/s
    double minimumVisualQuality = 0.97;  // lowest acceptable SSIM of the output
    // Shown as switches and carried with the settings; the encode routes decide these themselves.
    bool useFastStart = true;
    bool allowCopyAudio = true;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The facts of one source file.
struct SourceInfo {
    double duration = 0.001;  // seconds, never below 0.001
    QSizeF size{0, 0};        // pixels; 0 × 0 when not reported
    double fps = 0;           // 0 when not reported
    std::optional<QString> videoCodecName;
    std::optional<QString> audioCodecName;
    std::optional<std::int64_t> audioBitRate;
    std::optional<std::int64_t> videoBitRate;
    std::optional<std::int64_t> totalBitRate;
    std::int64_t fileSizeBytes = 1;
    std::int64_t bitRate = 1;  // the effective source bit rate every gate and target uses
    std::optional<std::int64_t> formatBitRate;
    std::optional<QString> pixelFormat;
    std::optional<QString> colorRange;
    std::optional<QString> colorSpace;
    std::optional<int> rotation;  // degrees, as the old "rotate" tag carries it (clockwise)
    bool hasAudio = false;
    std::optional<std::int64_t> audioChannels;
    std::optional<std::int64_t> audioSampleRate;

    // max(width, 0) × max(height, 0).
    double pixels() const;
    // bitRate / max(1, fps × pixels) when fps > 1, else bitRate / max(1, pixels).
    double bitratePerPixelPerFrame() const;
    // max(width, height).
    double longerSide() const;
    // The codec name, lower-cased, is "hevc" or "av1".
    bool hasEfficientCodec() const;
};

// The measured motion of a source.
struct MotionProfile {
    double sceneCutRate = 0;        // 0...1
    std::int64_t sampledFrames = 0; // frames the sampled segments should hold
    double complexityScore = 0.5;   // 0...1
    double confidenceScore = 0;     // 0.35...0.98 when measured
    QString classification = QStringLiteral("normal");
    double sampleVariance = 0;      // 0...1

    // "Low motion", "High motion", "Screen recording", "Animation", "Noisy", else "Balanced motion".
    QString routeTitle() const;

    // The profile used when motion is not measured.
    static MotionProfile unmeasured() { return {}; }

    friend bool operator==(const MotionProfile&, const MotionProfile&) = default;
};

// The outcome of optimizing one file.
struct Result {
    QString inputURL;
    QString outputURL;      // the file the user gets
    bool didOptimize = false;  // false on the copy fast path
    std::int64_t originalSize = 0;
    std::int64_t optimizedSize = 0;
    double processingTime = 0;  // seconds
    std::int64_t originalBitRate = 0;
    std::int64_t optimizedBitRate = 0;
    std::optional<QString> originalCodec;
    std::optional<QString> newCodec;
    QString route;
    QString reason;

    // (1 − optimized / original) × 100 within 0...100; 0 when originalSize ≤ 0.
    double savedPercent() const;
    // original / optimized; 0 when optimizedSize ≤ 0.
    double compressionRatio() const;

    friend bool operator==(const Result&, const Result&) = default;
};

// How one file of a batch ended: done (its output written), skipped (left as it was, nothing
// written: the output policy keeps the source itself) or failed.
enum class FileOutcome { done, skipped, failed };

// The end of one file of a batch, as the batch reports it.
struct FileEnd {
    QString input;  // the file's absolute path
    FileOutcome outcome = FileOutcome::done;
    std::optional<Result> result;  // done and skipped: the file's result
    QString cause;                 // failed: the error's description
    QString detail;                // failed: why, in words (describeReason), or empty

    friend bool operator==(const FileEnd&, const FileEnd&) = default;
};

}  // namespace kivo::VideoOptimizer
