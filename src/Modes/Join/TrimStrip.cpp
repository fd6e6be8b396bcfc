/*
 * Samples a clip at evenly spaced times and returns the decoded pictures in time order. Failures
 * shorten or empty the list, while cancellation leaves as an exception.
 */
#include "Modes/Join/TrimStrip.h"

#include "Platform/Foundation/Task.h"
#include "Platform/Media/ImageGenerator.h"
#include "Platform/Media/MediaAsset.h"

#include <cmath>

namespace kivo::TrimStrip {

QList<QImage> makeThumbnails(const QString& path) {
    QList<QImage> images;
    MediaAsset asset(path);
    double seconds = 0;
    try {
        seconds = asset.duration().seconds();
    } catch (const CancellationError&) {
        // Caught ahead of the general handler, so that a cancel is not taken for an unreadable
        // file.
        throw;
    } catch (const std::exception&) {
        return images;  // unreadable: an empty strip
    }
    if (!std::isfinite(seconds) || seconds <= 0) return images;
    ImageGenerator generator(asset);
    generator.appliesPreferredTrackTransform = true;
    generator.maximumSize = QSize(240, 140);
    for (int i = 0; i < kFrameCount; ++i) {
        Task::checkCancellation();
        try {
            // Dividing by one less than the count puts the last frame at the full duration: 30 s
            // gives steps of 2 s.
            const Frame frame = generator.copyImage(MediaTime::fromSeconds(i * seconds / (kFrameCount - 1), 600));
            images.push_back(frame.image());
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // A frame that cannot be decoded is left out.
        }
    }
    return images;
}

}  // namespace kivo::TrimStrip
