/*
 * Opens a clip, settles its trim window and hands out decoded pictures and stored audio packets
 * with their times already on the joined timeline. make() does the whole setup, start() begins the
 * reading, and both pull methods go through next(), which tells a drained window from a failed
 * read and shifts the times by a constant offset. Audio packets then lose an ADTS header if they
 * carry one, and bareAacFormat() supplies the format description that fits such bare packets.
 */
#include "Engines/Join/Native/NativeJoinSegmentReader.h"
#include "Engines/Shared/SoundTracks.h"
#include "Engines/Shared/SourceCompleteness.h"

#include "Platform/Foundation/VideoErrors.h"

#include <algorithm>
#include <cmath>

namespace kivo {

std::unique_ptr<NativeJoinSegmentReader> NativeJoinSegmentReader::make(const Configuration& configuration) {
    const MediaAsset asset(configuration.url);
    const MediaTime assetDuration = asset.duration();  // a loading error passes unchanged
    const double clipSeconds = assetDuration.seconds();
    if (!assetDuration.isNumeric() || !(clipSeconds > 0)) {
        throw withReason(
            VideoJoinerError(VideoJoinerErrorCode::missingTrack, configuration.url + QStringLiteral(": no length")),
            SourceCompleteness::noLengthReason(configuration.url));
    }

    const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
    if (!video) {
        throw withReason(VideoJoinerError(VideoJoinerErrorCode::missingTrack,
                                          configuration.url + QStringLiteral(": no video track")),
                         noVideoTrackReason(configuration.url));
    }

    // The window inside the clip: a start inside the clip, an end after the start, at least 1 ms.
    const double trimStart = std::isfinite(configuration.trimStart) ? configuration.trimStart : 0.0;
    // In a 10 s clip a start of 12 becomes 9.999, and an end of 5 is then lifted to about 10,
    // leaving a 1 ms window. The inner max keeps the upper bound at zero for clips shorter than 1
    // ms.
    const double start = std::min(std::max(trimStart, 0.0), std::max(clipSeconds - 0.001, 0.0));
    double requestedEnd = configuration.trimEnd.value_or(clipSeconds);
    // Only NaN is replaced here; an infinite end is handled by the clamp below, which cuts it to
    // the clip's length or lifts it to 1 ms after the start.
    if (std::isnan(requestedEnd)) requestedEnd = clipSeconds;
    const double end = std::min(clipSeconds, std::max(requestedEnd, start + 0.001));

    std::unique_ptr<NativeJoinSegmentReader> segment(new NativeJoinSegmentReader());
    segment->sourceStart_ = MediaTime::fromSeconds(start);
    // A clip shorter than 1 ms has start 0 and an end below 0.001, so the length is raised once
    // more.
    segment->duration_ = MediaTime::fromSeconds(std::max(end - start, 0.001));
    segment->timelineOffset_ = configuration.timelineOffset;
    // The window and the samples are on the file's stream clock, which starts later than zero
    // for a transport stream (1.4 s as ffmpeg writes one): the clip's times count from there.
    const MediaTime origin = asset.startTime();
    // A non-numeric origin would spoil the reading range and every shift computed in next(), where
    // retimed() throws on it; zero leaves the times as they are.
    segment->origin_ = origin.isNumeric() ? origin : MediaTime::zero();
    segment->sourceVideoTrack_ = *video;
    segment->preferredTransform_ = video->preferredTransform;

    segment->reader_ = std::make_unique<AssetReader>(asset);
    AssetReader& reader = *segment->reader_;
    if (configuration.pixelFormat != kPixelFormatBGRA || !reader.canAddDecodingOutput(*video)) {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                               configuration.url + QStringLiteral(": its video cannot be decoded to BGRA frames"));
    }
    segment->videoOutput_ = reader.addDecodingOutput(*video);
    if (!segment->videoOutput_) {
        throw VideoJoinerError(VideoJoinerErrorCode::exportFailed,
                               configuration.url + QStringLiteral(": its video cannot be decoded"));
    }
    segment->videoOutput_->colourFilter = configuration.colourFilter;
    segment->videoOutput_->rgbColour = configuration.rgbColour;

