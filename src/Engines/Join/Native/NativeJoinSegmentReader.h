#pragma once

// Reads one clip of a native join: limits reading to the clip's trim window, decodes its video
// into BGRA frames, passes its audio packets through as stored, and moves every sample's times
// from the clip's own timeline (counted from the clip's presentation start) onto the joined output
// timeline, so that the segment's first instant lands at its timelineOffset.
//
// make() blocks (it loads the file): call it off the GUI thread. After start(), the video and
// the audio may be pulled by two different threads (each stream by one).

#include "Platform/Media/AssetReader.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaSample.h"
#include "Platform/Media/MediaTime.h"

#include <QString>
#include <QTransform>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace kivo {

class NativeJoinSegmentReader {
public:
    // 32-bit BGRA, the only pixel format the decoding output produces.
    static constexpr FourCC kPixelFormatBGRA = fourCC("BGRA");

    struct Configuration {
        QString url;
        double trimStart = 0;
        std::optional<double> trimEnd;  // none: the clip's end
        MediaTime timelineOffset = MediaTime::zero();
        FourCC pixelFormat = kPixelFormatBGRA;
        // The conversion of the clip's pictures to the join's colour (AssetReader's
        // TrackOutput::colourFilter); empty: none.
        QString colourFilter;
        // The colour the pictures hold after it, whose matrix turns them into BGRA
        // (TrackOutput::rgbColour).
        VideoColour rgbColour;
    };

    // Opens the clip and prepares (does not start) reading its window. Throws
    // VideoJoinerError(missingTrack) for a clip without a positive duration or without a video
    // track, VideoJoinerError(exportFailed) when the video output cannot be added, and the
    // loading error unchanged when the file cannot be opened.
    static std::unique_ptr<NativeJoinSegmentReader> make(const Configuration& configuration);

    ~NativeJoinSegmentReader();
    NativeJoinSegmentReader(const NativeJoinSegmentReader&) = delete;
    NativeJoinSegmentReader& operator=(const NativeJoinSegmentReader&) = delete;

    // Starts reading; throws the reader's error, else VideoProcessingError(exportFailed).
    void start();
    // Stops reading (every later pull returns none).
    void cancel();

    // The next decoded frame moved onto the joined timeline; none when the window is drained.
    // Throws the reader's error when reading failed.
    std::optional<MediaSample> nextVideoSampleBuffer();
    // The next compressed audio sample of the clip's sound track number `track` (among its sound
    // tracks; none: the played one) moved onto the joined timeline; none when the segment has no
    // output for that track or its audio is drained. Each track may be pulled by its own thread.
    std::optional<MediaSample> nextAudioSampleBuffer(std::optional<std::size_t> track = std::nullopt);

    // Null when the segment carries no such sound track (none: the played one).
    AssetReader::TrackOutput* audioReaderOutput(std::optional<std::size_t> track = std::nullopt) const;

    // Length of the window after clamping, timescale 600.
    const MediaTime& duration() const { return duration_; }
    // The window's start inside the clip, counted from the clip's presentation start.
    const MediaTime& sourceStart() const { return sourceStart_; }
    const MediaTime& timelineOffset() const { return timelineOffset_; }
    const MediaTrack& sourceVideoTrack() const { return sourceVideoTrack_; }
    // The track players play (the default-flagged one, else the first); none without sound.
    const std::optional<MediaTrack>& sourceAudioTrack() const { return sourceAudioTrack_; }
    // Every sound track of the clip, in its file's order, each read through an output of its own.
    const std::vector<MediaTrack>& sourceAudioTracks() const { return sourceAudioTracks_; }
    // The video track's display matrix as stored in the file.
    const QTransform& preferredTransform() const { return preferredTransform_; }
    AssetReader::Status status() const;
    std::exception_ptr error() const;

    // A sample's times moved by `shift` (decode time only when it is valid; durations stay).
    static MediaSample retimed(MediaSample sample, const MediaTime& shift);

    // An AAC packet as a transport stream carries it, behind an ADTS header, as an MP4 holds it:
    // bare. Any other packet comes back as it is. The audio samples are handed out bare.
    static std::shared_ptr<const AVPacket> withoutAdtsHeader(std::shared_ptr<const AVPacket> packet);
    // An AAC format without its AudioSpecificConfig (a transport stream's) with one made from its
    // profile, rate and channels, as an MP4 needs it; any other format comes back as it is.
    static std::shared_ptr<const SampleFormat> bareAacFormat(std::shared_ptr<const SampleFormat> format);

private:
    NativeJoinSegmentReader() = default;
    std::optional<MediaSample> next(AssetReader::TrackOutput* output);

    MediaTime duration_ = MediaTime::zero();
    MediaTrack sourceVideoTrack_;
    std::optional<MediaTrack> sourceAudioTrack_;
    std::vector<MediaTrack> sourceAudioTracks_;
    std::vector<AssetReader::TrackOutput*> audioOutputs_;  // per sound track; null where none could be added
    std::size_t playedAudio_ = 0;
    QTransform preferredTransform_;
    std::unique_ptr<AssetReader> reader_;
    AssetReader::TrackOutput* videoOutput_ = nullptr;
    MediaTime sourceStart_ = MediaTime::zero();
    // Where the clip's presentation starts on its stream clock (MediaAsset::startTime()).
    MediaTime origin_ = MediaTime::zero();
    MediaTime timelineOffset_ = MediaTime::zero();
};

}  // namespace kivo
