#include "Engines/IntroOutro/IntroOutroOverlayEngine.h"

#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"
#include "Engines/Shared/SoundTracks.h"
#include "Engines/Shared/SourceChecks.h"
#include "Engines/Shared/SourceLeadIn.h"
#include "Engines/Shared/SourceReplacement.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/OutputNames.h"
#include "Platform/Foundation/VideoErrors.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kivo {

IntroOutroError::IntroOutroError(int code, QString message) : Error(QStringLiteral("KivoVideo"), code, std::move(message)) {}
IntroOutroError IntroOutroError::missingTools() { return {1000, QStringLiteral("Missing ffmpeg or ffprobe")}; }
IntroOutroError IntroOutroError::overlayDisabled() { return {1001, QStringLiteral("Overlay is disabled")}; }
IntroOutroError IntroOutroError::missingLogo() { return {1002, QStringLiteral("Missing logo file")}; }
IntroOutroError IntroOutroError::logoNotFound() { return {1003, QStringLiteral("Logo file not found")}; }
IntroOutroError IntroOutroError::cannotResizeLogo() { return {1004, QStringLiteral("Cannot resize logo")}; }
IntroOutroError IntroOutroError::cannotReadLogo() { return {1005, QStringLiteral("Cannot read logo image")}; }
IntroOutroError IntroOutroError::ffmpegFailed() { return {1007, QStringLiteral("ffmpeg failed")}; }
IntroOutroError IntroOutroError::segmentConcatFailed() { return {1010, QStringLiteral("Segment concat failed")}; }
IntroOutroError IntroOutroError::outputDurationMismatch() { return {1016, QStringLiteral("Output duration mismatch")}; }

