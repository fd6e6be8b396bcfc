#pragma once

// Stream lookups, source times, the stream decoder and the picture scaler shared by the
// composition, the export session, the image generator and the player's decoder.

#include "Platform/Foundation/PixelShape.h"
#include "Platform/Media/Frame.h"
#include "Platform/Media/LibavInput.h"
#include "Platform/Media/PictureChoice.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::libav {

// Opens `path` (see InputFile::open) and, when `cancellation` is given, watches that flag for
// the reads that follow.
InputFile openWatched(const QString& path, const std::shared_ptr<CancellationState>& cancellation);

// The stream of `type` the file plays, or -1: for video its picture (pictureStream), for any
// other type the first stream of that type.
int firstStream(AVFormatContext* format, AVMediaType type);

// The file's picture, the video stream players play (pictureIndex's rule: the default-flagged
// one, else the first; never an attached picture or a one-frame cover beside a moving picture),
// or -1.
int pictureStream(const AVFormatContext* format);
// The same stream with whether it is the file's first video stream, for ffmpeg's specifiers.
PictureStream pictureStreamOf(const AVFormatContext* format);

// The shape of a video stream's pixels as a player shows them: the container's (an MP4's `pasp`,
// a Matroska's DisplayWidth/DisplayHeight) where it states one, else the stream's own (the
// H.264/HEVC VUI; a decoded `frame`'s when one is given and states one); square when neither states one. Every
// reader and every copy of a stream takes the shape from here.
PixelShape shownPixelShape(const AVStream* stream, const AVFrame* frame = nullptr);

// The time, in seconds of the streams' clock, at which the file's presentation starts: source
// times used by compositions count from here (0 for files without a start time). A movie (MP4,
// MOV) whose streams start late starts at zero all the same: the time before its first frame is
// a lead-in it shows. Other containers (MPEG-TS) start at their first timestamp.
double presentationOrigin(AVFormatContext* format);
// The container's timeline starts at zero whatever its first timestamp (the MP4/MOV family).
bool timelineStartsAtZero(const AVFormatContext* format);

// The length a stream states itself, in seconds from the presentation origin: its own duration,
// else its Matroska DURATION tag. None when it states neither.
std::optional<double> statedEnd(AVFormatContext* format, int streamIndex);

// How long the stream lasts, in seconds from the presentation origin: its own duration, else its
// Matroska DURATION tag; falls back to the file's duration, then 0. (A file whose container
// states no length has the length its packets give from its opening on: see InputFile::open.)
double streamEnd(AVFormatContext* format, int streamIndex);

// Where the packets of `streams` end, in seconds from the presentation origin: the latest end
// (time plus duration; a picture without one lasts a frame) among the last packets of each,
// read from the file's tail until the read has met over a second of every stream (or over ten
// seconds of another where it meets none of one: that one ended before). A Matroska or WebM file
// is read back from its stated length by time, three seconds at first and four times further
// each time; one that states no length (a live recording, written without cues) back from its
// end by bytes, a megabyte at first, each read from a cluster on (its head, which holds the
// tracks, read before it), since a cluster carries its own time. Other containers, whose times
// may count from where a read begins (an AVI), are read from their first packet. A run of a
// stream's packets that a later one precedes by more than two seconds is taken for bytes misread
// as packets, and left out. None when no packet of `streams` is found. The read position moves.
std::optional<double> packetsEnd(AVFormatContext* format, const std::vector<int>& streams);

// Where a stream's own data ends, in seconds from the presentation origin: its stated length,
// else where its packets end (packetsEnd), else streamEnd. A sound that stops before the picture
// in a file whose tracks state no length of their own ends at its last packet, not at the file's
// end. The read position may move.
double ownEnd(AVFormatContext* format, int streamIndex);

// Whether the file is an MPEG transport stream.
bool isTransportStream(const AVFormatContext* format);
// Whether the file is a movie (MP4, QuickTime and their kin).
bool isMovie(const AVFormatContext* format);

// Only `stream`'s packets are read from now on: the demuxer skips the data of the others.
void readOnlyStream(AVFormatContext* format, int stream);

// Where a stream plays to, in seconds from the presentation origin: a transport stream's sound
// track where its packets end (the length it states is the start of its last packet group, a
// tenth of a second or more before that), any other stream its streamEnd. The read position may
// move.
double playedEnd(AVFormatContext* format, int streamIndex);

// Whether the file states no length at all: no duration of the container, and neither its first
// video nor its first audio stream states its own (a live recording: a Matroska or WebM segment
// written to a pipe, without size, duration or cues).
bool lengthUnstated(AVFormatContext* format);

// Where the file's picture and sound end, in seconds from the presentation origin: the file's
// duration, unless subtitle, data or attachment tracks make that longer than the later of its
// first video and first audio stream's ends. A subtitle whose last cue outlasts the picture
// lengthens no clip. When neither stream states its length (a Matroska file without DURATION
// tags), the packets of the file's last seconds are read: the context's read position moves.
double mediaEnd(AVFormatContext* format);

