/*
 * Holds the behaviour of a clip record: the end of its trim window, its sort keys and its
 * equality, plus the conversions between the rotation and aspect enums and their raw values,
 * labels and matrices. Results are worked out from the plain fields at each call, so a changed
 * field counts at once and there is no cached state to refresh. Absent optional values get a
 * fallback inside the method that reads them. Parsing an aspect name walks the same list and the
 * same names that writing uses, so the two directions stay in step.
 */
#include "Models/VideoItem.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo {

// Values are stored as given, with no check that the trim times are in order; effectiveTrimEnd()
// copes with a reversed window.
VideoItem::VideoItem(QString url_, QString displayName_, QString sourceDirectory_,
                     std::optional<QSizeF> sourceSize_, std::optional<std::int64_t> detectedOrder_,
                     std::vector<std::int64_t> detectedOrderComponents_, int insertionIndex_, Rotation rotation_,
                     std::optional<AspectKind> aspectKind_, std::optional<double> duration_, double trimStart_,
                     std::optional<double> trimEnd_, QImage thumbnail_)
    : id(QUuid::createUuid()),
      url(std::move(url_)),
      displayName(std::move(displayName_)),
      sourceDirectory(std::move(sourceDirectory_)),
      sourceSize(sourceSize_),
      detectedOrder(detectedOrder_),
      detectedOrderComponents(std::move(detectedOrderComponents_)),
      insertionIndex(insertionIndex_),
      rotation(rotation_),
      aspectKind(aspectKind_),
      duration(duration_),
      trimStart(trimStart_),
      trimEnd(trimEnd_),
      thumbnail(std::move(thumbnail_)) {}

double VideoItem::effectiveTrimEnd() const {
    // With trimStart 2 and duration 10 but no trimEnd, the end is 10; with the duration unknown
    // too it is 2, an empty window.
    const double end = trimEnd ? *trimEnd : (duration ? *duration : trimStart);
    // A trimEnd of 3 with a trimStart of 5 yields 5, so end minus start is never negative.
    return std::max(trimStart, end);
}

bool VideoItem::isTrimmed() const {
    if (trimStart > 0.001) return true;
    if (!trimEnd) return false;
    // The tolerance absorbs rounding: for a duration of 10, an end of 9.9995 counts as untrimmed
    // and 9.9 as trimmed.
    return std::abs(*trimEnd - duration.value_or(0)) > 0.001;
}

std::pair<std::int64_t, std::int64_t> VideoItem::sortKey() const {
    // Pairs compare left to right, so the insertion index only breaks ties: {2, 5} sorts before
    // {2, 6}, and both sort before an unnumbered clip's {max, 0}.
    return {detectedOrder.value_or(std::numeric_limits<std::int64_t>::max()), insertionIndex};
}

std::vector<std::int64_t> VideoItem::sortComponents() const {
    if (!detectedOrderComponents.empty()) return detectedOrderComponents;
    // Vectors compare element by element, so {1} < {1, 2} < {max}. An empty vector would sort
    // first instead of last.
    return {std::numeric_limits<std::int64_t>::max()};
}

bool VideoItem::operator==(const VideoItem& other) const {
    // The sides are compared exactly because QSizeF's own == is a fuzzy comparison.
    const bool sameSize = sourceSize.has_value() == other.sourceSize.has_value() &&
                          (!sourceSize || (sourceSize->width() == other.sourceSize->width() &&
                                           sourceSize->height() == other.sourceSize->height()));
    // The cache key avoids comparing pixels. Copies sharing one image match, while two separate
    // loads of the same picture do not.
    const bool sameThumbnail = thumbnail.isNull() == other.thumbnail.isNull() &&
                               (thumbnail.isNull() || thumbnail.cacheKey() == other.thumbnail.cacheKey());
    return id == other.id && url == other.url && sourceDirectory == other.sourceDirectory &&
           displayName == other.displayName && sameSize && detectedOrder == other.detectedOrder &&
           detectedOrderComponents == other.detectedOrderComponents && insertionIndex == other.insertionIndex &&
           rotation == other.rotation && aspectKind == other.aspectKind && duration == other.duration &&
           trimStart == other.trimStart && trimEnd == other.trimEnd && sameThumbnail;
}

// Other angles, such as 180 or 270, give no value instead of being wrapped or rounded.
std::optional<VideoItem::Rotation> rotationFromRawValue(int raw) {
    switch (raw) {
    case -90: return VideoItem::Rotation::left;
    case 0: return VideoItem::Rotation::none;
    case 90: return VideoItem::Rotation::right;
    default: return std::nullopt;
    }
}

int rawValue(VideoItem::Rotation rotation) { return static_cast<int>(rotation); }

QString title(VideoItem::Rotation rotation) {
    switch (rotation) {
    case VideoItem::Rotation::left: return QStringLiteral("-90\u00B0");
    case VideoItem::Rotation::none: return QStringLiteral("0\u00B0");
    case VideoItem::Rotation::right: return QStringLiteral("90\u00B0");
    }
    return {};
}

bool isIdentity(VideoItem::Rotation rotation) { return rotation == VideoItem::Rotation::none; }

// Left maps (x, y) to (-y, x) and right maps it to (y, -x). Neither adds a shift, so a 1920 x 1080
// frame at the origin turned left covers x from -1080 to 0 and y from 0 to 1920.
QTransform transform(VideoItem::Rotation rotation) {
    switch (rotation) {
    case VideoItem::Rotation::left: return QTransform(0, 1, -1, 0, 0, 0);
    case VideoItem::Rotation::right: return QTransform(0, -1, 1, 0, 0, 0);
    case VideoItem::Rotation::none: break;
    }
    return QTransform();
}

const std::vector<VideoItem::Rotation>& allRotations() {
    static const std::vector<VideoItem::Rotation> all{VideoItem::Rotation::left, VideoItem::Rotation::none,
                                                      VideoItem::Rotation::right};
    return all;
}

QString rawValue(VideoItem::AspectKind kind) {
    switch (kind) {
    case VideoItem::AspectKind::landscape: return QStringLiteral("landscape");
    case VideoItem::AspectKind::portrait: return QStringLiteral("portrait");
    case VideoItem::AspectKind::square: return QStringLiteral("square");
    }
    return {};
}

std::optional<VideoItem::AspectKind> aspectKindFromRawValue(QStringView raw) {
    for (auto kind : allAspectKinds()) {
        if (raw == rawValue(kind)) return kind;
    }
    return std::nullopt;
}

QString label(VideoItem::AspectKind kind) {
    switch (kind) {
    case VideoItem::AspectKind::landscape: return QStringLiteral("16:9");
    case VideoItem::AspectKind::portrait: return QStringLiteral("9:16");
    case VideoItem::AspectKind::square: return QStringLiteral("1:1");
    }
    return {};
}

// aspectKindFromRawValue() searches this list, so a kind left out here could be written but not
// read back.
const std::vector<VideoItem::AspectKind>& allAspectKinds() {
    static const std::vector<VideoItem::AspectKind> all{VideoItem::AspectKind::landscape,
                                                        VideoItem::AspectKind::portrait,
                                                        VideoItem::AspectKind::square};
    return all;
}

}  // namespace kivo
