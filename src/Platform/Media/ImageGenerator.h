#pragma once

// Grabs single BGRA frames from an asset's first video track at requested times.
//
// Each grab seeks to the key frame before the time and decodes forward only as far as the
// tolerances demand (a later grab that lies ahead in the same stretch goes on decoding without a
// new seek). With finite tolerances the frame is always the one shown at the requested time
// (the last one starting at or before it); the tolerances are only a speed hint. With the
// default (unlimited) tolerances the first frame decoded after the seek is taken. A time past
// the end gives the last frame.
//
// One generator serves one thread at a time; the grab blocks (run it off the GUI thread) and is
// broken off when the current task is cancelled (CancellationError).

#include "Platform/Media/Frame.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaTime.h"

#include <QSize>

#include <memory>

namespace kivo {

class ImageGenerator {
public:
    explicit ImageGenerator(MediaAsset asset);
    ~ImageGenerator();
    ImageGenerator(ImageGenerator&&) noexcept;
    ImageGenerator& operator=(ImageGenerator&&) noexcept;

    // Settings; change them before grabbing (a change takes effect at the next grab).
    // Turn the picture upright as the track's preferred transform says (default off).
    bool appliesPreferredTrackTransform = false;
    // Scale the (turned) picture down to fit inside this box, aspect kept, never up. An empty or
    // invalid size means no limit.
    QSize maximumSize;
    // Default: unlimited on both sides.
    MediaTime requestedTimeToleranceBefore = MediaTime::positiveInfinity();
    MediaTime requestedTimeToleranceAfter = MediaTime::positiveInfinity();

    // The frame at `time`. Throws kivo::Error (with a message) when the file cannot be read, has
    // no video track or gives no decodable frame, and CancellationError when the task is
    // cancelled. The error types of the engines are their callers' to choose.
    Frame copyImage(const MediaTime& time, MediaTime* actualTime = nullptr);

    const MediaAsset& asset() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo
