#include "Engines/Encode/VideoCutter.h"

#include "Engines/Encode/ExportSteps.h"
#include "Engines/Shared/EngineOutput.h"
#include "Engines/Shared/SoundTracks.h"
#include "Engines/Shared/SourceChecks.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/MediaAsset.h"

#include <cmath>

namespace kivo::VideoCutter {

namespace {

// At least one second; NaN counts as nothing asked for.
double cutLength(double duration) { return std::isnan(duration) ? 1.0 : std::max(duration, 1.0); }

Composition cutComposition(const QString& input, double length) {
    const MediaAsset asset(input);
    const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
    if (!video) {
        throw withReason(VideoProcessingError(VideoProcessingErrorCode::missingInput, input + QStringLiteral(": no video track")),
                         noVideoTrackReason(input));
    }
    Composition composition;
    composition.insertTimeRange(CompositionTrackKind::video, input, video->streamIndex, 0, length, 0);
    // Shown as the source is shown: a phone clip stored sideways stays upright.
    composition.videoTrack().preferredTransform = video->preferredTransform;
    // Every sound track, in the source's order, each cut to the window on its own.
    bool first = true;
    for (const MediaTrack& audio : SoundTracks::all(asset)) {
        const size_t track = first ? 0 : composition.addAudioTrack();
        first = false;
        composition.insertAudioTimeRange(track, input, audio.streamIndex, 0, length, 0);
    }
    return composition;
}

}  // namespace

QString cut(const QString& input, const Settings& settings, const RunEvents& events) {
    return Log::reportingFailure(lcEncode(), events, input, [&] {
        const QString output =
            EngineOutput::planned(input, QStringLiteral("mp4"), QString::fromLatin1(exportSuffixKey), events);
        Composition composition = cutComposition(input, cutLength(settings.duration));
        SourceChecks::requireReadable(input, cutLength(settings.duration));
        return ExportSteps::run(std::move(composition), ExportPreset::highestQuality, input, output, events.progress);
    });
}

}  // namespace kivo::VideoCutter
