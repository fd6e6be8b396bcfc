// Finalize: validate a joined file and, when it fails, repair it in place: first a stream-copy
// remux that rebuilds the timestamps, then a constant-frame-rate re-encode at the planned size.
// A file whose data does not decode is not repaired (the repair would hide the damage).
// A repaired candidate is written under a hidden, recorded work name beside the output and
// replaces it with one rename, and only after it passed the validation; a candidate never
// outlives a failed pass (nor, after a kill, the next start).

#include "Engines/Join/VideoJoinerInternal.h"
#include "Engines/Shared/SoundTracks.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Engines/Join/VideoJoinerFFmpegRunner.h"

#include <QFileInfo>
#include <QDir>

#include <algorithm>
#include <cmath>
#include <exception>

namespace kivo::VideoJoiner {

namespace {

void report(const StageCallback& stage, const QString& line) {
    if (stage) stage(line);
}

std::int64_t evenFloor(double value) {
    const std::int64_t whole =
        std::isfinite(value) ? static_cast<std::int64_t>(std::floor(std::clamp(value, -1.0e12, 1.0e12))) : 0;
    return std::max<std::int64_t>((whole / 2) * 2, 2);
}

// The file's pixel shape, kept when the file holds pictures of that shape stored at the planned
// size (a copy of anamorphic clips), else to be made square.
RepairPixels repairPixelsOf(const QString& url, QSizeF expectedRenderSize) {
    const std::optional<MediaTrack> video = MediaAsset(url).firstTrack(MediaType::video);
    if (!video || video->pixelAspect.isSquare()) return {};
    const QSizeF stored = video->displaySize();
    const bool atPlannedSize = evenFloor(stored.width()) == evenFloor(expectedRenderSize.width()) &&
                               evenFloor(stored.height()) == evenFloor(expectedRenderSize.height());
    return {video->pixelAspect, atPlannedSize};
}

std::int64_t repairBitRate(std::optional<std::int64_t> probed) {
    if (!probed) return 3'000'000;
    return std::clamp<std::int64_t>(*probed, 1'200'000, 5'000'000);
}

const auto ignoreProgress = [](double) {};

}  // namespace

QString repairCandidateURL(const QString& output) {
    return FileOps::workPathFor(output, QStringLiteral("normalized"), QStringLiteral("mp4"));
}

QStringList remuxArguments(const QString& inputPath, const QString& candidatePath, std::optional<double> trimDuration) {
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-y"), QStringLiteral("-fflags"),
                     QStringLiteral("+genpts"), QStringLiteral("-i"), inputPath, QStringLiteral("-map"),
                     QStringLiteral("0:v:0")};
    if (trimDuration && *trimDuration > 0) {
        args << QStringLiteral("-t") << Numbers::fixed(*trimDuration, 3);
    } else {
        args << QStringLiteral("-shortest");
    }
    args << QStringLiteral("-map") << QStringLiteral("0:a?") << QStringLiteral("-c:v") << QStringLiteral("copy")
         << QStringLiteral("-c:a") << QStringLiteral("copy") << QStringLiteral("-avoid_negative_ts")
         << QStringLiteral("make_zero") << QStringLiteral("-movflags") << QStringLiteral("+faststart")
         << QStringLiteral("-progress") << QStringLiteral("pipe:1") << candidatePath;
    return args;
}

namespace {

// Where the picture of the file to repair ends (seconds), within `trimDuration` when given; none
// when the file gives no length for it.
std::optional<double> pictureEnd(const QString& url, std::optional<double> trimDuration) {
    try {
        const MediaAsset asset(url);
        for (const MediaTrack& track : asset.tracks()) {
            if (track.mediaType != MediaType::video || !track.timeRange.duration.isNumeric()) continue;
            double end = track.timeRange.end().seconds();
            if (trimDuration && *trimDuration > 0) end = std::min(end, *trimDuration);
            if (end > 0) return end;
        }
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Not readable here: the repair's run reports the file.
    }
    return std::nullopt;
}

}  // namespace

