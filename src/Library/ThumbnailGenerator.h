#pragma once

// The preview frame of a Join clip: the picture at 0.2 s, upright as a player shows it, scaled to
// fit 480 x 480, then turned by the clip's quarter turn (`left` a quarter counter-clockwise as
// displayed, `right` clockwise), so its width and height follow the rotation.

#include "Models/VideoItem.h"

#include <QImage>
#include <QString>

namespace kivo::ThumbnailGenerator {

// Blocks while it decodes: call it off the GUI thread. A null image when no frame could be
// extracted (unreadable file, no video track, ...); never throws.
QImage thumbnail(const QString& url, VideoItem::Rotation rotation = VideoItem::Rotation::none);

// `image` turned a quarter counter-clockwise (left) or clockwise (right) as displayed.
QImage rotated(const QImage& image, VideoItem::Rotation rotation);

}  // namespace kivo::ThumbnailGenerator
