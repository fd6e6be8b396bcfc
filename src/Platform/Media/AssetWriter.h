#pragma once

// Writes an MP4 file from media appended per track:
//   - a video input that encodes BGRA frames (H.264 through libx264, HEVC through libx265 tagged
//     hvc1, or a working hardware encoder, through the hardware encoder table);
//   - a video input that takes compressed samples as they are;
//   - an audio input that copies compressed samples (the source's codec parameters, given as
//     the format hint) or encodes them to AAC (decoding and resampling first).
// Samples of all inputs are interleaved into one MP4 (index at the front).
//
// Inputs may be fed from different threads at once (each input by one thread). An input is
// ready for more media data unless the writer is not writing (not started, failed, finished or
// cancelled) or the input was marked finished, so waiting for readiness can never deadlock.
// Every change of readiness wakes the threads waiting in Input::waitForReadiness().
// A writer that fails, is cancelled, or is destroyed before it completed removes its output.
// Failing, cancelling or finishing closes the file but keeps the writer's muxer and streams (an
// input's thread may be inside an append at that moment; its writes are then refused): they go
// with the writer. Destroy a writer only once every thread feeding it has stopped.

#include "Platform/Foundation/PixelShape.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Media/MediaSample.h"
#include "Platform/Media/SoundLayout.h"
#include "Platform/Media/VideoColour.h"

#include <QString>
#include <QTransform>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo {

class AssetWriter {
public:
    // Status numbers as the logs print them.
    enum class Status { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

    struct VideoSettings {
        HardwareEncoders::VideoCodec codec = HardwareEncoders::VideoCodec::h264;
        int width = 0;
        int height = 0;
        std::int64_t averageBitRate = 0;  // bit/s; 0 = encoder default
        int expectedFrameRate = 30;       // 0 = unknown
        int maxKeyFrameInterval = 0;      // frames; 0 = encoder default
        QString profile;                  // empty = encoder default
        bool prioritizeSpeed = false;
        bool preferHardware = true;       // false: the software encoder only
        PixelShape pixelAspect;          // the shape of the pixels written (square by default)
        OutputColour colour;             // the colour the pictures hold (CompressionSession::Settings)
    };

    struct AudioSettings {  // AAC
        // The source's channel count: its layout (the format hint's, when it has this many
        // channels) is written where AAC carries it, else downmixed (SoundLayout::forAac).
        int channels = 2;
        int sampleRate = 48000;
        std::int64_t bitRate = 128000;
    };

    class Input {
    public:
        AVMediaType mediaType() const { return mediaType_; }
        bool isReady() const;
        // Blocks up to `timeout` while the input is not ready but may still become so (the writer
        // has not started). Returns early once it is ready, once it can never be (marked
        // finished, or the writer failed, was cancelled or completed), or when the calling
        // task is cancelled. Answers isReady() as it stands at return.
        bool waitForReadiness(std::chrono::nanoseconds timeout);
        // Video encode inputs: encodes a frame shown at `presentationTime`. False when refused
        // (wrong kind of input, not ready, or the encoder failed; a failure fails the writer).
        bool appendFrame(const Frame& frame, const MediaTime& presentationTime);
        bool appendFrame(const PlanarFrame& frame, const MediaTime& presentationTime);
        // Copy inputs and the AAC input: appends a compressed sample at its own times.
        bool appendSample(const MediaSample& sample);
        // No more media for this input.
        void finish();
        // Video inputs: how the track is to be displayed, written as its display matrix (set it
        // before writing starts). Identity: shown as stored.
        QTransform transform;
        // Audio inputs: the track's language (ISO 639-2, "eng"; empty: none written) and whether
        // it is the track players pick (set both before writing starts). A file whose audio tracks
        // have no default flag gets its first one played, as before.
        QString languageCode;
        bool isDefault = false;
        // The encoder in use ("libx264", ...); empty for copy inputs.
        QString encoderName() const;
        // AAC inputs: the layout written, and whether the source's was downmixed into it (for
        // the log); none for other inputs.
        std::optional<SoundLayout::Written> soundLayout() const;
        // The writer's error (AssetWriter::error()), for a caller that holds only the input.
        std::exception_ptr writerError() const { return writer_.error(); }

    private:
        friend class AssetWriter;
        Input(AssetWriter& writer, AVMediaType type) : writer_(writer), mediaType_(type) {}
        template <typename Picture>
        bool appendPicture(const Picture& frame, const MediaTime& presentationTime);
        struct State;
        AssetWriter& writer_;
        AVMediaType mediaType_;
        std::shared_ptr<State> state_;
    };

    // Nothing is written until startWriting().
    explicit AssetWriter(QString outputPath);
    ~AssetWriter();
    AssetWriter(const AssetWriter&) = delete;
    AssetWriter& operator=(const AssetWriter&) = delete;

    const QString& outputPath() const { return path_; }

    // Inputs can be added before writing starts. Each returns null when the writer cannot add
    // it (already started, or the encoder cannot be opened: error() tells why).
    Input* addVideoInput(const VideoSettings& settings);
    Input* addVideoPassthroughInput(std::shared_ptr<const SampleFormat> format);
    // settings == nullopt: copy (needs the hint); otherwise AAC with these settings (the hint,
    // when given, is the source's format; else the first sample's format is used).
    Input* addAudioInput(const std::optional<AudioSettings>& settings, std::shared_ptr<const SampleFormat> sourceFormatHint);

    // Creates the file and writes its header. False (status failed, error() set) on failure.
    bool startWriting();
    // Times of appended media are written relative to this source time (default zero).
    void startSession(const MediaTime& sourceTime);
    // Flushes the encoders and completes the file. True when the status ends completed; on
    // failure the output is removed.
    bool finishWriting();
    // Stops writing and removes the output.
    void cancelWriting();

    Status status() const;
    std::exception_ptr error() const;
    // The error's text for log lines, or "nil" when there is none.
    QString errorDescription() const;

private:
    friend class Input;
    bool fail(std::exception_ptr error);
    // Readiness: what Input::isReady() answers, read under mutex_.
    bool isReadyLocked(const Input::State& state) const;
    bool waitForReadiness(const Input::State& state, std::chrono::nanoseconds timeout);
    void setStatusLocked(Status status);
    // Wakes the readiness waiters after an input's finished flag was set.
    void notifyReadinessChanged();
    // Read by the inputs' threads.
    MediaTime sessionStart() const;
    bool writePacket(AVPacket* packet, AVStream* stream);
    void closeAndRemoveLocked();
    void flushInput(Input::State& state);
    void drainAudio(Input::State& state, bool flushing);
    void resampleInto(Input::State& state, const AVFrame* frame);
    void writeEncodedAudio(Input::State& state);

    QString path_;
    mutable std::mutex mutex_;  // guards status, error, the session start and the muxer
    std::condition_variable readinessChanged_;  // with mutex_: an input's readiness may have changed
    Status status_ = Status::unknown;
    std::exception_ptr error_;
    libav::OutputFormatPtr muxer_;
    MediaTime sessionStart_ = MediaTime::zero();
    std::vector<std::unique_ptr<Input>> inputs_;
    bool fileCreated_ = false;
};

}  // namespace kivo