QStringList cfrRepairArguments(const QString& inputURL, const QString& outputURL, std::int64_t frameRate,
                               QSizeF renderSize, std::optional<double> trimDuration,
                               std::optional<std::int64_t> bitRate, RepairPixels pixels) {
    const QString w = QString::number(evenFloor(renderSize.width()));
    const QString h = QString::number(evenFloor(renderSize.height()));
    const QString f = QString::number(std::max<std::int64_t>(frameRate, 1));
    // A file that keeps its clips' stored pixels keeps their shape; any other comes out square,
    // made square at its shown shape before the fit.
    const bool square = pixels.aspect.isSquare();
    // The joined file's colour is the one the routes chose: an HDR file stays 10-bit HDR, a file
    // that states its colour keeps it stated (a full-range or RGB picture brought to limited
    // Y'CbCr first), an untagged one as it is at the repaired height.
    const int height = static_cast<int>(evenFloor(renderSize.height()));
    // A picture of unknown height is taken as read at the repaired one (nothing to convert).
    const VideoColour joined = readVideoColour(inputURL).orAtHeight(height);
    const OutputColour colour = OutputColour::forSource(joined, height);
    const QString sar = square || !pixels.keep
                            ? QStringLiteral("1")
                            : QString::number(pixels.aspect.num) + QLatin1Char('/') + QString::number(pixels.aspect.den);
    QString filter = QStringLiteral("scale=%1:%2:force_original_aspect_ratio=decrease,pad=%1:%2:(ow-iw)/2:(oh-ih)/2,"
                                    "fps=%3,setsar=%4,format=%5")
                         .arg(w, h, f, sar, colour.pixelFormat());
    if (!square && !pixels.keep) filter = squarePixelsFilter() + QLatin1Char(',') + filter;
    filter.prepend(colour.inputFilter(joined));
    const std::int64_t b = repairBitRate(bitRate);
    // The sound is padded with silence and ends where the picture ends ("-shortest" alone lets it
    // run on by as much as a tenth of a second at the sound's own rate).
    QString soundChain = QStringLiteral("aresample=async=1:first_pts=0,apad");
    if (const std::optional<double> end = pictureEnd(inputURL, trimDuration)) {
        soundChain += QStringLiteral(",atrim=end=") + Numbers::fixed(*end, 6);
    }

    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-stats_period"), QStringLiteral("0.5"),
                     QStringLiteral("-y"), QStringLiteral("-fflags"), QStringLiteral("+genpts")};
    if (trimDuration && *trimDuration > 0) args << QStringLiteral("-t") << Numbers::fixed(*trimDuration, 3);
    args << QStringLiteral("-i") << inputURL << QStringLiteral("-map") << QStringLiteral("0:v:0")
         << QStringLiteral("-map") << QStringLiteral("0:a?") << QStringLiteral("-vf") << filter
         << QStringLiteral("-c:v") << QStringLiteral("hevc_videotoolbox") << QStringLiteral("-allow_sw")
         << QStringLiteral("1") << QStringLiteral("-prio_speed") << QStringLiteral("1") << QStringLiteral("-realtime")
         << QStringLiteral("1") << QStringLiteral("-profile:v") << QStringLiteral("main") << QStringLiteral("-tag:v")
         << QStringLiteral("hvc1") << QStringLiteral("-b:v") << QString::number(b) << QStringLiteral("-maxrate")
         << QString::number(b) << QStringLiteral("-bufsize") << QString::number(2 * b) << QStringLiteral("-fps_mode")
         << QStringLiteral("cfr") << QStringLiteral("-r") << f << QStringLiteral("-g") << f
         << QStringLiteral("-keyint_min") << f << QStringLiteral("-sc_threshold") << QStringLiteral("0")
         << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("128k")
         << QStringLiteral("-af") << soundChain
         // Each track keeps its channels and its rate: its own layout where AAC carries it (channels
         // without positions named, none on a low-frequency channel), else a mix in which every
         // channel is heard; a rate that follows its channel count.
         << SoundTracks::ffmpegSoundLayouts(MediaAsset(inputURL), 128000, soundChain).arguments
         << QStringLiteral("-avoid_negative_ts")
         << QStringLiteral("make_zero") << QStringLiteral("-movflags") << QStringLiteral("+faststart")
         // The audio is padded with silence, so "-shortest" ends the file with its video.
         << QStringLiteral("-shortest") << QStringLiteral("-progress") << QStringLiteral("pipe:1") << outputURL;
    // The platform encoder named above becomes the working HEVC encoder of this machine.
    return colour.encoderArguments(HardwareEncoders::mapArguments(args, !colour.isHdr()));
}