    // Every sound track is read, each through an output of its own; the one players play is
    // the default-flagged one, else the first.
    segment->sourceAudioTracks_ = SoundTracks::all(asset);
    // Each sound track adds one entry, a null one included, so an index means the same track in
    // sourceAudioTracks_ and audioOutputs_. Of several default-flagged tracks the first wins.
    for (std::size_t k = 0; k < segment->sourceAudioTracks_.size(); ++k) {
        const MediaTrack& track = segment->sourceAudioTracks_[k];
        if (track.isDefault && !segment->sourceAudioTrack_) {
            segment->playedAudio_ = k;
            segment->sourceAudioTrack_ = track;
        }
        segment->audioOutputs_.push_back(reader.canAddPassthroughOutput(track) ? reader.addPassthroughOutput(track)
                                                                                : nullptr);
    }
    // playedAudio_ is still 0 here, which matches front().
    if (!segment->sourceAudioTracks_.empty() && !segment->sourceAudioTrack_) {
        segment->sourceAudioTrack_ = segment->sourceAudioTracks_.front();
    }

    // With an origin of 1.4 s and a trim start of 2 s, reading begins at 3.4 s on the stream
    // clock.
    reader.setTimeRange(MediaTimeRange{segment->origin_ + segment->sourceStart_, segment->duration_});
    return segment;
}

// reader_ is still null if make() throws before creating it.
NativeJoinSegmentReader::~NativeJoinSegmentReader() {
    if (reader_) reader_->cancelReading();
}

void NativeJoinSegmentReader::start() {
    if (reader_->startReading()) return;
    if (std::exception_ptr failure = reader_->error()) std::rethrow_exception(failure);
    throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                               reader_->asset().path() + QStringLiteral(": reading did not start"));
}

void NativeJoinSegmentReader::cancel() { reader_->cancelReading(); }

AssetReader::Status NativeJoinSegmentReader::status() const { return reader_->status(); }

std::exception_ptr NativeJoinSegmentReader::error() const { return reader_->error(); }

// Times that are not valid stay untouched, so a missing decode time is not turned into a number.
MediaSample NativeJoinSegmentReader::retimed(MediaSample sample, const MediaTime& shift) {
    if (!shift.isNumeric()) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   QStringLiteral("a sample shifted by no number"));
    }
    if (sample.presentationTime.isValid()) sample.presentationTime = sample.presentationTime + shift;
    if (sample.decodeTime.isValid()) sample.decodeTime = sample.decodeTime + shift;
    return sample;
}

std::optional<MediaSample> NativeJoinSegmentReader::next(AssetReader::TrackOutput* output) {
    // A track without an output looks like a drained one to the caller.
    if (!output) return std::nullopt;
    std::optional<MediaSample> sample = output->nextSample();
    if (!sample) {
        // None at the end of the window, and also when reading failed: the failure is not the
        // end of the segment.
        if (reader_->status() == AssetReader::Status::failed) {
            // The stored error is preferred because it keeps its own type; the general one covers
            // a failed status without a stored error.
            if (std::exception_ptr failure = reader_->error()) std::rethrow_exception(failure);
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                       reader_->asset().path() + QStringLiteral(": reading failed"));
        }
        return std::nullopt;
    }
    if (!sample->presentationTime.isNumeric()) {
        throw VideoProcessingError(VideoProcessingErrorCode::exportFailed,
                                   reader_->asset().path() + QStringLiteral(": a sample without a time"));
    }
    // With a timeline offset of 10 s, an origin of 1.4 s and a trim start of 2 s the shift is 6.6
    // s: a sample stamped 3.4 lands at 10, one at 3.9 at 10.5.
    return retimed(std::move(*sample), timelineOffset_ - (origin_ + sourceStart_));
}

std::optional<MediaSample> NativeJoinSegmentReader::nextVideoSampleBuffer() { return next(videoOutput_); }

