#include "Engines/Watermark/WatermarkProbeService.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/VideoErrors.h"

#include <cmath>

namespace kivo {

namespace WatermarkProbeService {

ToolPaths toolPaths() { return ToolLookup::locateToolPaths(); }

ProbeSummary probe(const QString& input, const QString& ffprobePath) {
    const ChildProcess::Output out =
        ChildProcess::run(ffprobePath, {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-print_format"),
                                        QStringLiteral("json"), QStringLiteral("-show_streams"),
                                        QStringLiteral("-show_format"), input});
    if (!out.status.success()) {
        const QString errorText = QString::fromUtf8(out.standardError);
        if (!errorText.isEmpty()) Log::system(lcWatermark(), QStringLiteral("Watermark probe failed ") + errorText);
        const QString reason = errorText.trimmed().isEmpty()
                                   ? QStringLiteral("exit status ") + QString::number(out.status.exitCode)
                                   : errorText.trimmed();
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   QStringLiteral("ffprobe could not read ") + input + QStringLiteral(": ") + reason);
    }
    return ProbeSummary(ProbeResult::decode(out.standardOutput));
}

}  // namespace WatermarkProbeService

namespace WatermarkOutputValidator {

void validate(const QString& output, const ToolPaths& tools, const std::function<void(const QString&)>& logUpdate,
              const Limits& limits, std::optional<double> sourceDuration) {
    const auto log = [&](const QString& line) {
        if (logUpdate) logUpdate(line);
    };
    const ProbeSummary summary = WatermarkProbeService::probe(output, tools.ffprobe);
    const double offset = std::max(summary.videoStart, std::abs(summary.videoStart - summary.audioStart));
    if (offset > limits.repair) {
        log(QStringLiteral("timeline validate failed: start offset ") + Numbers::fixed(offset, 3) + QLatin1Char('s'));
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   output + QStringLiteral(": start offset ") + Numbers::fixed(offset, 3) + QLatin1Char('s'));
    }
    // A stream copy starts at the key frame before its cut: a joined file can start on time and
    // still repeat or lose seconds, which only its length shows.
    if (sourceDuration && *sourceDuration > 0) {
        const double length = summary.duration.value_or(0);
        if (!(std::abs(length - *sourceDuration) <= limits.duration)) {
            log(QStringLiteral("timeline validate failed: duration ") + Numbers::fixed(length, 3) +
                QStringLiteral("s vs source ") + Numbers::fixed(*sourceDuration, 3) + QLatin1Char('s'));
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                       output + QStringLiteral(": duration ") + Numbers::fixed(length, 3) +
                                           QStringLiteral("s vs source ") + Numbers::fixed(*sourceDuration, 3) + QLatin1Char('s'));
        }
    }
    if (offset > limits.warning) {
        log(QStringLiteral("timeline warning: minor start offset ") + Numbers::fixed(offset, 3) + QLatin1Char('s'));
    }
}

}  // namespace WatermarkOutputValidator

}  // namespace kivo
