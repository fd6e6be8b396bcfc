#pragma once

// Reads a media file's tracks sample by sample: a decoding output turns a video track into
// 32-bit BGRA frames (or, when asked, 4:2:0 YUV pictures as decoded) with their presentation times, a pass-through output hands out a track's
// compressed packets as stored. Every output has its own demuxing context, so the video and the
// audio of one reader can be pulled by different threads at once (each output by one thread).
//
// Like the platform reader it stands in for: add outputs, optionally limit the time range, then
// startReading(); nextSample() returns none at the end of the range, after
// cancelReading(), or on a failure (status() and error() then tell which).

#include "Platform/Foundation/Task.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaSample.h"
#include "Platform/Media/VideoColour.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo {

class AssetReader {
public:
    // Status numbers as the logs print them.
    enum class Status { unknown = 0, reading = 1, completed = 2, failed = 3, cancelled = 4 };

    // What a decoding output hands out. planarWhenPossible gives each picture that is 8-bit
    // 4:2:0 limited-range YUV of even size as decoded (MediaSample::planarBuffer, no
    // conversion); any other picture still comes as BGRA.
    enum class PixelFormat { bgra, planarWhenPossible };

    class TrackOutput {
    public:
        virtual ~TrackOutput() = default;
        // The next sample, or none (end of range or stream, reading cancelled, or a failure).
        virtual std::optional<MediaSample> nextSample() = 0;
        const MediaTrack& track() const { return track_; }
        // True for the decoding (BGRA) output, false for pass-through.
        virtual bool decodes() const = 0;
        // Kept for callers that set it; samples never share writable memory with the reader.
        bool alwaysCopiesSampleData = false;
        // A decoding output's colour conversion, set before reading starts: a libavfilter chain
        // (OutputColour::inputFilter, ending in "format=yuv420p,") each picture goes through as
        // decoded, before it is handed out; empty: none.
        QString colourFilter;
        // The colour a decoding output's pictures hold after colourFilter, set before reading
        // starts: a picture handed out as BGRA is read with its matrix (OutputColour::held(), the
        // one the encoder writes it back with). By default BT.601, as an untagged SD picture.
        VideoColour rgbColour;

    protected:
        friend class AssetReader;
        explicit TrackOutput(MediaTrack track) : track_(std::move(track)) {}
        // Opens the output's own demuxer (and decoder); throws on failure.
        virtual void open() = 0;
        MediaTrack track_;
    };

    // Loads the asset's tracks (throws as MediaAsset::load()).
    explicit AssetReader(MediaAsset asset);
    ~AssetReader();
    AssetReader(const AssetReader&) = delete;
    AssetReader& operator=(const AssetReader&) = delete;

    const MediaAsset& asset() const { return asset_; }

    // The format a pass-through output on `track` hands its samples out in (opens the file).
    static std::shared_ptr<const SampleFormat> formatOf(const MediaAsset& asset, const MediaTrack& track);

    // Whether an output on `track` can be added now: before reading starts, for a track of the
    // asset whose codec libavcodec knows (decoding outputs: video tracks only).
    bool canAddDecodingOutput(const MediaTrack& track) const;
    bool canAddPassthroughOutput(const MediaTrack& track) const;
    // Owned by the reader; null when the output cannot be added.
    TrackOutput* addDecodingOutput(const MediaTrack& track, PixelFormat format = PixelFormat::bgra);
    TrackOutput* addPassthroughOutput(const MediaTrack& track);

    // Only samples inside the range are read (set before starting). Video frames that end after
    // the range's start and begin before its end are delivered; packets likewise.
    void setTimeRange(const MediaTimeRange& range);

    // Opens every output's demuxer and decoder; false (status failed, error() set) on failure.
    // The current task's cancellation, when there is one, also cancels the reading.
    bool startReading();
    // Stops reading: every later copy returns none, and a blocked read is broken off.
    void cancelReading();

    Status status() const;
    std::exception_ptr error() const;

    // Internal: called by the outputs.
    void reportFailure(std::exception_ptr error);
    void reportFinished();
    bool isCancelled() const;
    const std::shared_ptr<CancellationState>& cancellation() const { return cancellation_; }
    const std::optional<MediaTimeRange>& timeRange() const { return timeRange_; }

private:
    MediaAsset asset_;
    std::vector<std::unique_ptr<TrackOutput>> outputs_;
    std::optional<MediaTimeRange> timeRange_;
    std::shared_ptr<CancellationState> cancellation_ = std::make_shared<CancellationState>();
    CancellationRegistration taskRegistration_;
    mutable std::mutex mutex_;
    Status status_ = Status::unknown;
    std::exception_ptr error_;
    int finishedOutputs_ = 0;
};

}  // namespace kivo
