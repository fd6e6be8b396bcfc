/*
 * Converts the kind of a timeline stretch to its name and back; text that matches neither name
 * gives none.
 */
#include "Engines/Watermark/WatermarkSharedTypes.h"

namespace kivo {

QString rawValue(HiddenTimelineKind kind) {
    return kind == HiddenTimelineKind::copy ? QStringLiteral("copy") : QStringLiteral("watermark");
}

std::optional<HiddenTimelineKind> hiddenTimelineKindFromRawValue(QStringView raw) {
    if (raw == u"copy") return HiddenTimelineKind::copy;
    if (raw == u"watermark") return HiddenTimelineKind::watermark;
    return std::nullopt;
}

}  // namespace kivo
