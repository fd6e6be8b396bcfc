#include "Library/ThumbnailGenerator.h"

#include "Platform/Media/ImageGenerator.h"
#include "Platform/Media/MediaAsset.h"

#include <QTransform>

namespace kivo::ThumbnailGenerator {

QImage rotated(const QImage& image, VideoItem::Rotation rotation) {
    if (image.isNull() || rotation == VideoItem::Rotation::none) return image;
    // Qt's y axis points down, so a positive angle turns clockwise on screen.
    const qreal degrees = rotation == VideoItem::Rotation::left ? -90 : 90;
    const QImage turned = image.transformed(QTransform().rotate(degrees));
    return turned.isNull() ? image : turned;
}

QImage thumbnail(const QString& url, VideoItem::Rotation rotation) {
    QImage frame;
    try {
        ImageGenerator generator{MediaAsset(url)};
        generator.appliesPreferredTrackTransform = true;
        generator.maximumSize = QSize(480, 480);
        // The list loads several clips at a time: one decoder thread each.
        generator.decoderThreads = 1;
        // A deep copy: the thumbnail outlives the generator and its frame buffers.
        frame = generator.copyImage(MediaTime(120, 600)).image().copy();
    } catch (...) {
        return {};
    }
    return rotated(frame, rotation);
}

}  // namespace kivo::ThumbnailGenerator
