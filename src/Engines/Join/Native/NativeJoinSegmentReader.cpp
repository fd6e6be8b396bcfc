#include "Engines/Join/Native/NativeJoinSegmentReader.h"

#include "Platform/Foundation/VideoErrors.h"

#include <algorithm>
#include <cmath>

namespace kivo {

std::unique_ptr<NativeJoinSegmentReader> NativeJoinSegmentReader::make(const Configuration& configuration) {
    const MediaAsset asset(configuration.url);
    const MediaTime assetDuration = asset.duration();  // a loading error passes unchanged
    const double clipSeconds = assetDuration.seconds();
    if (!assetDuration.isNumeric() || !(clipSeconds > 0)) {
        throw VideoJoinerError(VideoJoinerErrorCode::missingTrack, configuration.url + QStringLiteral(": no length"));
    }

    const std::optional<MediaTrack> video = asset.firstTrack(MediaType::video);
    if (!video) {
        throw VideoJoinerError(VideoJoinerErrorCode::missingTrack,
                               configuration.url + QStringLiteral(": no video track"));
    }

    // The window inside the clip: a start inside the clip, an end after the start, at least 1 ms.
    const double trimStart = std::isfinite(configuration.trimStart) ? configuration.trimStart : 0.0;
    const double start = std::min(std::max(trimStart, 0.0), std::max(clipSeconds - 0.001, 0.0));
    double requestedEnd = configuration.trimEnd.value_or(clipSeconds);
    if (std::isnan(requestedEnd)) requestedEnd = clipSeconds;
    const double end = std::min(clipSeconds, std::max(requestedEnd, start + 0.001));

    std::unique_ptr<NativeJoinSegmentReader> segment(new NativeJoinSegmentReader());
    segment->sourceStart_ = MediaTime::fromSeconds(start);
    segment->duration_ = MediaTime::fromSeconds(std::max(end - start, 0.001));
    segment->timelineOffset_ = configuration.timelineOffset;
    // The window and the samples are on the file's stream clock, which starts later than zero
    // for a transport stream (1.4 s as ffmpeg writes one): the clip's times count from there.
    const MediaTime origin = asset.startTime();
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

    segment->sourceAudioTrack_ = asset.firstTrack(MediaType::audio);
    if (segment->sourceAudioTrack_ && reader.canAddPassthroughOutput(*segment->sourceAudioTrack_)) {
        segment->audioOutput_ = reader.addPassthroughOutput(*segment->sourceAudioTrack_);
    }

    reader.setTimeRange(MediaTimeRange{segment->origin_ + segment->sourceStart_, segment->duration_});
    return segment;
}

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
    if (!output) return std::nullopt;
    std::optional<MediaSample> sample = output->nextSample();
    if (!sample) {
        // None at the end of the window, and also when reading failed: the failure is not the
        // end of the segment.
        if (reader_->status() == AssetReader::Status::failed) {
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
    return retimed(std::move(*sample), timelineOffset_ - (origin_ + sourceStart_));
}

std::optional<MediaSample> NativeJoinSegmentReader::nextVideoSampleBuffer() { return next(videoOutput_); }

std::optional<MediaSample> NativeJoinSegmentReader::nextAudioSampleBuffer() { return next(audioOutput_); }

}  // namespace kivo
