/*
 * Builds the edit that an export later renders: it opens source files to find their streams and
 * where these end, and records windows of them as segments, copying no media. The insert calls all
 * end in insertInto(), which clips a window to its source and keeps each track sorted and free of
 * overlaps, while fromAsset() fills a new composition directly with one whole-length segment per
 * stream. The two matrix functions convert between libav's fixed-point display matrix and
 * QTransform.
 */
#include "Platform/Media/Composition.h"

#include "Platform/Media/LibavStreams.h"

extern "C" {
#include <libavutil/display.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kivo {

namespace {
// Windows closer than this (a microsecond) count as touching, not overlapping.
constexpr double kTimeEpsilon = 1e-6;

AVMediaType avType(CompositionTrackKind kind) {
    return kind == CompositionTrackKind::video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
}
}  // namespace

// Scans every segment instead of trusting the last one, since the track accessors let callers
// change the list directly.
double CompositionTrack::endTime() const {
    double end = 0;
    for (const auto& segment : segments) end = std::max(end, segment.timelineEnd());
    return end;
}

// The first audio track is created here because audioTrack() and the audio branch of
// insertTimeRange() call audio_.front(), which needs a non-empty deque.
Composition::Composition() {
    video_.kind = CompositionTrackKind::video;
    addAudioTrack();
}

size_t Composition::addAudioTrack() {
    CompositionTrack& track = audio_.emplace_back();
    track.kind = CompositionTrackKind::audio;
    return audio_.size() - 1;
}

std::optional<double> Composition::insertTimeRange(CompositionTrackKind kind, const QString& sourcePath, double start,
                                                   double duration, double at) {
    auto format = libav::InputFile::open(sourcePath);
    const int index = libav::firstStream(format.get(), avType(kind));
    if (index < 0) return std::nullopt;
    // Delegates by index, so the file is opened once here to choose the stream and again in
    // insertInto() to check and measure it.
    return insertTimeRange(kind, sourcePath, index, start, duration, at);
}

std::optional<double> Composition::insertTimeRange(CompositionTrackKind kind, const QString& sourcePath,
                                                   int streamIndex, double start, double duration, double at) {
    return insertInto(kind == CompositionTrackKind::video ? video_ : audio_.front(), sourcePath, streamIndex, start,
                      duration, at);
}

std::optional<double> Composition::insertAudioTimeRange(size_t audioTrack, const QString& sourcePath, int streamIndex,
                                                        double start, double duration, double at) {
    if (audioTrack >= audio_.size()) {
        throw PlatformError(PlatformErrorCode::invalidTimeRange, QStringLiteral("The composition has no such audio track."));
    }
    return insertInto(audio_[audioTrack], sourcePath, streamIndex, start, duration, at);
}

std::optional<double> Composition::insertInto(CompositionTrack& track, const QString& sourcePath, int streamIndex,
                                              double start, double duration, double at) {
    auto format = libav::InputFile::open(sourcePath);
    if (streamIndex < 0 || streamIndex >= static_cast<int>(format->nb_streams) ||
        format->streams[streamIndex]->codecpar->codec_type != avType(track.kind)) {
        return std::nullopt;
    }
    // This must precede the clamping: std::max(0.0, NaN) gives 0.0, so a bad time would pass as
    // the start of the file. An infinite duration is refused too.
    if (!std::isfinite(start) || !std::isfinite(duration) || !std::isfinite(at)) {
        throw PlatformError(PlatformErrorCode::invalidTimeRange, QStringLiteral("The time range is not a number."));
    }
    start = std::max(0.0, start);
    at = std::max(0.0, at);
    // A transport stream's sound reaches where its packets end, past the length it states.
    const double end = libav::playedEnd(format.get(), streamIndex);
    // With media ending at 10, start 8 and duration 5 give min(13, 10) - 8 = 2. A start of 12
    // gives -2, which returns 0.0 below: nothing inserted, as distinct from none for a missing
    // stream.
    const double length = std::min(start + std::max(0.0, duration), end) - start;
    if (length <= kTimeEpsilon) return 0.0;

    CompositionSegment segment{sourcePath, streamIndex, start, length, at};
    // Finds the first segment that starts after `at`. One starting exactly at `at` stays before
    // the position and is caught as the previous neighbour.
    auto position = std::find_if(track.segments.begin(), track.segments.end(),
                                 [&](const CompositionSegment& s) { return s.timelineStart > at; });
    // Because the track is sorted without overlaps, checking the two neighbours is enough. With
    // segments 0-5 and 8-10, a window of 3 at 5 ends at 8 and fits; one of 4 ends at 9 and throws.
    const bool overlapsNext = position != track.segments.end() && position->timelineStart < segment.timelineEnd() - kTimeEpsilon;
    const bool overlapsPrevious =
        position != track.segments.begin() && std::prev(position)->timelineEnd() > at + kTimeEpsilon;
    if (overlapsNext || overlapsPrevious) {
        throw PlatformError(PlatformErrorCode::overlappingMedia,
                    QStringLiteral("The time range overlaps media already on the track."));
    }
    track.segments.insert(position, segment);
    return length;
}

Composition Composition::fromAsset(const QString& sourcePath) {
    Composition composition;
    auto format = libav::InputFile::open(sourcePath);
    const int video = libav::firstStream(format.get(), AVMEDIA_TYPE_VIDEO);
    if (video >= 0) {
        const double end = libav::streamEnd(format.get(), video);
        if (end > kTimeEpsilon) composition.video_.segments.push_back({sourcePath, video, 0, end, 0});
        const AVStream* stream = format->streams[video];
        // The transform is read even when no segment was added above; without this side data the
        // track keeps the identity.
        if (const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
            composition.video_.preferredTransform = transformFromDisplayMatrix(matrix);
        }
    }
    // Each sound track to its own end: one that ends early does not shorten another.
    bool firstAudio = true;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        const double end = libav::playedEnd(format.get(), static_cast<int>(i));
        if (end <= kTimeEpsilon) continue;
        // Track 0 already exists from the constructor, so the first audio stream with any length
        // fills it and each later one adds a track.
        const size_t track = firstAudio ? 0 : composition.addAudioTrack();
        firstAudio = false;
        composition.audio_[track].segments.push_back({sourcePath, static_cast<int>(i), 0, end, 0});
    }
    return composition;
}

double Composition::duration() const {
    double end = video_.endTime();
    for (const CompositionTrack& track : audio_) end = std::max(end, track.endTime());
    return end;
}

double VideoComposition::frameDuration() const {
    // Both values are raised to at least 1, so a zero timescale cannot divide by zero. 1001 /
    // 30000 gives about 0.03337 s.
    return static_cast<double>(std::max(1, frameDurationValue)) / std::max(1, frameDurationTimescale);
}

QTransform transformFromDisplayMatrix(const void* matrix) {
    int32_t m[9];
    std::memcpy(m, matrix, sizeof m);
    // libav's display matrix is laid out like the container's: a b u / c d v / tx ty w, with
    // a..d, tx, ty in 16.16 fixed point, and maps (x, y) to (a x + c y + tx, b x + d y + ty).
    const auto fixed = [](int32_t v) { return static_cast<double>(v) / 65536.0; };
    // Elements 2, 5 and 8 (u, v, w) are skipped because the mapping is taken as affine. A stored
    // 65536 becomes 1.0, and -65536 becomes -1.0.
    return QTransform(fixed(m[0]), fixed(m[1]), fixed(m[3]), fixed(m[4]), fixed(m[6]), fixed(m[7]));
}

void displayMatrixFromTransform(const QTransform& transform, void* matrix) {
    // Rounds to the nearest 1/65536. Values must lie within the 16.16 range, about -32768 to
    // 32768.
    const auto fixed = [](double v) { return static_cast<int32_t>(std::lround(v * 65536.0)); };
    // The last element is w, held in 2.30 fixed point, so 1 << 30 stands for 1.0.
    int32_t m[9] = {fixed(transform.m11()), fixed(transform.m12()), 0,
                    fixed(transform.m21()), fixed(transform.m22()), 0,
                    fixed(transform.dx()),  fixed(transform.dy()),  1 << 30};
    std::memcpy(matrix, m, sizeof m);
}

}  // namespace kivo
