#pragma once

// Grabs single BGRA frames from an asset's first video track at requested times.
//
// Each grab seeks to the key frame before the time and decodes forward only as far as the
// tolerances demand (a later grab that lies ahead in the same stretch goes on decoding without a
// new seek; a file whose index holds only what has been read, a Matroska file without cues, is
// decoded on only to a time within a second, and sought otherwise). With finite tolerances the frame is always the one shown at the requested time
// (the last one starting at or before it); the tolerances are only a speed hint. With the
// default (unlimited) tolerances the first frame decoded after the seek is taken. A time past
// the end gives the last frame. The batch grab (copyImages) instead takes the tolerances as the
// window its frames may come from.
//
// One generator serves one thread at a time; the grab blocks (run it off the GUI thread) and is
// broken off when the current task is cancelled (CancellationError).

#include "Platform/Media/Frame.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaTime.h"

#include <QSize>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
    // Threads of the decoder copyImage opens at its first grab (0: as many as the machine has).
    // One grab near the start decodes a handful of pictures: a single thread gives it sooner and
    // with a fraction of the memory.
    int decoderThreads = 0;
    // Default: unlimited on both sides.
    MediaTime requestedTimeToleranceBefore = MediaTime::positiveInfinity();
    MediaTime requestedTimeToleranceAfter = MediaTime::positiveInfinity();

    // The frame at `time`, as a player shows it: a picture stored with pixels that are not square
    // (a 720x576 DVD frame shown 16:9) comes out at its shown width (1024x576). Throws kivo::Error (with a message) when the file cannot be read, has
    // no video track or gives no decodable frame, and CancellationError when the task is
    // cancelled. The error types of the engines are their callers' to choose.
    Frame copyImage(const MediaTime& time, MediaTime* actualTime = nullptr);

    // Receives the frame for times[index] (none when no frame could be read for it) and the
    // time of the frame handed out.
    using ImageHandler = std::function<void(std::size_t index, std::optional<Frame> frame, MediaTime actualTime)>;

    // The batch form, for many times at once: each time's frame goes to `handler` exactly once,
    // from several threads at the same time and in no fixed order. Here a finite tolerance is a
    // window the frame may come from: the frame handed out is the one nearest the time among
    // those met in [time - before, time + after] while decoding forward from a key frame (a key
    // frame inside the window, or the frames decoded on the way from the key frame before), and
    // pictures no other picture refers to are skipped on the way. A time whose window holds none
    // of those frames gets the frame copyImage gives. The stretches between key frames are
    // decoded side by side, each on a decoder of its own.
    // Throws what opening the file throws (before any call of `handler`) and CancellationError
    // (after the running handlers returned); an error of the handler cancels the rest and is
    // thrown on.
    void copyImages(const std::vector<MediaTime>& times, const ImageHandler& handler) const;

    const MediaAsset& asset() const;

    // The pictures every generator of the process has decoded so far (grabs and batch grabs):
    // what a sheet costs, for tests and benches to compare.
    static std::uint64_t decodedPictures();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo
