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

    // Writes the file and returns configuration.outputURL. Throws VideoJoinerError(missingTrack)
    // for an empty segment list (the output is then untouched) or a first segment without a
    // frame, VideoJoinerError(exportFailed) for audio that cannot be copied or a refused frame,
    // a reader's or the writer's error otherwise, and CancellationError when the task is
    // cancelled. No partial output is left behind on failure.
    QString render(const Configuration& configuration, const ProgressCallback& progress = {},
                   const StageCallback& stage = {}) const;

    // One output frame: `frame` shown upright through `preferredTransform` (the clip's display
    // matrix, y down), then turned by `rotationDegrees` (counter-clockwise as seen), scaled to fit
    // `size` and centred on black.
    static Frame renderBuffer(const Frame& frame, const QSizeF& size, int rotationDegrees,
                              const QTransform& preferredTransform = QTransform());
};

}  // namespace kivo
