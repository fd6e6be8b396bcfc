#include "Engines/Encode/VideoEncoder.h"

#include "Engines/Encode/ExportSteps.h"
#include "Engines/Shared/EngineOutput.h"
#include "Engines/Shared/SoundTracks.h"
#include "Engines/Shared/SourceChecks.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Media/MediaAsset.h"

#include <QFileInfo>

namespace kivo::VideoEncoder {

namespace {

// The whole source through one export preset; the output name comes from `moduleKey`. The
// export writes one sound track: of several, the one players play.
QString exportWhole(const QString& input, const QString& moduleKey, ExportPreset preset, const RunEvents& events) {
    const QString output = EngineOutput::planned(input, QStringLiteral("mp4"), moduleKey, events);
    Composition composition = Composition::fromAsset(input);
    const MediaAsset asset(input);
    if (const std::optional<QString> line = SoundTracks::onlyPlayedKept(asset)) {
        const MediaTrack played = *SoundTracks::played(asset);
        std::vector<CompositionSegment>& sound = composition.audioTrack().segments;
        if (sound.size() == 1 && sound.front().streamIndex != played.streamIndex) {
            const double length = sound.front().duration;
            sound.clear();
            composition.insertTimeRange(CompositionTrackKind::audio, input, played.streamIndex, 0, length, 0);
        }
        Log::system(lcEncode(), QStringLiteral("encode ") + *line);
        events.reportLog(QStringLiteral("encode ") + *line);
    }
    return ExportSteps::run(std::move(composition), preset, input, output, events.progress);
}

}  // namespace

QString encode(const QString& input, const EncodeSettings& settings, const RunEvents& events) {
    const QString line = QStringLiteral("encode %1: preset %2, encoder %3")
                                .arg(QFileInfo(input).fileName(), title(settings.preset), encoderName(settings.preset));
    Log::system(lcEncode(), line);
    events.reportLog(line);
    return Log::reportingFailure(lcEncode(), events, input, [&] {
        SourceChecks::requireReadable(input);
        return exportWhole(input, QString::fromLatin1(encodeSuffixKey), exportPreset(settings.preset), events);
    });
}

}  // namespace kivo::VideoEncoder
