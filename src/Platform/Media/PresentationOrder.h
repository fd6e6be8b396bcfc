#pragma once

// The order pictures are shown in, read from their packets without decoding.
//
// Pictures shown in another order than they are stored (B-frames) carry their presentation times
// in most containers. AVI and its kin store decode times only: libavformat hands their packets out
// without presentation times, and a copy that writes the decode times as presentation times shows
// the pictures in stored order (every B-frame before the picture it follows). H.264 and HEVC state
// each picture's place (its picture order count) in its slice headers: libavcodec's parser reads
// it, so a copy can give each packet the time of its place. Other codecs state no such order here.

#include "Platform/Foundation/Task.h"
#include "Platform/Media/Libav.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

namespace kivo {

class PresentationOrder {
public:
    // Whether the file's picture (its played video stream) is stored with decode times only while
    // its pictures are shown in another order: none of its opening packets has a presentation
    // time other than its decode time, and its codec reorders (a reorder delay, or H.264/HEVC picture order counts that run
    // out of stored order). A stream copy must then place its pictures (read) or re-encode them.
    // False for a file that cannot be read here.
    static bool decodeTimesOnly(const QString& path);

    // The places of the pictures of `stream` in `path`, read from the whole stream (cancelled by
    // `cancellation`): none when its packets carry presentation times of their own (a time other
    // than their decode time), or its pictures are shown
    // in stored order (a copy writes them as it always did). A stream that needs an order its codec
    // does not state here (not H.264 or HEVC) throws PlatformError(exportMixedStreams).
    static std::optional<PresentationOrder> read(const QString& path, int stream,
                                                 const std::shared_ptr<CancellationState>& cancellation = {});

    // Gives a packet of the stream as read (its decode time, in the stream's time base) its
    // presentation time (the decode time of the stored place it is shown at) and a decode time
    // moved back by the reorder delay, so no picture is shown before it is decoded. False, the
    // packet unchanged, for a packet of another decode time.
    bool place(AVPacket& packet) const;

    // The stream's reorder delay in its time base (what decode times move back by).
    std::int64_t delay() const { return delay_; }

private:
    std::vector<std::int64_t> storedDts_;  // the packets' decode times as read, ascending
    std::vector<std::int64_t> shownPts_;   // their presentation times, by the same index
    std::int64_t delay_ = 0;
};

// The times decoded pictures are shown at, where a stream stores decode times only (AVI). A
// decoder hands its pictures out in the order they are shown, each stamped with the decode time
// of the packet that let it out (a reorder delay late: two B-frames put the first picture at the
// third decode time), and the pictures it still holds at the end with none. Such a stream's
// pictures are shown at its decode times in turn: the k-th picture out is shown at the k-th decode
// time sent in (as PresentationOrder places packets). A stream whose packets carry times of their
// own (or a time equal to their decode time, every one of them) keeps the decoder's. One per
// decoder, told of every packet sent to it and of its flushes.
class DecodedPictureTimes {
public:
    // Before `packet` is sent to the decoder.
    void sent(const AVPacket& packet);
    // A picture the decoder gave: its time in the stream's time base (none where it has none),
    // also written to its best_effort_timestamp.
    std::int64_t received(AVFrame& frame);
    // The decoder was flushed (a seek): what it held is gone.
    void flushed();

private:
    std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> pending_;
    bool ownTimes_ = false;  // a packet stated its own time (or none at all)
    bool untimed_ = false;   // a packet came with a decode time only
};

// Where the file's picture, in the order its pictures are shown, has presentation times that do not
// run forward (a time at or before the one of the picture shown before it): the seconds of the
// first such picture's time, none when they all run forward. Reads the picture's packets only (no
// decoding): H.264 and HEVC pictures are shown by their picture order counts (a file whose times
// were taken from decode order fails), other codecs by their times, where only a repeated time is
// seen. Pictures an edit list hides are not counted. Throws what reading the file throws.
// A long MP4 or MOV file is read in `parts` stretches side by side (0: one for each minute or so
// of pictures, on up to the machine's cores; 1: whole), each from a key picture in its index on.
std::optional<double> shownTimesGoBack(const QString& path, std::size_t parts = 0);

}  // namespace kivo