AssetReader::TrackOutput* NativeJoinSegmentReader::audioReaderOutput(std::optional<std::size_t> track) const {
    const std::size_t k = track.value_or(playedAudio_);
    // Also covers a clip without sound, where index 0 is already past the end of the list.
    return k < audioOutputs_.size() ? audioOutputs_[k] : nullptr;
}

std::optional<MediaSample> NativeJoinSegmentReader::nextAudioSampleBuffer(std::optional<std::size_t> track) {
    std::optional<MediaSample> sample = next(audioReaderOutput(track));
    if (sample) sample->packet = withoutAdtsHeader(sample->packet);
    return sample;
}

// The mask 0xF6 keeps the rest of the sync word and the two layer bits, which are zero in ADTS,
// and ignores the MPEG version and the protection bit.
std::shared_ptr<const AVPacket> NativeJoinSegmentReader::withoutAdtsHeader(std::shared_ptr<const AVPacket> packet) {
    // The ADTS sync word, then "protection absent": 7 header bytes, else 9 (with a checksum).
    if (!packet || packet->size < 7 || packet->data[0] != 0xFF || (packet->data[1] & 0xF6) != 0xF0) return packet;
    // A second byte of 0xF1 gives 7, 0xF0 gives 9.
    const int header = (packet->data[1] & 0x01) != 0 ? 7 : 9;
    // A packet holding no more than its header is passed on whole, so the size below stays
    // positive.
    if (packet->size <= header) return packet;
    // The incoming packet is shared and const, so the pointer and size are moved in a new
    // reference and other holders still see the header.
    const libav::PacketPtr bare = libav::makePacket();
    libav::check(av_packet_ref(bare.get(), packet.get()), "av_packet_ref");
    bare->data += header;
    bare->size -= header;
    return libav::sharePacket(bare.get());
}

std::shared_ptr<const SampleFormat> NativeJoinSegmentReader::bareAacFormat(std::shared_ptr<const SampleFormat> format) {
    if (!format || !format->parameters || format->parameters->codec_id != AV_CODEC_ID_AAC ||
        format->parameters->extradata_size > 0) {
        return format;
    }
    const AVCodecParameters& source = *format->parameters;
    // The AudioSpecificConfig: object type (the profile plus one; LC when unknown), the
    // sampling frequency index and the channel configuration.
    static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    // The search stops at the last index, 12, whether or not it matches, so the index stays inside
    // the table and the comparison after it decides.
    int rateIndex = 0;
    while (rateIndex < 12 && rates[rateIndex] != source.sample_rate) ++rateIndex;
    // A rate outside the table has no index to write, so the format is returned unchanged.
    if (rates[rateIndex] != source.sample_rate) return format;
    // Profile 1 (LC) gives object type 2; an unknown profile is negative in libavcodec and gives 2
    // as well.
    const int objectType = source.profile >= 0 && source.profile <= 3 ? source.profile + 1 : 2;
    const int channels = source.ch_layout.nb_channels;
    // Five bits of type, four of rate index, four of channels, then three zero bits. LC at 48000
    // Hz in stereo is 0x1000 | 0x180 | 0x10 = 0x1190, stored high byte first as 0x11 0x90.
    const unsigned config = (unsigned(objectType) << 11) | (unsigned(rateIndex) << 7) | (unsigned(channels & 0xF) << 3);
    // Works on a copy, since the source parameters belong to a shared const format.
    const libav::CodecParametersPtr parameters(avcodec_parameters_alloc());
    if (!parameters) throw LibavError(AVERROR(ENOMEM), QStringLiteral("avcodec_parameters_alloc"));
    libav::check(avcodec_parameters_copy(parameters.get(), &source), "avcodec_parameters_copy");
    // libavcodec frees extradata with its own allocator and expects zeroed padding behind it; the
    // padding is not counted in extradata_size.
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!parameters->extradata) throw LibavError(AVERROR(ENOMEM), QStringLiteral("av_mallocz"));
    parameters->extradata[0] = static_cast<std::uint8_t>(config >> 8);
    parameters->extradata[1] = static_cast<std::uint8_t>(config & 0xFF);
    parameters->extradata_size = 2;
    return SampleFormat::make(parameters.get(), format->timeBase);
}

}  // namespace kivo
