#pragma once

// The records of a hidden-mode timeline: which stretches are copied and which carry a burst.

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace kivo {

enum class HiddenTimelineKind { copy, watermark };
QString rawValue(HiddenTimelineKind kind);
// Exactly "copy" or "watermark".
std::optional<HiddenTimelineKind> hiddenTimelineKindFromRawValue(QStringView raw);

struct HiddenTimelineSegment {
    double start = 0;     // seconds from the start of the source
    double duration = 0;  // seconds
    HiddenTimelineKind kind = HiddenTimelineKind::copy;
    std::optional<std::int64_t> burstIndex;

    friend bool operator==(const HiddenTimelineSegment&, const HiddenTimelineSegment&) = default;
};

}  // namespace kivo
