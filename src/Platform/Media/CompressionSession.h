#pragma once

// A video encoder that takes 32-bit BGRA frames and hands out compressed samples: the encoder
// of the asset writer's video input and of the native compression engine. The encoder comes
// from the hardware encoder table: the hardware one when asked for and available, else the
// mapped software encoder.

#include "Platform/Foundation/PixelShape.h"
#include "Platform/Media/HardwareEncoders.h"
#include "Platform/Media/MediaSample.h"
#include "Platform/Media/PlanarFrame.h"
#include "Platform/Media/VideoColour.h"

#include <QString>

#include <functional>
#include <memory>

namespace kivo {

class CompressionSession {
public:
    struct Settings {
        HardwareEncoders::VideoCodec codec = HardwareEncoders::VideoCodec::h264;
        int width = 0;
        int height = 0;
        int expectedFrameRate = 30;        // frames per second; 0 = unknown
        std::int64_t averageBitRate = 0;   // bit/s; 0 = encoder default
        int maxKeyFrameInterval = 0;       // frames; 0 = encoder default
        QString profile;                   // "baseline", "main", "high"; empty = default
        // True: frames arrive as they are captured and must keep pace (the nearest fast preset).
        // False: a file encoder, frame threads and look-ahead as the encoder chooses.
        bool realTime = false;
        bool prioritizeSpeed = false;      // nearest fast preset
        bool allowFrameReordering = true;  // false: no B-frames, samples come out in the frames' order
        // True: every frame's sample comes out before the next frame goes in (no look-ahead, no
        // frame-thread delay, no B-frames), for a caller that waits for each frame's sample.
        bool noFrameDelay = false;
        PixelShape pixelAspect;           // the shape of the pixels written (square by default)
        // The colour the pictures hold, stated in the stream (an untouched SDR output states
        // none). The frames are 8-bit: an HDR output's colour is not taken.
        OutputColour colour;
    };

    enum class Hardware {
        require,  // only the hardware encoder; creation fails when there is none
        prefer,   // the hardware encoder when it is available, else software
        never,    // the software encoder
    };

    // Called on the encoding thread for every compressed sample, in output order.
    using Output = std::function<void(MediaSample sample)>;

    // Opens the encoder; throws kivo::Error (LibavError) when it cannot be opened.
    static std::unique_ptr<CompressionSession> create(const Settings& settings, Hardware hardware, Output output);
    ~CompressionSession();

    // Encodes one frame (its size must be the session's; other sizes are scaled). Samples the
    // encoder has ready are passed to the output before this returns. Throws on failure.
    void encodeFrame(const Frame& frame, const MediaTime& presentationTime, bool forceKeyFrame = false);
    // The same for a 4:2:0 picture: of the session's size it goes to a software encoder as it is,
    // sharing its pixels (no copy, no conversion).
    void encodeFrame(const PlanarFrame& frame, const MediaTime& presentationTime, bool forceKeyFrame = false);
    // Drains every pending frame to the output. After it, no frame can be encoded.
    void completeFrames();
    // Frames encoded whose samples have not reached the output yet (the frames a file encoder
    // keeps for its look-ahead and frame threads). With frame reordering off, the newest frame is
    // the last to come out: after a submission, a count above 0 means that frame is still held.
    int pendingFrames() const;

    // The compressed format (codec parameters with the global header) and the samples' time base.
    const std::shared_ptr<const SampleFormat>& format() const;
    QString encoderName() const;
    bool isHardware() const;
    const Settings& settings() const;

private:
    CompressionSession();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo
