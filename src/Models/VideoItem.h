#pragma once

// One clip of the Join library: a source file plus the user's choices for it (quarter turn,
// trim window) and what the library learned about it (duration, aspect class, thumbnail, the
// order numbers in its name).

#include <QHash>
#include <QImage>
#include <QSizeF>
#include <QString>
#include <QTransform>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kivo {

struct VideoItem {
    // The user's quarter turn. Raw values are degrees: left -90, none 0, right 90.
    enum class Rotation { left = -90, none = 0, right = 90 };
    enum class AspectKind { landscape, portrait, square };

    // Takes every field but `id` and draws a fresh id: building a clip again from the same
    // values yields a new identity. (Copies keep theirs.)
    VideoItem(QString url, QString displayName, QString sourceDirectory, std::optional<QSizeF> sourceSize,
              std::optional<std::int64_t> detectedOrder, std::vector<std::int64_t> detectedOrderComponents,
              int insertionIndex, Rotation rotation = Rotation::none,
              std::optional<AspectKind> aspectKind = std::nullopt, std::optional<double> duration = std::nullopt,
              double trimStart = 0, std::optional<double> trimEnd = std::nullopt, QImage thumbnail = {});

    QUuid id;
    QString url;              // absolute path of the source file
    QString displayName;
    QString sourceDirectory;  // folder holding the source file
    std::optional<QSizeF> sourceSize;
    std::optional<std::int64_t> detectedOrder;
    std::vector<std::int64_t> detectedOrderComponents;
    int insertionIndex = 0;
    Rotation rotation = Rotation::none;
    std::optional<AspectKind> aspectKind;
    std::optional<double> duration;  // seconds
    double trimStart = 0;             // seconds
    std::optional<double> trimEnd;    // seconds; absent = to the end of the clip
    QImage thumbnail;                 // null = not loaded

    // End of the kept window: trimEnd, else duration, else trimStart; never below trimStart.
    double effectiveTrimEnd() const;
    // trimStart > 1 ms, or a trimEnd more than 1 ms away from the known duration (0 when unknown).
    bool isTrimmed() const;
    // (detectedOrder or the largest Int, insertionIndex).
    std::pair<std::int64_t, std::int64_t> sortKey() const;
    // detectedOrderComponents, or [largest Int] when empty so unnumbered clips sort last.
    std::vector<std::int64_t> sortComponents() const;

    // All fields; the thumbnail by image identity (both null count as equal).
    bool operator==(const VideoItem& other) const;
};

std::optional<VideoItem::Rotation> rotationFromRawValue(int raw);
int rawValue(VideoItem::Rotation rotation);
// "-90°", "0°", "90°".
QString title(VideoItem::Rotation rotation);
bool isIdentity(VideoItem::Rotation rotation);
// left: +90° (a=0, b=1, c=-1, d=0), right: -90°, in the (a, b, c, d, tx, ty) convention where a
// point (x, y) maps to (a x + c y + tx, b x + d y + ty), which is QTransform's.
QTransform transform(VideoItem::Rotation rotation);
// left, none, right.
const std::vector<VideoItem::Rotation>& allRotations();

QString rawValue(VideoItem::AspectKind kind);
std::optional<VideoItem::AspectKind> aspectKindFromRawValue(QStringView raw);
// "16:9", "9:16", "1:1": fixed class names, not the clip's real ratio.
QString label(VideoItem::AspectKind kind);
const std::vector<VideoItem::AspectKind>& allAspectKinds();

// Hashing follows the id only.
inline size_t qHash(const VideoItem& item, size_t seed = 0) noexcept { return qHash(item.id, seed); }

}  // namespace kivo

template <>
struct std::hash<kivo::VideoItem> {
    size_t operator()(const kivo::VideoItem& item) const noexcept { return qHash(item.id); }
};
