/*
 * Runs one Encode job: it logs the preset and encoder, then checks the source, plans an mp4 path
 * and exports the whole source as a composition. Everything after the log line runs in the
 * callable given to Log::reportingFailure.
 */
#include "Engines/Encode/VideoEncoder.h"

#include "Engines/Encode/ExportSteps.h"
#include "Engines/Shared/EngineOutput.h"
#include "Engines/Shared/SourceChecks.h"
#include "Platform/Foundation/Log.h"

#include <QFileInfo>

namespace kivo::VideoEncoder {

namespace {

// The whole source through one export preset, every sound track with it; the output name comes
// from `moduleKey`.
QString exportWhole(const QString& input, const QString& moduleKey, ExportPreset preset, const RunEvents& events) {
    const QString output = EngineOutput::planned(input, QStringLiteral("mp4"), moduleKey, events);
    return ExportSteps::run(Composition::fromAsset(input), preset, input, output, events.progress);
}

}  // namespace

QString encode(const QString& input, const EncodeSettings& settings, const RunEvents& events) {
    // One arg() call fills all three places in a single pass, so a file name containing "%2" stays
    // as it is.
    const QString line = QStringLiteral("encode %1: preset %2, encoder %3")
                                .arg(QFileInfo(input).fileName(), title(settings.preset), encoderName(settings.preset));
    Log::system(lcEncode(), line);
    events.reportLog(line);
    return Log::reportingFailure(lcEncode(), events, input, [&] {
        // Comes first, so an unreadable source throws before an output path is planned.
        SourceChecks::requireReadable(input);
        return exportWhole(input, QString::fromLatin1(encodeSuffixKey), exportPreset(settings.preset), events);
    });
}

}  // namespace kivo::VideoEncoder
