#pragma once

// The value types of the watermark engine: what it is told (mode, appearance, hidden-burst
// settings, logo) and what it learns and decides about one video (source facts, burst plan, route
// estimate). Plain values; nothing here touches the disk.

#include "Engines/Watermark/WatermarkSharedTypes.h"
#include "Platform/Foundation/PixelShape.h"
#include "Platform/Media/VideoColour.h"
#include "Platform/Media/PictureChoice.h"

#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <vector>

namespace kivo {

// ---- mode and placement --------------------------------------------------------------------------

enum class WatermarkMode { full, hidden };
QString rawValue(WatermarkMode mode);
QString title(WatermarkMode mode);  // "Full", "Hidden"
std::optional<WatermarkMode> watermarkModeFromRawValue(QStringView raw);  // exact match only
const std::vector<WatermarkMode>& allWatermarkModes();

enum class WatermarkPlacement {
    topLeft,
    topCenter,
    topRight,
    centerLeft,
    center,
    centerRight,
    bottomLeft,
    bottomCenter,
    bottomRight,
};
QString rawValue(WatermarkPlacement placement);  // the case name
QString title(WatermarkPlacement placement);     // "Top Left", ... "Middle Left", ...
std::optional<WatermarkPlacement> watermarkPlacementFromRawValue(QStringView raw);  // case names only
const std::vector<WatermarkPlacement>& allWatermarkPlacements();

// The placement's cell of the 3x3 grid: column 0 (left) to 2 (right), row 0 (top) to 2 (bottom).
int gridColumn(WatermarkPlacement placement);
int gridRow(WatermarkPlacement placement);

// The ffmpeg overlay position expressions of a placement, with the edge paddings in pixels.
struct OverlayExpressions {
    QString x;
    QString y;
    friend bool operator==(const OverlayExpressions&, const OverlayExpressions&) = default;
};
OverlayExpressions overlayExpressions(WatermarkPlacement placement, int xPadding, int yPadding);

// ---- settings ------------------------------------------------------------------------------------

struct WatermarkAppearance {
    WatermarkAppearance() = default;
    // Refuses a scale or a margin that is not a finite number: VideoProcessingError(exportFailed)
    // with the reason as its cause.
    explicit WatermarkAppearance(WatermarkPlacement placement, double opacity = 1.0, double scalePercent = 40,
                                 double marginXPercent = 5, double marginYPercent = 5, bool smartSizingEnabled = true);

    WatermarkPlacement placement = WatermarkPlacement::topCenter;
    double opacity = 1.0;         // alpha multiplier of the logo
    double scalePercent = 40;     // logo width, percent of the frame's shorter side
    double marginXPercent = 5;    // percent of the frame width
    double marginYPercent = 5;    // percent of the frame height
    bool smartSizingEnabled = true;

    friend bool operator==(const WatermarkAppearance&, const WatermarkAppearance&) = default;
};

struct WatermarkPlan;
struct WatermarkSegment;

struct WatermarkHiddenSettings {
    std::int64_t occurrences = 3;
    double burstDuration = 5.0;  // seconds
    bool quickMode = false;
    std::optional<std::uint64_t> seed;  // none: a seed derived per run

    // The burst plan for a video of `duration` seconds. The seed is seedOverride, else `seed`,
    // else derived from (duration, occurrences, burstDuration) with a key drawn once per process.
    WatermarkPlan buildPlan(double duration, bool quickMode = false,
                            std::optional<std::uint64_t> seedOverride = std::nullopt) const;
    // Fits the settings to a video of `duration` seconds: quick mode, fewer and shorter bursts.
    void applyQuickPreset(double duration);
    // The one burst a clip too short for any planned burst still gets: from the plan's edge
    // padding to as far before the end, or the whole clip when the padding leaves nothing. None
    // for a clip without length.
    std::optional<WatermarkSegment> shortClipBurst(double duration, bool quickMode = false) const;

    friend bool operator==(const WatermarkHiddenSettings&, const WatermarkHiddenSettings&) = default;
};

struct WatermarkSettings {
    WatermarkMode mode = WatermarkMode::full;
    WatermarkAppearance appearance;
    WatermarkHiddenSettings hidden;
    bool fullSmartOptimizeEnabled = false;
    bool hiddenSmartOptimizeEnabled = false;
    // The logo image; none or empty: the built-in logo.
    std::optional<QString> logoSourcePath;

    // Why these settings cannot be rendered (a scale or a margin that is not a finite number),
    // or none.
    std::optional<QString> invalidReason() const;

