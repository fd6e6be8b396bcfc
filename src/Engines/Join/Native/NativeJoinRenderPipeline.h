#pragma once

// Joins clip segments into one MP4 in-process: decodes every segment in turn, draws each frame
// upright (the clip's own orientation), turned by the user's quarter turn, aspect-fit and centred
// on a black canvas, encodes the frames at a fixed bit rate and copies the clips' AAC stereo
// 48 kHz audio into the file.
//
// render() blocks; run it off the GUI thread. Progress and stage callbacks come from the calling
// thread.

#include "Platform/Media/Frame.h"
#include "Platform/Media/MediaAsset.h"
#include "Engines/Join/Native/NativeJoinSegmentReader.h"

#include <QSizeF>
#include <QString>
#include <QTransform>

#include <cstdint>
#include <functional>
#include <vector>

namespace kivo {

class NativeJoinRenderPipeline {
public:
    struct Configuration {
        QString outputURL;  // replaced when it exists
        QSizeF renderSize;  // canvas in pixels
        int frameRate = 30;  // expected source rate; also sets the key-frame interval
        std::int64_t bitRate = 6000000;
        FourCC codec = Codec::avc1;  // hvc1 selects HEVC, anything else H.264
        std::vector<NativeJoinSegmentReader::Configuration> clips;
        bool copyCompatibleAudio = false;
        // Per segment, the user's turn in degrees, counter-clockwise as seen (left = 90,
        // right = -90); segments beyond the list are not turned.
        std::vector<int> rotationDegrees;
    };

    using ProgressCallback = std::function<void(double)>;
    using StageCallback = std::function<void(const QString&)>;

    NativeJoinRenderPipeline() = default;

    // Writes the file and returns configuration.outputURL. The file takes its place as every
    // engine's output does (FileOps::placeOutput): made from a private clip, it is private.
    // Throws VideoJoinerError(missingTrack) for an empty segment list (the output is then
    // untouched) or a first segment without a frame, VideoJoinerError(exportFailed) for a clip
    // whose picture is HDR (PQ or HLG: the frames are drawn as 8-bit SDR; refused before anything
    // is written), for audio that cannot be copied or a refused frame, a reader's or the writer's
    // error otherwise, and CancellationError when the task is cancelled. A failure's cause names
    // the clip (and the stream) it came from: "clip 2 “b.ts”, video stream 0: Decoding video:
    // ..."; a failure of the media libraries or the file system comes as
    // VideoJoinerError(exportFailed) with that cause. No partial output is left behind on failure.
    QString render(const Configuration& configuration, const ProgressCallback& progress = {},
                   const StageCallback& stage = {}) const;

    // "clip 2 “b.ts”": the clip at `index` (from 0) of a join, by its place (from 1) and its
    // file name, as failure causes name it.
    static QString clipName(std::size_t index, const QString& url);
    // Throws the failure being handled again with `where` (a clip, and its stream) in front of
    // its cause: "clip 2 “b.ts”, video stream 0: Decoding video: Invalid data found ...". The
    // join's own errors and the media services' keep their type and code; any other (a media
    // library's, a file system's) becomes VideoJoinerError(exportFailed). A cancellation passes
    // unchanged, and a cause that already starts with `where` is not named twice. Call it only
    // from a catch block.
    [[noreturn]] static void rethrowNaming(const QString& where);

    // One output frame: `frame` at its shown shape (its stored pixels widened or narrowed by
    // `pixelAspect`), shown upright through `preferredTransform` (the clip's display matrix, y
    // down), then turned by `rotationDegrees` (counter-clockwise as seen), scaled to fit `size` and
    // centred on black.
    static Frame renderBuffer(const Frame& frame, const QSizeF& size, int rotationDegrees,
                              const QTransform& preferredTransform = QTransform(), PixelShape pixelAspect = {});
};

}  // namespace kivo
