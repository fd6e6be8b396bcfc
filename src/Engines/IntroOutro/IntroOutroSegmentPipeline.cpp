/*
 * Puts the logo on a long source while encoding only its two ends: intro and outro are encoded,
 * the middle is stream-copied, and a concat list joins the three into the temporary output. The
 * pieces share one folder that lives as long as the pipeline call, so an exception from any step
 * removes them too. validateSegmentOutput is a separate step that the pipeline does not call: it
 * compares the probed facts of the joined file with the source's and throws on the first mismatch.
 */
#include "Engines/IntroOutro/IntroOutroOverlayEngineInternal.h"
#include "Engines/Shared/EngineError.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Tools/ConcatList.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>

namespace kivo::IntroOutroOverlayEngine::detail {

namespace {

// The pieces' folder: hidden beside the output, recorded, and removed with its contents when the
// pipeline ends (after a kill, at the next start).
class SegmentFolder {
public:
    explicit SegmentFolder(const QString& tempOutputURL) : folder_(tempOutputURL, QStringLiteral("segments")) {
        // The pieces are listed in a concat list, which cannot hold a line break; a NUL would cut
        // the path short on its way to the file system. Refuse both before any piece is written.
        if (!ConcatList::canList(folder_.path()) || folder_.path().contains(QChar(u'\0'))) {
            // folder_ is already built when this throws, and C++ destroys finished members of a
            // failed constructor, so the folder is cleaned up here as well.
            throw ConcatListError(folder_.path());
        }
    }

    QString file(const char* name) const { return folder_.filePath(QLatin1String(name)); }

private:
    FileOps::WorkFolder folder_;
};

// Maps a step's own 0 to 1 onto its share of the whole job: with base 0.32 and span 0.16, a
// fraction of 0.5 reports 0.40. The callback is captured by copy, so the result may outlive the
// argument.
Progress slice(const Progress& progress, double base, double span) {
    return [progress, base, span](double fraction) {
        if (progress) progress(base + span * fraction);
    };
}

void stage(const StageUpdate& stageUpdate, const QString& text) {
    if (stageUpdate) stageUpdate(text);
}

// Never returns normally. The line is logged before the throw because it holds the measured
// values, which the error's message lacks.
void fail(const LogUpdate& logUpdate, const QString& line, int code, const QString& message) {
    if (logUpdate) logUpdate(line);
    throw IntroOutroError(code, message);
}

}  // namespace

void processSegmentPipeline(const QString& input, const QString& tempOutputURL, const QString& preparedLogoURL,
                            const IntroOutroSourceInfo& source, const IntroOutroOverlaySettings& settings,
                            const Progress& progress, const StageUpdate& stageUpdate, const LogUpdate& logUpdate,
                            const ToolPaths& tools) {
    const SegmentFolder folder(tempOutputURL);
    const VideoCodecConfig codec = videoCodecConfig(source);
    const double total = source.duration;
    const double edge = edgeLength(total, settings.duration);
    // For 60 s and a 5 s setting, edge is 5 and middle 50. Nothing here guards against short
    // sources: at 1.5 s edge would be 1 and middle -0.5, so callers must keep to lengths above
    // segmentThreshold.
    const double middle = total - 2 * edge;
    const QString intro = folder.file("intro.mp4");
    const QString copied = folder.file("middle.mp4");
    const QString outro = folder.file("outro.mp4");

    stage(stageUpdate, QStringLiteral("Encoding intro"));
    // The steps report 0.08 to 0.32, 0.32 to 0.48, 0.48 to 0.72 and, for the join, 0.78 to 0.96.
    // The piece takes the source's exact colour because it is joined to copied source frames
    // without another encode.
    runFFmpeg(tools.ffmpeg,
              buildEncodedSegmentArguments(input, intro, preparedLogoURL, source, 0, edge, settings, codec), edge,
              logUpdate, slice(progress, 0.08, 0.24), {.pieceOf = source.colour});

    stage(stageUpdate, QStringLiteral("Copying middle"));
    // No colour is passed, since nothing is encoded in this run.
    runFFmpeg(tools.ffmpeg, buildMiddleCopyArguments(input, copied, edge, middle, codec, source.picture), middle, logUpdate,
              slice(progress, 0.32, 0.16));

    stage(stageUpdate, QStringLiteral("Encoding outro"));
    runFFmpeg(tools.ffmpeg,
              buildEncodedSegmentArguments(input, outro, preparedLogoURL, source, std::max(total - edge, 0.0), edge,
                                           settings, codec),
              edge, logUpdate, slice(progress, 0.48, 0.24), {.pieceOf = source.colour});

    stage(stageUpdate, QStringLiteral("Concatenating"));
    const QString list = folder.file(ConcatList::fileName);
    // The list order is the playing order of the joined movie.
    ConcatList::write(list, {intro, copied, outro});
    RunResult joined;
    try {
        const QStringList arguments =
            buildConcatArguments(list, tempOutputURL, codec, source.audioTracks, source.defaultAudioTrack);
        joined = runFFmpeg(tools.ffmpeg, arguments, 1, logUpdate, slice(progress, 0.78, 0.18));
    } catch (const CancellationError&) {
        // Must come before the general handler, which would turn a cancellation into a failed join
        // and so into a reason to start the full encode.
        throw;
    } catch (const std::exception& error) {
        throw withCause(IntroOutroError::segmentConcatFailed(),
                        tempOutputURL + QStringLiteral(": ") + describeWithCause(error));
    }
    // A join can exit with success and still have warned about timestamps, so the flag is checked
    // separately. The flags of the three piece runs are not looked at.
    if (joined.hadTimestampWarning) {
        throw withCause(IntroOutroError::segmentConcatFailed(),
                        tempOutputURL + QStringLiteral(": ffmpeg warned of timestamps out of order"));
    }
}

void validateSegmentOutput(const IntroOutroSourceInfo& source, const IntroOutroSourceInfo& output,
                           const LogUpdate& logUpdate) {
    const auto outWidth = std::llround(output.size.width());
    const auto outHeight = std::llround(output.size.height());
    const auto sourceWidth = std::llround(source.size.width());
    const auto sourceHeight = std::llround(source.size.height());
    // Sizes are held as floating point, so they are compared as whole pixels.
    if (outWidth != sourceWidth || outHeight != sourceHeight) {
        fail(logUpdate,
             QStringLiteral("segment validate: size mismatch %1x%2 vs %3x%4")
                 .arg(outWidth).arg(outHeight).arg(sourceWidth).arg(sourceHeight),
             1012, QStringLiteral("Segment output size mismatch"));
    }
    const double durationDifference = std::abs(output.duration - source.duration);
    // Copied packets cannot be cut at an exact time, so a small difference is accepted: 60.3 s
    // against 60 s passes, 60.4 s does not.
    if (durationDifference > 0.35) {
        fail(logUpdate, QStringLiteral("segment validate: duration mismatch ") + Numbers::fixed(durationDifference, 3) + u's',
             1013, QStringLiteral("Segment output duration mismatch"));
    }
    if (output.hasAudio != source.hasAudio) {
        fail(logUpdate, QStringLiteral("segment validate: audio presence changed"), 1014,
             QStringLiteral("Segment output audio mismatch"));
    }
    // Catches a lost track that the presence check misses, such as one sound track left of two.
    // Both cases throw 1014; the log line tells them apart.
    if (output.audioTracks != source.audioTracks) {
        fail(logUpdate,
             QStringLiteral("segment validate: %1 sound tracks of %2").arg(output.audioTracks).arg(source.audioTracks),
             1014, QStringLiteral("Segment output audio mismatch"));
    }
    // 29.97 against 30 passes, 24 against 25 fails. An output of unknown rate counts as 0 and so
    // fails against any ordinary source rate.
    if (source.fps > 0 && std::abs(output.fps - source.fps) > 0.35) {
        fail(logUpdate,
             QStringLiteral("segment validate: fps mismatch ") + Numbers::fixed(output.fps, 3) + QStringLiteral(" vs ") +
                 Numbers::fixed(source.fps, 3),
             1015, QStringLiteral("Segment output fps mismatch"));
    }
}

}  // namespace kivo::IntroOutroOverlayEngine::detail