QString finalizeJoinedOutputIfNeeded(const QString& output, std::int64_t expectedFrameRate, QSizeF expectedRenderSize,
                                     const StageCallback& stage, std::optional<double> expectedVideoSeconds,
                                     double shortfallAllowance, bool streamCopy,
                                     const std::vector<VideoItem>& sources, const std::vector<double>& copiedClipJoins,
                                     const std::vector<double>& soundShortfalls,
                                     std::optional<std::size_t> expectedSoundTracks,
                                     std::optional<double> expectedSoundSeconds, const std::vector<SoundCut>& cuts,
                                     const OpeningScan* opening) {
    const auto validate = [&](const QString& url) {
        validateJoinedOutput(url, expectedFrameRate, expectedRenderSize, stage, expectedVideoSeconds,
                             shortfallAllowance, false, {}, soundShortfalls, expectedSoundTracks,
                             expectedSoundSeconds, cuts);
    };
    const std::optional<QString> ffmpeg = ffmpegBinaryPath();
    if (!ffmpeg) {
        report(stage, QStringLiteral("Output validate: ffmpeg missing"));
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed, QStringLiteral("ffmpeg was not found"));
    }

    report(stage, QStringLiteral("Output validate: direct"));
    try {
        validateJoinedOutput(output, expectedFrameRate, expectedRenderSize, stage, expectedVideoSeconds,
                             shortfallAllowance, streamCopy, copiedClipJoins, soundShortfalls, expectedSoundTracks,
                             expectedSoundSeconds, cuts, opening);
        report(stage, QStringLiteral("Output validate: direct ok"));
        return output;
    } catch (const CancellationError&) {
        throw;
    } catch (const UndecodableOutputError&) {
        // Data that does not decode is not repaired: a re-encode of it would pass the damage on
        // as a held picture or silence. The route falls back to another (or the join fails).
        report(stage, QStringLiteral("Output validate: undecodable data is not repaired"));
        throw;
    } catch (const WrongSizeError&) {
        // A picture drawn at another size is not fitted to the canvas: the fit would put bars
        // around the route's own. The route falls back to another.
        report(stage, QStringLiteral("Output validate: a wrong picture size is not repaired"));
        throw;
    } catch (const SoundTrackCountError&) {
        // A lost sound track is not repaired: the route falls back to another.
        report(stage, QStringLiteral("Output validate: a lost sound track is not repaired"));
        throw;
    } catch (const LostSoundError&) {
        // Sound the route lost is not made up with silence: another route keeps it.
        report(stage, QStringLiteral("Output validate: lost sound is not repaired"));
        throw;
    } catch (const PictureOrderError&) {
        // Pictures out of order stay out of order through a remux or a re-encode of the file.
        report(stage, QStringLiteral("Output validate: pictures out of order are not repaired"));
        throw;
    } catch (const SoundOutOfStepError&) {
        // A repair keeps the sound where it is: another route puts it with its picture.
        report(stage, QStringLiteral("Output validate: sound out of step is not repaired"));
        throw;
    } catch (const std::exception&) {
        // dropped: the repair below answers it
    }

    report(stage, QStringLiteral("Output validate: repair required"));
    // Missing source data is never repaired into a held picture over silence: the clip is named.
    requireWholeClips(sources);
    // The repairs keep the whole video: a longer audio is cut to it, a shorter one padded.
    const std::optional<double> shortest = videoStreamDuration(output);
    // They keep the file's first `shortest` seconds: where that is less than the clips' sound (a
    // picture that starts late lasts less than the file), the cut sound would come back as
    // silence. Not repaired: another route keeps it.
    if (expectedSoundSeconds && shortest && *shortest < *expectedSoundSeconds - kLostSoundAllowance) {
        report(stage, QStringLiteral("Output validate: lost sound is not repaired"));
        throw LostSoundError(VideoJoinerErrorCode::exportFailed,
                             QStringLiteral("a repair would keep ") + Numbers::fixed(*shortest, 3) +
                                 QStringLiteral("s of ") + Numbers::fixed(*expectedSoundSeconds, 3) +
                                 QStringLiteral("s of sound"));
    }

    // First pass: remux. Its failures are logged and lead to the second pass.
    report(stage, QStringLiteral("Output normalize: remux timestamps"));
    try {
        const FileOps::PartialOutput candidate(output, repairCandidateURL(output));
        runFFmpeg(*ffmpeg, remuxArguments(output, candidate.path(), shortest), 1, ignoreProgress);
        validate(candidate.path());
        FileOps::replaceAtomically(candidate.path(), output);
        report(stage, QStringLiteral("Output validate: ok"));
        return output;
    } catch (const std::exception& error) {
        // The candidate is gone with its work record.
        Log::system(lcJoin(), QStringLiteral("Join output normalize failed: %1").arg(describe(error)));
    }
    report(stage, QStringLiteral("Output normalize: CFR repair @ ") + QString::number(expectedFrameRate) +
                      QStringLiteral("fps"));
    // A cancelled remux ends here, after the line; the repair run would stop at once anyway.
    checkJoinCancellation();

    // Second pass: constant-frame-rate re-encode. Its failure ends the finalize; the output
    // stays as it was and the candidate is removed.
    {
        const FileOps::PartialOutput candidate(output, repairCandidateURL(output));
        const QStringList args = cfrRepairArguments(output, candidate.path(), expectedFrameRate, expectedRenderSize,
                                                    shortest, outputBitRate(output),
                                                    repairPixelsOf(output, expectedRenderSize));
        runFFmpeg(*ffmpeg, args, shortest && *shortest > 0 ? *shortest : 1.0, ignoreProgress);
        validate(candidate.path());
        FileOps::replaceAtomically(candidate.path(), output);
    }
    report(stage, QStringLiteral("Output validate: ok after CFR repair"));
    return output;
}

}  // namespace kivo::VideoJoiner
