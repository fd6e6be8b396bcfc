#include "Engines/Shared/SourceChecks.h"

#include "Engines/Shared/SourceCompleteness.h"
#include "Engines/Shared/SourceDamage.h"

namespace kivo::SourceChecks {

void requireReadable(const QString& source, std::optional<double> upTo) {
    const std::optional<double> to = upTo && *upTo > 0 ? upTo : std::nullopt;
    // One span, cut into stretches decoded side by side when the source is long.
    SourceDamage::checkAllIntact({SourceDamage::Span{source, 0, to}},
                                 [](const SourceDamage::Span& span) { SourceCompleteness::checkWhole(span.source, span.to); });
}

}  // namespace kivo::SourceChecks
