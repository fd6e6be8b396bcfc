/*
 * Converts the engine's modes, placements and routes to text and back, turns a placement into
 * ffmpeg overlay positions, and judges settings and source facts. The parsers compare against the
 * same names the forward conversions give, so a renamed case is still read back. Placements rest
 * on one table and on the numeric order of the enum, which also yields the grid cell. One check of
 * the appearance serves both the constructor and the later test of whole settings. Probe results
 * are copied into source facts, with fallbacks where the engine needs a plain number.
 */
#include "Engines/Watermark/WatermarkSettings.h"

#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QStringList>
#include "Platform/Tools/ProbeSummary.h"

#include <cmath>

namespace kivo {

// ---- mode ----------------------------------------------------------------------------------------

QString rawValue(WatermarkMode mode) {
    return mode == WatermarkMode::full ? QStringLiteral("full") : QStringLiteral("hidden");
}

QString title(WatermarkMode mode) { return mode == WatermarkMode::full ? QStringLiteral("Full") : QStringLiteral("Hidden"); }

// Goes through allWatermarkModes(), so a mode missing from that list cannot be parsed. The
// comparison is case-sensitive: "Full" gives none.
std::optional<WatermarkMode> watermarkModeFromRawValue(QStringView raw) {
    for (const WatermarkMode mode : allWatermarkModes()) {
        if (raw == rawValue(mode)) return mode;
    }
    return std::nullopt;
}

const std::vector<WatermarkMode>& allWatermarkModes() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<WatermarkMode> modes{WatermarkMode::full, WatermarkMode::hidden};
    return modes;
}

// ---- placement -----------------------------------------------------------------------------------

namespace {

struct PlacementRow {
    WatermarkPlacement placement;
    const char* raw;
    const char* title;
};

// The rows must stay in the enum's declaration order, because rowOf() uses the enum value as the
// index. A moved row would give two placements each other's names.
constexpr PlacementRow placementRows[] = {
    {WatermarkPlacement::topLeft, "topLeft", "Top Left"},
    {WatermarkPlacement::topCenter, "topCenter", "Top Center"},
    {WatermarkPlacement::topRight, "topRight", "Top Right"},
    {WatermarkPlacement::centerLeft, "centerLeft", "Middle Left"},
    {WatermarkPlacement::center, "center", "Center"},
    {WatermarkPlacement::centerRight, "centerRight", "Middle Right"},
    {WatermarkPlacement::bottomLeft, "bottomLeft", "Bottom Left"},
    {WatermarkPlacement::bottomCenter, "bottomCenter", "Bottom Center"},
    {WatermarkPlacement::bottomRight, "bottomRight", "Bottom Right"},
};

// The placement must be one of the declared cases; the index is not checked.
const PlacementRow& rowOf(WatermarkPlacement placement) { return placementRows[static_cast<int>(placement)]; }

// Serves both axes: start is left or top, end is right or bottom. The order must stay 0, 1, 2, as
// grid numbers are cast straight to it.
enum class Column { start, middle, end };

// For example bottomLeft has the value 6: 6 % 3 = 0 gives start across, and 6 / 3 = 2 gives end
// down.
Column horizontal(WatermarkPlacement placement) { return static_cast<Column>(gridColumn(placement)); }
Column vertical(WatermarkPlacement placement) { return static_cast<Column>(gridRow(placement)); }

}  // namespace

// The cases are declared row by row, left to right.
int gridColumn(WatermarkPlacement placement) { return static_cast<int>(placement) % 3; }
int gridRow(WatermarkPlacement placement) { return static_cast<int>(placement) / 3; }

QString rawValue(WatermarkPlacement placement) { return QLatin1String(rowOf(placement).raw); }
QString title(WatermarkPlacement placement) { return QLatin1String(rowOf(placement).title); }

// Takes the placement from the matching row itself and not from its position. Titles such as "Top
// Left" do not match.
std::optional<WatermarkPlacement> watermarkPlacementFromRawValue(QStringView raw) {
    for (const PlacementRow& row : placementRows) {
        if (raw == QLatin1String(row.raw)) return row.placement;
    }
    return std::nullopt;
}

const std::vector<WatermarkPlacement>& allWatermarkPlacements() {
    static const std::vector<WatermarkPlacement> placements = [] {
        std::vector<WatermarkPlacement> list;
        for (const PlacementRow& row : placementRows) list.push_back(row.placement);
        return list;
    }();
    return placements;
}

// The axes are handled separately, and a centred axis ignores its padding. bottomRight with
// paddings 96 and 54 gives x "main_w-overlay_w-96" and y "main_h-overlay_h-54"; ffmpeg fills in
// the sizes, so the logo's final size need not be known here.
OverlayExpressions overlayExpressions(WatermarkPlacement placement, int xPadding, int yPadding) {
    const QString xp = QString::number(xPadding);
    const QString yp = QString::number(yPadding);
    OverlayExpressions expressions;
    switch (horizontal(placement)) {
        case Column::start: expressions.x = xp; break;
        case Column::middle: expressions.x = QStringLiteral("(main_w-overlay_w)/2"); break;
        case Column::end: expressions.x = QStringLiteral("main_w-overlay_w-") + xp; break;
    }
    switch (vertical(placement)) {
        case Column::start: expressions.y = yp; break;
        case Column::middle: expressions.y = QStringLiteral("(main_h-overlay_h)/2"); break;
        case Column::end: expressions.y = QStringLiteral("main_h-overlay_h-") + yp; break;
    }
    return expressions;
}

// ---- settings ------------------------------------------------------------------------------------

