#pragma once

// An edit of media files to be written by an ExportSession: up to one video track and any number
// of audio tracks, each a list of windows of source files placed on one timeline, plus an optional
// video composition that renders the video track into a canvas of its own size and frame rate.
//
// Times are seconds. A source time counts from the start of the source file's presentation (the
// container's start time), so the windows of one file's video and audio stay in sync.

#include <QSize>
#include <QString>
#include <QTransform>

#include <deque>
#include <optional>
#include <vector>

namespace kivo {

enum class CompositionTrackKind { video, audio };

// One window of a source file's stream, placed on the composition's timeline.
struct CompositionSegment {
    QString sourcePath;
    int streamIndex = -1;       // the stream of the source file
    double sourceStart = 0;     // seconds in the source
    double duration = 0;        // seconds
    double timelineStart = 0;   // seconds on the composition's timeline

    double timelineEnd() const { return timelineStart + duration; }
};

struct CompositionTrack {
    CompositionTrackKind kind = CompositionTrackKind::video;
    // In timeline order; they never overlap. A stretch of the timeline without a segment is empty
    // (black picture or silence when the track is rendered).
    std::vector<CompositionSegment> segments;
    // Video: how the written track is to be displayed (the display matrix written with it),
    // QTransform(a, b, c, d, tx, ty) mapping stored pixels to the displayed picture, y down.
    // Identity by default: the frames are shown as stored.
    QTransform preferredTransform;
    // Audio: the language tag the written track carries ("deu"); empty: its first window's stream's
    // own tag, if any.
    QString languageCode;
    // Audio: whether the written track is the one players pick (its default flag); none: as its
    // first window's stream is flagged.
    std::optional<bool> isDefault;

    // The end of the last segment (0 when empty).
    double endTime() const;
};

class Composition {
public:
    Composition();

    CompositionTrack& videoTrack() { return video_; }
    const CompositionTrack& videoTrack() const { return video_; }
    // The first audio track (always there, empty until something is inserted).
    CompositionTrack& audioTrack() { return audio_.front(); }
    const CompositionTrack& audioTrack() const { return audio_.front(); }
    // Audio track number `index` of audioTracks() (std::out_of_range beyond them).
    CompositionTrack& audioTrack(size_t index) { return audio_.at(index); }
    // Every audio track in the order they are written, audioTrack() first. An empty one is not
    // written.
    const std::deque<CompositionTrack>& audioTracks() const { return audio_; }
    // Adds an empty audio track after the others and returns its number in audioTracks().
    // References to the tracks stay valid.
    size_t addAudioTrack();

    // Places the window [start, start + duration) of the source's first stream of `kind` on that
    // track at `at` (seconds). The window is clipped to the source's media (a window that starts
    // beyond it inserts nothing). Returns the inserted duration, or none when the file has no
    // stream of that kind. Throws kivo::Error when the file cannot be read as media, and
    // kivo::Error for a window that would overlap a segment already on the track.
    std::optional<double> insertTimeRange(CompositionTrackKind kind, const QString& sourcePath, double start,
                                          double duration, double at);
    // The same for a known stream of the file (its index in the file).
    std::optional<double> insertTimeRange(CompositionTrackKind kind, const QString& sourcePath, int streamIndex,
                                          double start, double duration, double at);
    // The same for a known audio stream, on audio track number `audioTrack` of audioTracks().
    std::optional<double> insertAudioTimeRange(size_t audioTrack, const QString& sourcePath, int streamIndex,
                                               double start, double duration, double at);

    // The whole of a file: its first video stream and every audio stream (one audio track each,
    // in the file's order), each from time 0 to its own end, with the video track's preferred
    // transform taken from the file's display matrix.
    // Throws kivo::Error when the file cannot be read.
    static Composition fromAsset(const QString& sourcePath);

    // The end of the longest track.
    double duration() const;

private:
    std::optional<double> insertInto(CompositionTrack& track, const QString& sourcePath, int streamIndex,
                                     double start, double duration, double at);

    CompositionTrack video_;
    std::deque<CompositionTrack> audio_;
};

// One stretch of the output during which the video track's picture is drawn with one transform.
struct VideoCompositionInstruction {
    double timelineStart = 0;  // seconds
    double duration = 0;       // seconds
    // Maps the stored pixels of the source frame (origin top-left, y down, the stream's coded
    // width and height) to the canvas (origin top-left, y down). Parts that fall outside the
    // canvas are cut off; canvas outside the picture stays black.
    QTransform layerTransform;
};

// How the video track is rendered: a black canvas of renderSize at a constant frame rate of one
// frame every frameDurationValue / frameDurationTimescale seconds, the track's frame showing at
// each output time drawn through the instruction covering that time (the identity where none does).
struct VideoComposition {
    QSize renderSize;
    int frameDurationValue = 1;
    int frameDurationTimescale = 30;
    std::vector<VideoCompositionInstruction> instructions;

    double frameDuration() const;
};

// The display matrix a libav stream carries, as a QTransform(a, b, c, d, tx, ty), and back.
// `matrix` points to the nine 32-bit values of libav's display matrix side data.
QTransform transformFromDisplayMatrix(const void* matrix);
void displayMatrixFromTransform(const QTransform& transform, void* matrix);

}  // namespace kivo
