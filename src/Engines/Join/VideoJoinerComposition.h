#pragma once

// The join route that needs no external tool: the clips' kept windows placed one after another
// on a composition and written by an export session, either rendered into the canvas (each clip
// turned upright, given the user's quarter turn, fitted and centred at the join's frame rate) or
// passed through as they are.

#include "Engines/Join/VideoJoinerInternal.h"
#include "Platform/Foundation/PixelShape.h"

#include <QSizeF>
#include <QTransform>

namespace kivo::VideoJoiner {

// Writes `clips` into `outputName` (an existing plain file there is removed first) and returns
// it. In composition mode every clip is drawn on a `canvas` of the join's render size (as
// renderSize over the clips' profiles gives it, the size every re-encoding route writes), fitted
// at its shown shape; `frameRate` is the output rate there.
// Progress: 0.02 after the render size, 0.06 + 0.54 (i + 1) / n after clip i, then every 0.12 s
// during the export 0.72 + 0.28 p (composition) or 0.66 + 0.34 p (pass-through). The bound join
// token cancels the export; a cancelled export leaves no output and throws CancellationError.
QString exportWithComposition(const std::vector<VideoItem>& clips, const QString& outputName,
                               QSizeF canvas, bool renderWithComposition, std::int64_t frameRate,
                               const StageCallback& stage, const ProgressCallback& progress);

// The user's quarter turn as seen on screen (origin top-left, y down): `left` turns the picture
// 90° counter-clockwise, `right` clockwise, as the clip thumbnails show it.
QTransform displayedQuarterTurn(VideoItem::Rotation rotation);

// Where a clip's stored pixels land on a `renderSize` canvas: widened or narrowed by their
// pixel aspect to the shown shape, the preferred transform, then the quarter turn, then the
// largest uniform scale that fits, centred on both axes.
QTransform compositionPlacement(QSizeF naturalSize, const QTransform& preferredTransform,
                                VideoItem::Rotation rotation, QSizeF renderSize, PixelShape pixelAspect = {});

// The kept window of a clip in a source of `assetDuration` seconds, at timescale 600: start and
// length (at least 1 ms). A clip with neither a trim end nor a known duration runs to the end of
// the source.
struct ClipWindow {
    double start = 0;
    double length = 0;
};
ClipWindow compositionWindow(const VideoItem& clip, double assetDuration);

}  // namespace kivo::VideoJoiner