namespace IntroOutroOverlayEngine {

using namespace detail;

namespace {

using Clock = std::chrono::steady_clock;

// The callbacks of one run, each safe to call when the caller gave none.
struct Reporter {
    Progress progress;
    StageUpdate stageUpdate;
    LogUpdate logUpdate;
    void report(double value) const {
        if (progress) progress(value);
    }
    void stage(const QString& text) const {
        if (stageUpdate) stageUpdate(text);
    }
    void log(const QString& line) const {
        if (logUpdate) logUpdate(line);
    }
    Progress slice(double base, double span) const {
        return [progress = progress, base, span](double fraction) {
            if (progress) progress(base + span * fraction);
        };
    }
};

// The hidden temporary output: whatever is still at its path when the run ends (a failed route's
// partial file) is removed; a run killed midway has it removed at the next start. After a
// successful finalization nothing is there any more.
class TemporaryOutput {
public:
    explicit TemporaryOutput(const QString& finalOutput) : work_(finalOutput, temporaryOutputURL(finalOutput)) {}
    const QString& path() const { return work_.path(); }

private:
    FileOps::PartialOutput work_;
};

// What every step of one run needs.
struct Job {
    QString input;
    IntroOutroOverlaySettings settings;
    ToolPaths tools;
    IntroOutroSourceInfo source;
    // The source's audio and subtitle streams (counted when the output takes its place).
    SourceReplacement::Streams streams;
    QString finalOutput;
    QString logo;
    Clock::time_point start;
    Reporter reporter;
    QStringList downmixNotes;  // the sound tracks the ffmpeg routes mix down (SoundTracks::ffmpegSoundLayouts)
};

QString checkedLogoPath(const IntroOutroOverlaySettings& settings) {
    if (!settings.isEnabled) throw IntroOutroError::overlayDisabled();
    if (!settings.logoSourcePath || settings.logoSourcePath->isEmpty()) throw IntroOutroError::missingLogo();
    const QString path = *settings.logoSourcePath;
    if (!QFileInfo::exists(path)) throw withCause(IntroOutroError::logoNotFound(), path);
    return path;
}

QString probeLine(const IntroOutroSourceInfo& source) {
    return QStringLiteral("probe duration=") + Numbers::fixed(source.duration, 3) + QStringLiteral(" size=") +
           QString::number(static_cast<long long>(source.size.width())) + u'x' +
           QString::number(static_cast<long long>(source.size.height())) + QStringLiteral(" fps=") +
           Numbers::fixed(source.fps, 3) + QStringLiteral(" codec=") + source.videoCodecName.value_or(QStringLiteral("-")) +
           QStringLiteral(" audio=") + source.audioCodecName.value_or(QStringLiteral("-"));
}

IntroOutroSourceInfo probeOutput(const Job& job, const QString& output) {
    return makeSourceInfo(probe(output, job.tools.ffprobe), output);
}

// The output's movie (edit list included) lasts as long as the source's content: a source whose
// time starts late must not gain an empty lead-in, and no route may lose a stretch.
void checkOutputLength(const Job& job, const IntroOutroSourceInfo& output) {
    if (!(job.source.duration > 0.001)) return;
    const double difference = std::abs(output.duration - job.source.duration);
    if (difference <= std::max(0.35, 0.002 * job.source.duration)) return;
    job.reporter.log(QStringLiteral("output validate: duration ") + Numbers::fixed(output.duration, 3) +
                     QStringLiteral("s vs source ") + Numbers::fixed(job.source.duration, 3) + u's');
    throw withCause(IntroOutroError::outputDurationMismatch(),
                    QStringLiteral("output %1 s, source %2 s")
                        .arg(Numbers::fixed(output.duration, 3), Numbers::fixed(job.source.duration, 3)));
}

// Probes the finished temporary output, checks it, moves it into place and makes the result.
IntroOutroOverlayResult finish(const Job& job, const QString& tempOutput, const QString& method) {
    const IntroOutroSourceInfo output = probeOutput(job, tempOutput);
    checkOutputLength(job, output);
    // Only a file that keeps what the source had takes the source's place.
    if (job.settings.outputMode != IntroOutroOutputMode::copy) SourceReplacement::checkKeepsStreams(job.input, tempOutput);
    job.reporter.stage(QStringLiteral("Finalizing"));
    finalizeOutput(tempOutput, job.finalOutput, job.input, job.settings.outputMode);
    job.reporter.report(1.0);
    const double seconds = std::chrono::duration<double>(Clock::now() - job.start).count();
    return IntroOutroOverlayResult(job.input, job.finalOutput, job.source.fileSizeBytes, output.fileSizeBytes, seconds,
                                   method, job.source.videoCodecName, output.videoCodecName, job.source.bitRate,
                                   output.bitRate);
}

// What every route carries into its MP4: every audio stream (in order, with its language and
// default flag; "-map 0:a?" on the ffmpeg routes), no subtitles.
constexpr SourceReplacement::Carried kFFmpegRoutesCarry{true, false};

std::optional<IntroOutroOverlayResult> tryNativeRoute(const Job& job, const QString& tempOutput) {
    // The in-process renderer draws 8-bit pictures: an HDR source keeps its colour and depth on
    // the ffmpeg routes.
    if (job.source.colour.isHdr()) {
        job.reporter.log(QStringLiteral("native render fallback: HDR source (") + job.source.colour.description() +
                         QStringLiteral(") is kept as 10-bit HEVC"));
        return std::nullopt;
    }
    job.reporter.stage(QStringLiteral("Native metal render"));
    try {
        ToolLookup::refuseInProcessRouteForTesting();
        renderNative(job.input, tempOutput, job.logo, job.source, job.settings, job.reporter.progress);
        return finish(job, tempOutput, QStringLiteral("native-single-pass"));
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        job.reporter.log(QStringLiteral("native render fallback: ") + describe(error));
    }
    return std::nullopt;
}

// True when the segment pipeline wrote a joined file that matches the source.
bool trySegmentRoute(const Job& job, const QString& tempOutput) {
    job.reporter.stage(QStringLiteral("Segment pipeline"));
    try {
        processSegmentPipeline(job.input, tempOutput, job.logo, job.source, job.settings, job.reporter.progress,
                               job.reporter.stageUpdate, job.reporter.logUpdate, job.tools);
        validateSegmentOutput(job.source, probeOutput(job, tempOutput), job.reporter.logUpdate);
        return true;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        job.reporter.log(QStringLiteral("segment fallback: ") + describe(error));
    }
    return false;
}

void runFullEncode(const Job& job, const QString& tempOutput) {
    runFFmpeg(job.tools.ffmpeg,
              SourceLeadIn::keepingLeadIn(buildFullEncodeArguments(job.input, tempOutput, job.logo, job.source, job.settings),
                            job.input),
              std::max(job.source.duration, 0.001), job.reporter.logUpdate, job.reporter.slice(0.08, 0.88),
              {.output = fullEncodeColour(job.source)});
}

QString ffmpegRoute(const Job& job, const QString& tempOutput) {
    for (const QString& note : job.downmixNotes) job.reporter.log(note);
    const SegmentEligibility eligibility = segmentEligibility(job.source, job.settings.quickMode);
    job.reporter.log(QStringLiteral("segment fast-path: ") +
                     (eligibility.eligible ? QStringLiteral("eligible") : QStringLiteral("fallback")) +
                     QStringLiteral(" - ") + eligibility.reason);
    const double threshold = segmentThreshold(job.settings.duration);

    if (job.source.duration > threshold && eligibility.eligible) {
        if (trySegmentRoute(job, tempOutput)) return QStringLiteral("segment-copy");
        job.reporter.stage(QStringLiteral("Full encode fallback"));
        runFullEncode(job, tempOutput);
        return QStringLiteral("full-encode");
    }
    if (threshold >= job.source.duration) {
        job.reporter.log(QStringLiteral("full encode route: short source ") + Numbers::fixed(job.source.duration, 3) +
                         QStringLiteral("s <= threshold ") + Numbers::fixed(threshold, 3) + u's');
    }
    job.reporter.stage(QStringLiteral("Full encode"));
    runFullEncode(job, tempOutput);
    return QStringLiteral("full-encode");
}

IntroOutroOverlayResult processOnce(const QString& input, const IntroOutroOverlaySettings& settings,
                                    const RunEvents& events) {
    const Progress& progress = events.progress;
    const StageUpdate& stageUpdate = events.stage;
    const LogUpdate& logUpdate = events.log;
    Job job;
    job.input = input;
    job.settings = settings;
    job.reporter = Reporter{progress, stageUpdate, logUpdate};

    const QString logoSource = checkedLogoPath(settings);
    job.finalOutput = settings.outputMode == IntroOutroOutputMode::copy
                          ? OutputNames::claim(input, plannedOutputURL(input, settings.outputMode), events)
                          : plannedOutputURL(input, settings.outputMode);
    checkOutputPlace(job.finalOutput, input, settings.outputMode);
    job.tools = toolPaths();
    const ProbeResult probed = probe(input, job.tools.ffprobe);
    // A file without a picture has nothing to put the logo on: refused before any work.
    if (!pictureStream(probed)) {
        throw withReason(VideoProcessingError(VideoProcessingErrorCode::missingInput, input + QStringLiteral(": no video track")),
                         noVideoTrackReason(input));
    }
    job.source = makeSourceInfo(probed, input);
    const SoundTracks::FfmpegSoundLayouts downmix = SoundTracks::ffmpegSoundLayouts(MediaAsset(input));
    job.source.soundLayoutArguments = downmix.arguments;
    job.downmixNotes = downmix.notes;
    // Whether the result may take the source's place is known from the probe: a refusal comes
    // before any work.
    if (settings.outputMode != IntroOutroOutputMode::copy) {
        job.streams = SourceReplacement::streamsOf(probed);
        SourceReplacement::checkReplaceable(input, job.streams, kFFmpegRoutesCarry);
    }
    SourceChecks::requireReadable(input);
    const TemporaryOutput tempOutput(job.finalOutput);
    job.start = Clock::now();

    FileOps::TemporaryFolder workFolder(QStringLiteral("kivo-intro-outro-"));
    job.reporter.stage(QStringLiteral("Preparing overlay"));
    job.reporter.log(probeLine(job.source));
    job.logo = prepareResizedLogo(logoSource, job.source, settings, workFolder.path());

    if (auto result = tryNativeRoute(job, tempOutput.path())) return *result;
    const QString method = ffmpegRoute(job, tempOutput.path());
    return finish(job, tempOutput.path(), method);
}

}  // namespace

IntroOutroOverlayResult process(const QString& input, const IntroOutroOverlaySettings& settings,
                                const RunEvents& events) {
    return Log::reportingFailure(lcIntroOutro(), events, input, [&] { return processOnce(input, settings, events); });
}

}  // namespace IntroOutroOverlayEngine

}  // namespace kivo
