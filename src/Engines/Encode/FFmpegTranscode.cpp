/*
 * Builds and runs an ffmpeg command that re-encodes a video to HEVC in an MP4.
 * ffmpegEncodeValues() gathers rates, sound and colour facts from the source and the plan,
 * ffmpegTranscodeArguments() turns them into a command line without touching the file, and
 * ffmpegTranscode() runs it. A failed run with the hardware encoder is repeated with the software
 * one. Both write to a work file that takes the output's name only after a run has succeeded.
 */
#include "Engines/Encode/VideoEncoderRoutes.h"
#include "Engines/Shared/SoundTracks.h"
#include "Engines/Shared/SourceSoundLayout.h"

#include "Platform/Foundation/FileOps.h"
#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Tools/FFmpegRunner.h"

#include <algorithm>
#include <cmath>

namespace kivo::VideoEncoder {

namespace {

QString number(std::int64_t value) { return QString::number(value); }

// Runs ffmpeg with `arguments` to its end, reporting its progress in the order ffmpeg printed it
// and only while the call runs. Throws the runner's errors (VideoProcessingError::exportFailed
// with the exit status and ffmpeg's last lines when it fails).
void runFFmpeg(const QString& ffmpegPath, const QStringList& arguments, double duration, const Progress& progress) {
    FFmpegRunner::run(ffmpegPath, arguments, duration, RunEvents::progressOnly(progress),
                      FFmpegRunner::encodeFallback());
}

}  // namespace

// Looks only at the first format description of the first audio track; the other tracks are
// covered by soundNotAllAac.
std::optional<FourCC> sourceAudioCodec(const MediaAsset& asset) {
    const std::optional<MediaTrack> track = asset.firstTrack(MediaType::audio);
    if (!track || track->formatDescriptions.empty()) return std::nullopt;
    const auto& description = track->formatDescriptions.front().audioStreamDescription;
    if (!description) return std::nullopt;
    return description->formatID;
}

FFmpegEncodeValues ffmpegEncodeValues(const MediaAsset& asset, const OptimizationPlan& plan) {
    std::optional<float> nominalFrameRate;
    if (const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video)) {
        nominalFrameRate = video->nominalFrameRate;
    }
    // The overload taking plain numbers does the limiting; the fields that need the file itself
    // are added afterwards.
    FFmpegEncodeValues values =
        ffmpegEncodeValues(asset.duration().seconds(), nominalFrameRate, sourceAudioCodec(asset), plan);
    // Matters only for AAC, as any other format is re-encoded anyway; the lookup is skipped then.
    values.audioLayoutChanges = values.audioFormat == Codec::aac && SourceSoundLayout::find(asset.path());
    // Sound is copied only when every track is AAC (an MP4 cannot hold PCM, among others).
    const std::vector<MediaTrack> sound = SoundTracks::all(asset);
    // A source without sound tracks gives false, since all_of() holds for an empty list.
    values.soundNotAllAac = !std::all_of(sound.begin(), sound.end(), SoundTracks::isAac);
    SoundTracks::FfmpegSoundLayouts downmix = SoundTracks::ffmpegSoundLayouts(asset);
    values.soundLayoutArguments = std::move(downmix.arguments);
    values.downmixNotes = std::move(downmix.notes);
    values.picture = asset.pictureStream();
    values.sourceColour = transcodeSourceColour(asset);
    // Needs sourceColour from the line before.
    values.colour = transcodeColour(asset, values.sourceColour);
    return values;
}

namespace {

// Rounds down to an even height, so 1081 becomes 1080, as yuv420p halves the chroma rows. Without
// a video track the result is 0.
int transcodeHeight(const MediaAsset& asset) {
    const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
    const long long height = video ? std::llround(video->displaySize().height()) : 0;
    return static_cast<int>(height - height % 2);
}

}  // namespace

VideoColour transcodeSourceColour(const MediaAsset& asset) {
    return readVideoColour(asset.path()).orAtHeight(transcodeHeight(asset));
}

OutputColour transcodeColour(const MediaAsset& asset, const VideoColour& source) {
    return OutputColour::forSource(source, transcodeHeight(asset));
}

