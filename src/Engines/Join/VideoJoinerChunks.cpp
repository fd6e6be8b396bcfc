// The ffmpeg runs of the grouped chunk route: one normalize encode per group, and the final
// concat of the chunks (stream copy, else one compatibility encode).

#include "Engines/Join/VideoJoinerGrouped.h"
#include "Engines/Shared/EngineError.h"
#include "Engines/Shared/SoundTracks.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Tools/ConcatList.h"
#include "Engines/Join/VideoJoinerFFmpegRunner.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace kivo::VideoJoiner {

namespace {

double positiveDurationSum(const std::vector<VideoItem>& clips) {
    double total = 0;
    for (const VideoItem& clip : clips) {
        if (clip.duration && *clip.duration > 0) total += *clip.duration;
    }
    return total;
}

// The requested hardware HEVC encoder's arguments turned into ones this machine can run (a hardware
// encoder only when its probe encode worked, else libx265 with the nearest preset), written in the
// joined file's colour (10-bit HDR through the software encoder: the hardware one takes 8-bit
// surfaces).
QStringList runnable(const QStringList& requestedArguments, const OutputColour& colour,
                     const VideoColour& sourceColour = {}) {
    return withColour(HardwareEncoders::mapArguments(requestedArguments, !colour.isHdr()), colour, sourceColour);
}

// The length of a chunk's video track in seconds; none when it cannot be read.
std::optional<double> videoSeconds(const QString& path) {
    try {
        const std::optional<MediaTrack> video = MediaAsset(path).firstTrack(MediaType::video);
        if (!video || !video->timeRange.duration.isNumeric()) return std::nullopt;
        const double seconds = video->timeRange.duration.seconds();
        if (seconds > 0) return seconds;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The list entries of the stitching run and the joined video's length. With more than one chunk
// each entry carries its video's length, so every chunk starts exactly where the previous
// chunk's video ends: a chunk's audio may run up to one AAC frame past its video, and without
// it the demuxer would start the next chunk after the longer stream, leaving a gap in the
// video at every stitch. Without all lengths (or with one chunk) the list holds paths only.
std::pair<std::vector<ConcatList::Entry>, std::optional<double>> stitchEntries(const QStringList& urls) {
    std::vector<ConcatList::Entry> entries;
    for (const QString& url : urls) entries.push_back({url, std::nullopt});
    if (urls.size() < 2) return {entries, std::nullopt};
    double total = 0;
    for (ConcatList::Entry& entry : entries) {
        entry.duration = videoSeconds(entry.path);
        if (!entry.duration) {
            for (ConcatList::Entry& plain : entries) plain.duration.reset();
            return {entries, std::nullopt};
        }
        total += *entry.duration;
    }
    return {entries, total};
}

}  // namespace

// ---- Colour ------------------------------------------------------------------------------------

QStringList withColour(QStringList arguments, const OutputColour& colour, const VideoColour& sourceColour) {
    if (!colour.changesSdr()) return arguments;
    const QString conversion = colour.inputFilter(sourceColour);
    const qsizetype filter = arguments.indexOf(QStringLiteral("-vf")) + 1;
    if (!conversion.isEmpty() && filter > 0 && filter < arguments.size()) arguments[filter].prepend(conversion);
    return colour.encoderArguments(arguments);
}

// ---- Normalize encode --------------------------------------------------------------------------

std::int64_t estimatedSourceBitRate(const std::vector<VideoItem>& clips) {
    if (clips.empty()) return 0;
    const double duration = std::max(positiveDurationSum(clips), 0.001);
    double bytes = 0;
    for (const VideoItem& clip : clips) {
        const QFileInfo info(clip.url);
        if (!info.exists()) {
            throw EngineError(EngineErrorCode::missingSource,
                              QStringLiteral("The file “%1” couldn’t be opened because there is no such file.")
                            .arg(info.fileName()));
        }
        bytes += static_cast<double>(std::max<qint64>(info.size(), 1));
    }
    return std::llround(bytes * 8 / duration);
}

std::optional<std::uint32_t> sourceAudioCodec(const std::vector<VideoItem>& clips) {
    if (clips.empty()) return std::nullopt;
    const std::optional<MediaTrack> audio = MediaAsset(clips.front().url).firstTrack(MediaType::audio);
    if (!audio || audio->formatDescriptions.empty()) return std::nullopt;
    const std::optional<AudioStreamDescription>& description =
        audio->formatDescriptions.front().audioStreamDescription;
    if (!description) return std::nullopt;
    return description->formatID;
}

namespace {

// The sound codec the normalize step is told: the first clip's, when every sound track of every
// clip is AAC (copied); else one that makes it encode (an MP4 cannot hold PCM by copy, among others).
std::optional<std::uint32_t> copyableAudioCodec(const std::vector<VideoItem>& clips,
                                                std::optional<std::uint32_t> first) {
    for (const VideoItem& clip : clips) {
        const std::vector<MediaTrack> sound = SoundTracks::all(MediaAsset(clip.url));
        if (!std::all_of(sound.begin(), sound.end(), SoundTracks::isAac)) return Codec::lpcm;
    }
    return first;
}

// The pixel shape of the first clip's picture (a run's clips share it), square without one.
PixelShape sourcePixelAspect(const std::vector<VideoItem>& clips) {
    if (clips.empty()) return {};
    const std::optional<MediaTrack> video = MediaAsset(clips.front().url).firstTrack(MediaType::video);
    return video ? video->pixelAspect : PixelShape();
}

}  // namespace

QString ffmpegNormalizeJoin(const std::vector<VideoItem>& clips, const QString& outputName,
                            const LayoutSummary& summary, const LayoutSummary& sourceSummary,
                            QSizeF targetRenderSize, VideoItem::Rotation rotation, std::int64_t frameRate,
                            const StageCallback& stage, const ProgressCallback& progress, ChunkAudio audio,
                            double holdLastPicture, const ChunkSound& sound, const OutputColour& colour,
                            const VideoColour& sourceColour) {
    const std::optional<QString> ffmpeg = ffmpegBinaryPath();
    if (!ffmpeg) throw VideoJoinerError(VideoJoinerErrorCode::exportFailed, QStringLiteral("ffmpeg was not found"));

    FileOps::TemporaryFolder folder(QStringLiteral("kivo-join-ffmpeg-"));
    const QString listPath = folder.filePath(QString::fromLatin1(ConcatList::fileName));
    QStringList inputs;
    for (const VideoItem& clip : clips) inputs << clip.url;
    ConcatList::write(listPath, inputs);

    FileOps::removeFile(outputName);
    const double totalDuration = std::max(positiveDurationSum(clips), 0.001);
    const std::int64_t bitRate = bitrate(targetRenderSize, estimatedSourceBitRate(clips));
    const std::optional<std::uint32_t> audioCodec = sourceAudioCodec(clips);
    const PixelShape pixelAspect = sourcePixelAspect(clips);
    // The run's clips share where their picture is (the run's signature): the first clip's.
    const PictureStream picture = clips.empty() ? PictureStream{} : MediaAsset(clips.front().url).pictureStream();

    const std::optional<std::uint32_t> normalizeCodec = copyableAudioCodec(clips, audioCodec);
    // Sound encoded as it is: each track in the layout the in-process writers write (the list's
    // streams are its first clip's).
    const bool encodedAsItIs = audio != ChunkAudio::uniform && normalizeCodec && *normalizeCodec != Codec::aac;
    const SoundTracks::FfmpegSoundLayouts layouts = encodedAsItIs && !clips.empty()
                                                        ? SoundTracks::ffmpegSoundLayouts(MediaAsset(clips.front().url))
                                                        : SoundTracks::FfmpegSoundLayouts{};
    if (stage) {
        for (const QString& note : layouts.notes) stage(QStringLiteral("Join sound: ") + note);
    }
    auto audioForm = [&](const QStringList& arguments) {
        QStringList held = withHeldLastPicture(withPictureMap(arguments, picture), holdLastPicture);
        // A join of several sound tracks gives every chunk all of them.
        if (!sound.empty()) return withChunkSound(held, sound, totalDuration);
        if (audio != ChunkAudio::uniform) {
            for (const QString& argument : layouts.arguments) held.insert(held.size() - 1, argument);
            return held;
        }
        QStringList uniform = withUniformAudio(held, audioCodec.has_value(), totalDuration);
        // Stereo with every channel heard (the list's streams are its first clip's).
        if (audioCodec && !clips.empty()) {
            const QStringList mix =
                SoundTracks::ffmpegStereoMix(MediaAsset(clips.front().url), QStringLiteral("aresample=async=1:first_pts=0,apad"));
            for (const QString& argument : mix) uniform.insert(uniform.size() - 1, argument);
        }
        return uniform;
    };
    const QStringList hardware = audioForm(
        hardwareNormalizeArgs(listPath, outputName, targetRenderSize, rotation, frameRate, bitRate, normalizeCodec,
                              pixelAspect));
    if (stage) {
        QString line = QStringLiteral("Hardware normalize (VideoToolbox): ") + displayName(sourceSummary.orientation) +
                       QStringLiteral(" -> ") + displayName(summary.orientation);
        if (rotation != VideoItem::Rotation::none) line += QStringLiteral(" with rotate");
        stage(line);
    }
    try {
        return runFFmpeg(*ffmpeg, runnable(hardware, colour, sourceColour), totalDuration, progress);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        Log::system(lcJoin(), QStringLiteral("FFmpeg hardware normalize failed: ") + describe(error));
    }

    // A failed run leaves no partial chunk behind for the retry to trip over.
    FileOps::removeFile(outputName);
    const QStringList software =
        audioForm(fallbackNormalizeArgs(listPath, outputName, targetRenderSize, rotation, frameRate, normalizeCodec,
                                        pixelAspect));
    if (stage) stage(QStringLiteral("FFmpeg normalize fallback: software"));
    return runFFmpeg(*ffmpeg, withColour(software, colour, sourceColour), totalDuration, progress);
}

// ---- Final concat ------------------------------------------------------------------------------

namespace {

// The stitching runs told each track's layout and rate as its chunks carry it (the chunks
// share them): ffmpeg reads channels AAC stores without positions (6.0, octagonal) as a count and
// would refuse or remix them. The per-track filters go into the filter graph after the concat.
QStringList withChunkLayouts(QStringList arguments, const QString& firstChunk) {
    const QStringList layouts = SoundTracks::ffmpegSoundLayouts(MediaAsset(firstChunk)).arguments;
    const qsizetype graphAt = arguments.indexOf(QStringLiteral("-filter_complex")) + 1;
    if (layouts.isEmpty() || graphAt <= 0 || graphAt >= arguments.size()) return arguments;
    const bool oneTrack = arguments.contains(QStringLiteral("[a]"));
    for (qsizetype i = 0; i + 1 < layouts.size(); i += 2) {
        const QString& option = layouts[i];
        if (!option.startsWith(QStringLiteral("-filter:a:"))) {
            arguments.insert(arguments.size() - 1, option);
            arguments.insert(arguments.size() - 1, layouts[i + 1]);
            continue;
        }
        const QString k = option.mid(10);
        const QString label = oneTrack ? QStringLiteral("[a]") : QStringLiteral("[a%1]").arg(k);
        const QString named = QStringLiteral("[n%1]").arg(k);
        const qsizetype map = arguments.indexOf(label);
        if (map < 0) continue;
        arguments[graphAt] += QLatin1Char(';') + label + layouts[i + 1] + named;
        arguments[map] = named;
    }
    return arguments;
}

}  // namespace

QString concatCopyJoinURLs(const QStringList& urls, const QString& outputName, double totalDuration,
                           QSizeF renderSize, std::int64_t frameRate, const StageCallback& stage,
                           const ProgressCallback& progress, const std::vector<MediaTrack>& soundTracks,
                           const OutputColour& colour) {
    const std::optional<QString> ffmpeg = ffmpegBinaryPath();
    if (!ffmpeg) throw VideoJoinerError(VideoJoinerErrorCode::exportFailed, QStringLiteral("ffmpeg was not found"));

    FileOps::TemporaryFolder folder(QStringLiteral("kivo-join-concat-"));
    removeExistingOutput(outputName);
    const QString listPath = folder.filePath(QString::fromLatin1(ConcatList::fileName));
    const auto [entries, stitchedSeconds] = stitchEntries(urls);
    ConcatList::writeEntries(listPath, entries);

    if (stage) {
        stage(QStringLiteral("Final concat: stream copy ") + QString::number(urls.size()) +
              QStringLiteral(" normalized chunks"));
    }
    QStringList copyArguments =
        finalConcatCopyArgs(listPath, outputName, stitchedSeconds ? entries : std::vector<ConcatList::Entry>{}, soundTracks);
    // The stitched sound is encoded: each track keeps its chunks' layout (16 channels named, as
    // AAC decodes them without positions). The chunks share their tracks' layouts.
    if (stitchedSeconds && !urls.isEmpty()) copyArguments = withChunkLayouts(copyArguments, urls.front());
    if (progress) progress(0.02);
    try {
        return runFFmpeg(*ffmpeg, copyArguments, totalDuration, progress);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        Log::system(lcJoin(), QStringLiteral("Join final stream copy failed: ") + describe(error));
    }

    removeExistingOutput(outputName);
    if (stage) stage(QStringLiteral("Final concat: compatibility encode fallback"));
    const std::int64_t bitRate = bitrate(renderSize, std::nullopt);
    std::vector<double> chunkSeconds;
    if (stitchedSeconds) {
        for (const ConcatList::Entry& entry : entries) chunkSeconds.push_back(*entry.duration);
    }
    QStringList encodeArguments = finalConcatEncodeArgs(urls, outputName, frameRate, bitRate, soundTracks, chunkSeconds);
    if (!urls.isEmpty()) encodeArguments = withChunkLayouts(encodeArguments, urls.front());
    if (progress) progress(0.02);
    // The chunks hold the joined file's colour already: the encode keeps it.
    return runFFmpeg(*ffmpeg, runnable(encodeArguments, colour, colour.target()), std::max(totalDuration, 0.001),
                     progress);
}

}  // namespace kivo::VideoJoiner
