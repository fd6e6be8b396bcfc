#include "Engines/Encode/ExportSteps.h"

#include "Engines/Shared/EngineOutput.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/VideoErrors.h"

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

}  // namespace

QString run(Composition composition, ExportPreset preset, const QString& input, const QString& output,
            const Progress& progress) {
    EngineOutput::checkPlace(input, output);
    // Written under a work name and renamed into place once complete: a run killed midway never
    // leaves a broken file under the output's name.
    const FileOps::PartialOutput work(output);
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
    FileOps::placeOutput({work.path(), input, output});
    return output;
}

}  // namespace kivo::ExportSteps