// Whether the file's duration may count a subtitle, data or attachment track beside a first video
// or first audio stream that states no length of its own (a Matroska file without DURATION
// tags): then only the packets tell where the picture and sound end.
bool mediaEndUnstated(AVFormatContext* format);

// Whether the file's data stops before its container says it does: a Matroska or WebM segment
// whose stated size runs past the file's end (a download or copy broken off, where the demuxer
// finds the file "ended prematurely"). None when the container does not say (another container,
// a segment written without its size). Reads the file's first bytes; the read position is kept.
std::optional<bool> containerCutShort(AVFormatContext* format);

// Seeks so that the next packets of `streamIndex` start at a key frame at or before `target`
// (in the stream's time base), as av_seek_frame with AVSEEK_FLAG_BACKWARD does on a container
// with an index. A container without one (MPEG-TS, MPEG-PS) searches its timestamps and lands on
// any packet, often after the key frame the pictures from `target` on need: there the packets
// before the landing place are read back, further each time, up to the key frame before
// `target`, and the read goes on from that frame (from the file's start when there is none).
// Streams the caller discards are not read. A stream that cannot be sought by its own times (an
// AVI's PCM sound) is sought through another stream of the file. Returns av_seek_frame's result;
// after a failure the demuxer may stand anywhere: the caller opens the file anew to read it from
// its start.
int seekToKeyFrame(AVFormatContext* format, int streamIndex, int64_t target);

// Where the data of a stream stops by its container's index, for a container that lists where
// every packet lies (an MP4 or MOV): the time, in seconds from `origin`, of the first listed
// packet whose bytes run past the file's end. None when the index is empty or every packet it
// lists is in the file, and when only the stream's last packet runs past it (a recording stopped
// while writing it: the stream ends there, as it does in a container without an index). A read
// that meets the file's end tells no more than "end of file", and the demuxer hands on the packet
// cut in two as a damaged one: this tells such data from a stream that ends.
std::optional<double> indexedDataEnd(AVFormatContext* format, int stream, double origin);
// Where the data of a stream stops by the index, its last packet too, with how long the packet
// the data stops inside lasts by the index (to the next packet listed, or to the stream's end
// for its last).
struct IndexedDataStop {
    double at = 0;
    double packetSeconds = 0;
    bool last = false;  // the stream's last packet
};
std::optional<IndexedDataStop> indexedDataStop(AVFormatContext* format, int stream, double origin);

// Links `chain` (filters in the graph's syntax) from `source` to `sink` and configures the graph;
// `what` names the graph in the error thrown when it does not parse or configure.
void linkFilterChain(AVFilterGraph* graph, AVFilterContext* source, AVFilterContext* sink, const std::string& chain,
                     const char* what);

// The decoder of `stream`, opened with the stream's parameters and packet time base on `threads`
// threads (0: as many as libav likes). Throws PlatformError(noDecoder, noDecoderMessage) when
// libav has no decoder for the stream, LibavError when it cannot be opened.
CodecContextPtr openStreamDecoder(const AVStream* stream, int threads, const QString& noDecoderMessage);

// `frame` scaled to `width` x `height` BGRA pixels through `scaler` (made, or reused when it still
// fits), read with the colour matrix and range the frame is tagged with: untagged pictures are
// BT.709 from 720 lines up and BT.601 below, JPEG-range and yuvj pictures full range. `flags`
// picks libswscale's filter. Throws PlatformError(pictureConversion) when the frame's format
// cannot be converted. An HDR picture (PQ or HLG) is tone-mapped to SDR BT.709 as players show
// it on an SDR screen, and a wide-gamut SDR one (BT.2020) brought to BT.709's primaries.
Frame scaledToBGRA(SwsPtr& scaler, const AVFrame* frame, int width, int height, int flags);

// A graph that runs `chain` (a filter description from the source frame to the output frame) on
// pictures of `sample`'s size, format and pixel shape, on `threads` slice threads (0: libav's
// choice); its buffer source and sink are set in `source` and `sink`. Throws LibavError (its
// context begins with `what`) when the graph cannot be made.
FilterGraphPtr makePictureGraph(const AVFrame* sample, AVRational timeBase, const std::string& chain, int threads,
                                AVFilterContext*& source, AVFilterContext*& sink, const std::string& what);

// A libavfilter chain run on pictures one by one, one picture out for each in (scaling, placing,
// colour conversions): made for the size and format of `sample`, whose pictures it `accepts`.
// `chain` is a filter description from the source frame to the output frame. Throws LibavError
// when the graph cannot be made or run.
class PictureFilter {
public:
    PictureFilter(const AVFrame* sample, AVRational timeBase, const std::string& chain);

    bool accepts(const AVFrame* frame) const {
        return frame->width == width_ && frame->height == height_ && frame->format == format_;
    }
    // The picture through the chain (its time counted anew from 0 by the pictures run).
    FramePtr run(const AVFrame* frame);

private:
    FilterGraphPtr graph_;
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int format_ = -1;
    int64_t counter_ = 0;
};

// Seconds of a timestamp in a time base.
inline double seconds(int64_t ts, AVRational timeBase) { return static_cast<double>(ts) * av_q2d(timeBase); }

}  // namespace kivo::libav
