#pragma once

// The join engine's native route: the segment list of a join and the render of the clips with
// NativeJoinRenderPipeline. Blocking; run off the GUI thread.

#include "Models/VideoItem.h"
#include "Platform/Media/MediaTime.h"
#include "Engines/Join/Native/NativeJoinSegmentReader.h"

#include <QSizeF>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace kivo::VideoJoiner {

// One segment per clip, in clip order: the clip's trim window clamped to its file's length, at
// `offset` on the joined timeline; `offset` advances by each segment's length, so afterwards it
// holds the length of the joined timeline. A clip with neither a trim end nor a known duration
// runs to its file's end. Throws CancellationError when the join is cancelled, and
// VideoJoinerError(missingTrack) for a file without a positive length.
std::vector<NativeJoinSegmentReader::Configuration> makeNativeSegments(const std::vector<VideoItem>& clips,
                                                                       MediaTime& offset);

// The pipeline's turn of each clip: left is a quarter turn counter-clockwise as seen (+90), right
// a clockwise one (-90), like the thumbnails and the ffmpeg routes.
std::vector<int> nativeRotationDegrees(const std::vector<VideoItem>& clips);

// Renders `clips` to `output` with the native pipeline (H.264 at 6 Mbit/s on a `renderSize`
// canvas at `frameRate`) and returns `output`. The join engine's native renderer. Throws the
// pipeline's errors.
QString renderNativeJoin(const std::vector<VideoItem>& clips, const QString& output, QSizeF renderSize,
                         std::int64_t frameRate, bool copyCompatibleAudio,
                         const std::function<void(const QString&)>& stage,
                         const std::function<void(double)>& progress);

}  // namespace kivo::VideoJoiner