namespace {

// Returns the first problem found, in the order scale, horizontal margin, vertical margin. It
// tests only for NaN and infinity, so finite values of any size pass.
std::optional<QString> appearanceProblem(const WatermarkAppearance& appearance) {
    if (!std::isfinite(appearance.scalePercent)) return QStringLiteral("the logo scale is not a finite number");
    if (!std::isfinite(appearance.marginXPercent)) return QStringLiteral("the horizontal margin is not a finite number");
    if (!std::isfinite(appearance.marginYPercent)) return QStringLiteral("the vertical margin is not a finite number");
    return std::nullopt;
}

}  // namespace

WatermarkAppearance::WatermarkAppearance(WatermarkPlacement placement, double opacity, double scalePercent,
                                         double marginXPercent, double marginYPercent, bool smartSizingEnabled)
    : placement(placement),
      opacity(opacity),
      scalePercent(scalePercent),
      marginXPercent(marginXPercent),
      marginYPercent(marginYPercent),
      smartSizingEnabled(smartSizingEnabled) {
    // Runs in the body because the check reads the members, which are set by then. Throwing here
    // means no such object comes to exist.
    if (const auto problem = appearanceProblem(*this)) {
        throw withCause(VideoProcessingError(VideoProcessingErrorCode::exportFailed), *problem);
    }
}

// The constructor's check is not enough: the fields are public and can be changed after it has
// run.
std::optional<QString> WatermarkSettings::invalidReason() const { return appearanceProblem(appearance); }

// ---- source facts --------------------------------------------------------------------------------

WatermarkSourceInfo WatermarkSourceInfo::fromProbeSummary(const ProbeSummary& summary) {
    // The audio layout flags, the sound layout arguments and the colour are not part of this copy
    // and keep their defaults; whoever needs them has to set them afterwards.
    WatermarkSourceInfo info;
    info.duration = summary.duration.value_or(0);
    info.size = QSizeF(static_cast<double>(summary.width.value_or(0)), static_cast<double>(summary.height.value_or(0)));
    info.pixelAspect = summary.pixelAspect;
    // With this fallback, a file of unknown rate and unknown drift counts as constant rate in
    // isLikelyCFR().
    info.fps = summary.fps.value_or(30);
    info.videoCodecName = summary.videoCodecName;
    info.audioCodecName = summary.audioCodecName;
    info.videoBitRate = summary.videoBitRate;
    info.totalBitRate = summary.totalBitRate;
    info.pixelFormat = summary.pixelFormat;
    info.colorRange = summary.colorRange;
    info.colorSpace = summary.colorSpace;
    info.rotation = summary.rotation;
    info.hasAudioTrack = summary.hasAudioTrack;
    info.audioChannels = summary.audioChannels;
    info.audioSampleRate = summary.audioSampleRate;
    info.videoStart = summary.videoStart;
    info.audioStart = summary.audioStart;
    info.frameRateDrift = summary.frameRateDrift;
    info.picture = summary.picture;
    return info;
}

bool WatermarkSourceInfo::isRotationClean() const {
    // The sign and full turns drop out: -180 and 540 both become 180 and pass, while -90 becomes
    // 90 and fails. The comparison is exact, so 179.9 fails too.
    const double turned = std::fmod(std::abs(rotation.value_or(0)), 360.0);
    return turned == 0 || turned == 180;
}

bool WatermarkSourceInfo::isLikelyCFR() const {
    // An unknown drift counts as none. The direction of the drift does not matter, and exactly 0.6
    // already fails.
    return fps > 0 && (!frameRateDrift || std::abs(*frameRateDrift) < 0.6);
}

// ---- plan and route ------------------------------------------------------------------------------

QString WatermarkPlan::summaryText() const {
    if (segments.empty()) return QStringLiteral("No hidden bursts");
    QStringList parts;
    int number = 1;
    for (const WatermarkSegment& burst : segments) {
        // Numbered by position in the plan, not by zoneIndex, so the number can differ from the
        // "burst=" value in the piece log.
        parts << QStringLiteral("burst ") + QString::number(number++) + QStringLiteral(": ") +
                     Numbers::fixed(burst.start, 1) + QStringLiteral("s - ") +
                     Numbers::fixed(burst.start + burst.duration, 1) + QLatin1Char('s');
    }
    return parts.join(QStringLiteral(" \u2022 "));
}

QString rawValue(WatermarkHiddenRouteType route) {
    switch (route) {
        case WatermarkHiddenRouteType::fastSegmentCopy: return QStringLiteral("fastSegmentCopy");
        case WatermarkHiddenRouteType::singlePassFullEncode: return QStringLiteral("singlePassFullEncode");
        case WatermarkHiddenRouteType::reject: return QStringLiteral("reject");
    }
    // Reached only by a value outside the declared routes, which gives a null string.
    return {};
}

QString title(WatermarkHiddenRouteType route) {
    switch (route) {
        case WatermarkHiddenRouteType::fastSegmentCopy: return QStringLiteral("Fast Segment Copy");
        case WatermarkHiddenRouteType::singlePassFullEncode: return QStringLiteral("Single-Pass Hardware Encode");
        case WatermarkHiddenRouteType::reject: return QStringLiteral("Rejected");
    }
    return {};
}

std::optional<WatermarkHiddenRouteType> watermarkHiddenRouteTypeFromRawValue(QStringView raw) {
    // The routes are listed by hand: a new one must be added here as well as in both switches, or
    // its name cannot be read back.
    for (const auto route : {WatermarkHiddenRouteType::fastSegmentCopy, WatermarkHiddenRouteType::singlePassFullEncode,
                             WatermarkHiddenRouteType::reject}) {
        if (raw == rawValue(route)) return route;
    }
    return std::nullopt;
}

}  // namespace kivo
