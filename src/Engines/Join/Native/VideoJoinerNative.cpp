/*
 * Turns a list of clips into a configuration for the native render pipeline and runs it.
 * renderNativeJoin starts a timeline offset at zero, makeNativeSegments lays the trimmed clips end
 * to end along it, and the clips' rotations go in as a second list in the same order.
 */
#include "Engines/Join/Native/VideoJoinerNative.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Media/MediaAsset.h"
#include "Engines/Join/Native/NativeJoinRenderPipeline.h"
#include "Engines/Shared/SourceCompleteness.h"
#include "Models/VideoJoinerTypes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::VideoJoiner {

namespace {

using JoinCancellationContext::checkCancellation;

}  // namespace

std::vector<NativeJoinSegmentReader::Configuration> makeNativeSegments(const std::vector<VideoItem>& clips,
                                                                       MediaTime& offset) {
    std::vector<NativeJoinSegmentReader::Configuration> segments;
    segments.reserve(clips.size());
    for (const VideoItem& clip : clips) {
        checkCancellation();
        const MediaTime length = MediaAsset(clip.url).duration();
        const double d = length.seconds();
        // Written as !(d > 0) so that NaN is refused too.
        if (!length.isNumeric() || !(d > 0)) {
            throw withReason(VideoJoinerError(VideoJoinerErrorCode::missingTrack, clip.url + QStringLiteral(": no length")),
                             SourceCompleteness::noLengthReason(clip.url));
        }

        // Leaves at least 1 ms to play: in a 10 s file a trimStart of 12 becomes 9.999, and a
        // negative one becomes 0.
        const double start = std::min(std::max(d - 0.001, 0.0), std::max(clip.trimStart, 0.0));
        // The kept window's end: the trim end, else the loaded duration, else the file's own.
        const double requestedEnd = clip.trimEnd ? *clip.trimEnd : (clip.duration ? *clip.duration : d);
        // An end at or before the start moves to 1 ms after it. With d = 10 and start = 4, a
        // trimEnd of 3 gives 4.001, while 15 is cut to 10 by the next line.
        const double end = std::max(std::isnan(requestedEnd) ? d : requestedEnd, start + 0.001);
        const double stop = std::min(d, end);

        NativeJoinSegmentReader::Configuration segment;
        segment.url = clip.url;
        segment.trimStart = start;
        segment.trimEnd = stop;
        segment.timelineOffset = offset;
        segments.push_back(segment);
        // Advanced after the segment took its own offset: from zero, kept lengths of 4 s and 6 s
        // start at 0 and 4. The floor counts for a file shorter than 1 ms, which still moves the
        // timeline by 1 ms.
        offset = offset + MediaTime::fromSeconds(std::max(stop - start, 0.001));
    }
    return segments;
}

std::vector<int> nativeRotationDegrees(const std::vector<VideoItem>& clips) {
    std::vector<int> degrees;
    degrees.reserve(clips.size());
    for (const VideoItem& clip : clips) {
        switch (clip.rotation) {
            case VideoItem::Rotation::left: degrees.push_back(90); break;
            case VideoItem::Rotation::right: degrees.push_back(-90); break;
            case VideoItem::Rotation::none: degrees.push_back(0); break;
        }
    }
    return degrees;
}

QString renderNativeJoin(const std::vector<VideoItem>& clips, const QString& output, QSizeF renderSize,
                         std::int64_t frameRate, bool copyCompatibleAudio,
                         const std::function<void(const QString&)>& stage,
                         const std::function<void(double)>& progress) {
    MediaTime offset = MediaTime::zero();
    NativeJoinRenderPipeline::Configuration configuration;
    configuration.clips = makeNativeSegments(clips, offset);
    // Comes after the segments, so a clip without a length throws before the route is announced.
    if (stage) stage(QStringLiteral("Join route=native writer=single"));
    configuration.outputURL = output;
    configuration.renderSize = renderSize;
    // Clamped while still 64 bits wide, so a huge rate becomes 1000 instead of being mangled by
    // the narrowing.
    configuration.frameRate = static_cast<int>(std::clamp<std::int64_t>(frameRate, 0, 1000));
    configuration.bitRate = 6000000;
    configuration.codec = Codec::avc1;
    configuration.copyCompatibleAudio = copyCompatibleAudio;
    configuration.rotationDegrees = nativeRotationDegrees(clips);
    // The pipeline takes progress before stage, the reverse of this function's parameters.
    return NativeJoinRenderPipeline().render(configuration, progress, stage);
}

}  // namespace kivo::VideoJoiner
