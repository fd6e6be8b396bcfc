#include "Engines/Encode/ExportSteps.h"

#include "Engines/Shared/EngineOutput.h"
#include "Engines/Shared/SoundTracks.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/MediaAsset.h"

#include <memory>

namespace kivo::ExportSteps {

namespace {

[[noreturn]] void failExport(const QString& cause) {
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed, cause);
}

// Passes on each value above the last one passed.
class RisingProgressPoster {
public:
    explicit RisingProgressPoster(const Progress& progress) : progress_(progress) {}

    void operator()(double value) {
        if (!progress_ || !(value > last_)) return;
        last_ = value;
        progress_(value);
    }

private:
    const Progress& progress_;
    double last_ = -1;
};

// The sound tracks the export was asked to write: those with something on them.
qsizetype soundTracksAsked(const Composition& composition) {
    qsizetype count = 0;
    for (const CompositionTrack& track : composition.audioTracks()) {
        if (!track.segments.empty()) ++count;
    }
    return count;
}

}  // namespace

void checkSoundTracks(const QString& written, qsizetype expected, const QString& output) {
    const qsizetype kept = static_cast<qsizetype>(SoundTracks::all(MediaAsset(written)).size());
    if (kept >= expected) return;
    failExport(output + QStringLiteral(": %1 sound track%2 of %3").arg(kept).arg(kept == 1 ? "" : "s").arg(expected));
}

QString run(Composition composition, ExportPreset preset, const QString& input, const QString& output,
            const Progress& progress) {
    EngineOutput::checkPlace(input, output);
    // Written under a work name and renamed into place once complete: a run killed midway never
    // leaves a broken file under the output's name.
    const FileOps::PartialOutput work(output);
    const qsizetype soundTracks = soundTracksAsked(composition);
    auto session = std::make_shared<ExportSession>(std::move(composition), preset);
    session->setOutputPath(work.path());
    session->setShouldOptimizeForNetworkUse(true);
    RisingProgressPoster poster(progress);
    // The session removes what it wrote; the work file goes with `work` on every way out, and an
    // earlier file under the output's name stays until the rename below.
    session->exportAndWait(kProgressInterval, [&poster](double value) { poster(value); });
    if (session->status() != ExportSession::Status::completed) {
        failExport(output + QStringLiteral(": the export ended without completing: ") +
                   describeWithCause(session->error()));
    }
    // A file that lost a sound track on the way is no success.
    checkSoundTracks(work.path(), soundTracks, output);
    FileOps::placeOutput({work.path(), input, output});
    return output;
}

}  // namespace kivo::ExportSteps
