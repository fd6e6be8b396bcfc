/*
 * Moves one sound track from the reader into the writer. addAudioInput opens the writer's side,
 * set either to copy the samples or to encode them, and the transcode calls it for each track
 * before writing starts. appendAudio then runs on that track's own thread, pulling samples until
 * the track ends or something throws.
 */
#include "Engines/Encode/VideoEncoderRoutes.h"

#include "Engines/Render/VideoDecoder.h"
#include "Engines/Shared/SoundTracks.h"
#include "Platform/Foundation/VideoErrors.h"

#include <cmath>

namespace kivo::VideoEncoder {

namespace {

[[noreturn]] void throwWriterError(const AssetWriter& writer) {
    if (const std::exception_ptr error = writer.error()) std::rethrow_exception(error);
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                               writer.outputPath() + QStringLiteral(": the writer took no more sound"));
}

}  // namespace

// Falls back to the defaults piece by piece: a track with no description keeps all three, while a
// sample rate that is NaN or below 1 keeps only the 48 kHz.
AssetWriter::AudioSettings audioCompressionSettings(const MediaTrack& track) {
    AssetWriter::AudioSettings settings;  // 2 channels, 48 kHz, 128 kb/s
    if (track.formatDescriptions.empty()) return settings;
    const auto& description = track.formatDescriptions.front().audioStreamDescription;
    if (!description) return settings;
    settings.channels = static_cast<int>(std::max<std::int64_t>(description->channelsPerFrame, 1));
    if (std::isfinite(description->sampleRate) && description->sampleRate >= 1) {
        settings.sampleRate = static_cast<int>(std::lround(description->sampleRate));
    }
    // The raw count is tested, so a reported 0 is set up as one channel at 96000; six channels get
    // the same 128000 as two.
    settings.bitRate = description->channelsPerFrame < 2 ? 96000 : 128000;
    return settings;
}

AssetWriter::Input* addAudioInput(const MediaAsset& asset, const MediaTrack& track, bool copyAllowed,
                                  AssetWriter& writer, const StageUpdate& stageUpdate) {
    const AssetWriter::AudioSettings settings = audioCompressionSettings(track);
    std::shared_ptr<const SampleFormat> hint;
    if (track.hasFormatDescription()) hint = AssetReader::formatOf(asset, track);
    // A copy passes no encoding settings, so the hint alone describes the samples; a track without
    // one is encoded even where copying is allowed.
    const bool copy = copyAllowed && hint;
    AssetWriter::Input* input = copy ? writer.addAudioInput(std::nullopt, hint) : writer.addAudioInput(settings, hint);
    if (!input) return nullptr;
    input->languageCode = track.languageCode;
    input->isDefault = track.isDefault;
    if (stageUpdate) stageUpdate(copy ? QStringLiteral("audio copy passthrough") : QStringLiteral("audio encode AAC"));
    if (const std::optional<QString> note = SoundTracks::downmixNote(asset, track, input->soundLayout()); note && stageUpdate) {
        stageUpdate(*note);
    }
    return input;
}

void appendAudio(AssetReader& reader, AssetReader::TrackOutput* readerOutput, AssetWriter::Input* writerInput,
                 AssetWriter& writer, double totalDuration, const Progress& progress, const MediaTime& origin) {
    for (;;) {
        // Not ready only once the writer stopped or the input finished: nothing more can go in.
        if (!writerInput->isReady()) throwWriterError(writer);
        std::optional<MediaSample> sample = readerOutput->nextSample();
        if (!sample) {
            // A cancelled reader also ends with no sample. Taking that for the normal end would
            // finish the input as if the sound were whole.
            if (reader.status() == AssetReader::Status::failed || reader.status() == AssetReader::Status::cancelled) {
                throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                           reader.asset().path() + QStringLiteral(": reading the sound failed: ") +
                                               describeWithCause(reader.error()));
            }
            writerInput->finish();
            return;
        }
        measureFromStart(*sample, origin);
        if (!writerInput->appendSample(*sample)) throwWriterError(writer);
        const double t = sample->presentationTime.seconds();
        const double r = t / totalDuration;
        // Sound reports between 0.82 and 0.96: 5 s of 10 s gives 0.89. A time at or before zero
        // gives 0.82.
        if (progress && std::isfinite(r)) progress(r <= 0 ? 0.82 : 0.82 + 0.14 * std::min(r, 1.0));
    }
}

}  // namespace kivo::VideoEncoder