    friend bool operator==(const WatermarkSettings&, const WatermarkSettings&) = default;
};

// ---- source facts --------------------------------------------------------------------------------

struct ProbeSummary;

struct WatermarkSourceInfo {
    double duration = 0;  // seconds
    QSizeF size;          // stored width × height in pixels
    PixelShape pixelAspect;  // the stored pixels' shape (square when the file says none)
    double fps = 30;
    std::optional<QString> videoCodecName;
    std::optional<QString> audioCodecName;
    std::optional<double> videoBitRate;
    std::optional<double> totalBitRate;
    std::optional<QString> pixelFormat;
    std::optional<QString> colorRange;
    std::optional<QString> colorSpace;
    std::optional<double> rotation;  // degrees
    bool hasAudioTrack = false;
    std::optional<std::int64_t> audioChannels;
    std::optional<std::int64_t> audioSampleRate;
    double videoStart = 0;
    double audioStart = 0;
    std::optional<double> frameRateDrift;
    // The sound changes its layout or rate (SourceSoundLayout): it is re-encoded, never copied.
    bool audioLayoutChanges = false;
    // A sound track is not AAC (a PCM track beside an AAC one): every track is re-encoded, as an
    // MP4 cannot hold some of them by copy.
    bool soundNotAllAac = false;
    // What ffmpeg is told of the sound tracks' layouts when a route encodes them ("-filter:a:1",
    // "pan=stereo|...": a mix for a track AAC cannot carry; SoundTracks::ffmpegSoundLayouts).
    QStringList soundLayoutArguments;
    // The picture's colour as stored (read in-process): an HDR source is written as that HDR.
    VideoColour colour;
    // The picture the logo goes on: the video track players play (behind a cover track, by its
    // index).
    PictureStream picture;

    // The facts of a probe: absent duration 0, absent size 0 × 0, absent fps 30.
    static WatermarkSourceInfo fromProbeSummary(const ProbeSummary& summary);

    bool hasAudio() const { return hasAudioTrack || audioCodecName.has_value(); }
    // The frame as a player shows it: the stored size stretched by the pixels' shape.
    QSizeF shownSize() const { return pixelAspect.shown(size); }
    // |rotation| mod 360 is 0 or 180 (absent counts as 0).
    bool isRotationClean() const;
    // fps > 0 and the drift (when known) below 0.6.
    bool isLikelyCFR() const;

    friend bool operator==(const WatermarkSourceInfo&, const WatermarkSourceInfo&) = default;
};

// ---- plan and estimate ---------------------------------------------------------------------------

// One planned burst. Every value made gets a new id, so equal times are still different bursts.
struct WatermarkSegment {
    QUuid id;
    double start = 0;     // seconds
    double duration = 0;  // seconds
    std::int64_t zoneIndex = 0;

    WatermarkSegment(double start, double duration, std::int64_t zoneIndex)
        : id(QUuid::createUuid()), start(start), duration(duration), zoneIndex(zoneIndex) {}

    friend bool operator==(const WatermarkSegment&, const WatermarkSegment&) = default;
};

struct WatermarkPlan {
    std::uint64_t seed = 0;
    double duration = 0;  // as passed to the planner
    std::vector<WatermarkSegment> segments;  // ascending start

    // "No hidden bursts", or "burst 1: 10.0s - 12.0s • burst 2: ..."
    QString summaryText() const;

    friend bool operator==(const WatermarkPlan&, const WatermarkPlan&) = default;
};

enum class WatermarkHiddenRouteType { fastSegmentCopy, singlePassFullEncode, reject };
QString rawValue(WatermarkHiddenRouteType route);
QString title(WatermarkHiddenRouteType route);
std::optional<WatermarkHiddenRouteType> watermarkHiddenRouteTypeFromRawValue(QStringView raw);

struct WatermarkRouteEstimate {
    WatermarkHiddenRouteType routeType = WatermarkHiddenRouteType::singlePassFullEncode;
    double estimatedSeconds = 0;
    double estimatedRisk = 0;
    QString reason;
    std::int64_t segmentCount = 0;
    std::int64_t burstCount = 0;
    double totalWatermarkDuration = 0;
    double expectedEncodeDuration = 0;
    double expectedCopyDuration = 0;
    double expectedConcatOverhead = 0;
    double expectedHardwareFPS = 0;
    double totalFrames = 0;
    std::int64_t processCount = 0;

    friend bool operator==(const WatermarkRouteEstimate&, const WatermarkRouteEstimate&) = default;
};

}  // namespace kivo