FFmpegEncodeValues ffmpegEncodeValues(double durationSeconds, std::optional<float> nominalFrameRate,
                                      std::optional<FourCC> audioFormat, const OptimizationPlan& plan) {
    FFmpegEncodeValues values;
    // Keeps the duration finite and above zero; NaN, infinity and negative values all become
    // 0.001.
    values.duration = std::isfinite(durationSeconds) && durationSeconds > 0.001 ? durationSeconds : 0.001;
    double rate = plan.frameRate;
    // The cap of 30 applies to the source's rate only: 59.94 gives 30 and 23.976 rounds to 24
    // below. The plan's rate, used when the source names none, is not capped here.
    if (nominalFrameRate && *nominalFrameRate > 0) rate = std::min(static_cast<double>(*nominalFrameRate), 30.0);
    values.bitRate = std::max<std::int64_t>(plan.videoBitRate, 800000);
    values.rate = std::isfinite(rate) ? static_cast<int>(std::lround(rate)) : 30;
    // At 24 frames per second the interval stays 30 frames, or 1.25 s; at 30 it is one second.
    values.keyInterval = std::max(values.rate, 30);
    values.audioFormat = audioFormat;
    return values;
}

// The question mark in 0:a? makes sound optional, so a silent source does not stop ffmpeg.
QStringList ffmpegTranscodeArguments(const QString& input, const QString& output, const FFmpegEncodeValues& values) {
    QStringList arguments{"-hide_banner", "-nostats", "-y", "-i", input, "-map", values.picture.specifier(0), "-map", "0:a?"};
    if (const QString conversion = values.colour.inputFilter(values.sourceColour); !conversion.isEmpty()) {
        // The last character of the filter text is cut off because the filter stands alone here.
        arguments << "-vf" << conversion.chopped(1);
    }
    // The buffer is twice the bit rate, so 800000 gives 1600000, two seconds at the maximum rate.
    // Equal -g and -keyint_min with scene-cut detection off ask for evenly spaced key frames, and
    // the hvc1 tag is the one Apple players expect for HEVC.
    arguments << "-c:v" << "hevc_videotoolbox" << "-allow_sw" << "1" << "-realtime" << "1" << "-prio_speed" << "1"
              << "-profile:v" << "main" << "-tag:v" << "hvc1" << "-b:v" << number(values.bitRate) << "-maxrate"
              << number(values.bitRate) << "-bufsize" << number(2 * values.bitRate) << "-fps_mode" << "cfr" << "-r"
              << number(values.rate) << "-g" << number(values.keyInterval) << "-keyint_min"
              << number(values.keyInterval) << "-sc_threshold" << "0" << "-pix_fmt" << "yuv420p";
    // The codec option covers all mapped sound tracks at once, so one PCM track beside an AAC
    // track means both are re-encoded.
    if (values.audioFormat == Codec::aac && !values.audioLayoutChanges && !values.soundNotAllAac) {
        arguments << "-c:a" << "copy";
    } else {
        arguments << "-c:a" << "aac" << "-b:a" << "128k" << values.soundLayoutArguments;
    }
    // The first option moves the index to the front of the file; the second prints progress to
    // standard output.
    arguments << "-movflags" << "+faststart" << "-progress" << "pipe:1" << output;
    return arguments;
}

QString ffmpegTranscode(const QString& ffmpegPath, const QString& input, const QString& outputURL,
                        const OptimizationPlan& plan, const StageUpdate& stageUpdate, const Progress& progress) {
    // Comes before the work file is set up and the source is read, so an unusable output path ends
    // the call early.
    prepareOutputPath(input, outputURL);
    // ffmpeg writes under a work name, renamed into place once it finished.
    const FileOps::PartialOutput work(outputURL);
    const MediaAsset asset(input);
    const FFmpegEncodeValues values = ffmpegEncodeValues(asset, plan);
    const QStringList requested = ffmpegTranscodeArguments(input, work.path(), values);
    if (stageUpdate) stageUpdate(QStringLiteral("Encoding with ffmpeg"));
    for (const QString& note : values.downmixNotes) {
        if (stageUpdate) stageUpdate(note);
    }

    // The hardware encoder first; when it fails, the software encoder.
    const QStringList hardwareFirst = values.colour.encoderArguments(HardwareEncoders::mapArguments(requested, true));
    // Made from the same requested list, so the two runs differ only in what the encoder mapping
    // changes.
    const QStringList softwareOnly = values.colour.encoderArguments(HardwareEncoders::mapArguments(requested, false));
    try {
        runFFmpeg(ffmpegPath, hardwareFirst, values.duration, progress);
    } catch (const VideoProcessingError&) {
        // Equal lists mean a second run would only repeat the failed command, so the first error
        // is passed on.
        if (hardwareFirst == softwareOnly) throw;
        // Clears what the failed run left before the second starts. Progress begins again with
        // that run, so callers may see it fall back.
        FileOps::removeFileIfPresent(work.path());
        runFFmpeg(ffmpegPath, softwareOnly, values.duration, progress);
    }
    // Reached only after a successful run; on a throw the output's name has not been touched by
    // either run.
    FileOps::placeOutput({work.path(), input, outputURL});
    return outputURL;
}

}  // namespace kivo::VideoEncoder
