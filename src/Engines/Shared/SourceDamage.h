#pragma once

// Whether a source's data decodes over the stretch a route keeps of it. A damaged copy or
// recording (bytes of its media data overwritten) still opens and probes at full length, but
// its damaged packets do not decode: a route that copies them passes the damage on, and damaged
// sound can change the decoder's channel configuration, so that everything joined after it in
// one stream plays silent. A join checks its clips instead: before it encodes anything, and
// beside a copy of them, which the first damage stops.
//
// The first sound stream is decoded through over the kept stretch (sound decodes fast): a packet
// that does not decode with more of the stream after it is damage, and so is a frame whose
// channels or rate differ from the stream's first when the container gives the configuration
// once (AAC with the configuration record of an MP4, MOV or Matroska file). The first picture
// stream is not decoded (that would take as long as an encode's decoding): the units of an H.264
// or HEVC picture stored with length prefixes (MP4, MOV, Matroska) must fill each packet exactly,
// but for zero bytes after the last unit, as they do in any file whose data is whole. In an MP4
// or MOV only the lengths are read, at the places its index gives; other containers' packets are
// read whole. Other picture streams are not looked at here, and neither is the data inside a
// picture's units: damage there is found only by decoding the picture.
//
// Not damage: decoder warnings (an edit list's priming samples, a stream that starts with a
// lead-in); an incomplete first frame of a sound stream, which the decoder skips; a stream's
// last packet at the end of the data, whether or not the reader flags it (a file cut short,
// which SourceCompleteness judges); a change of layout in sound that carries its configuration
// in its frames (ADTS, LATM) or in any MPEG-TS.
//
// A stretch reads its own span only: from the key frame before it, until every stream checked is
// past its end or has ended.

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace kivo::SourceDamage {

struct Damage {
    int stream = -1;    // the stream's index in the file
    bool sound = true;  // the sound stream, else the picture
    double at = 0;      // the damaged packet's presentation time, in seconds from the source's start
    QString codec;      // the stream's codec ("aac", "h264")
    QString reason;     // the decoder's text, or what the packets show
};

// The first damage within [from, to) seconds of the source's presentation (to the end without
// `to`); none when the kept stretch decodes. A file that cannot be opened, or whose sound has no
// decoder, gives none (the engine's own probe says what is wrong with it). Throws
// CancellationError when the current task is cancelled.
std::optional<Damage> find(const QString& source, double from = 0, std::optional<double> to = std::nullopt);

// Throws EngineError(damagedSource) naming the file, its stream and the time of the damage:
// "“clip.mp4” is damaged: its sound (audio stream 1) does not decode at 9.4 s, so it cannot be
// read whole." The cause holds the path, the stream's codec and the decoder's text.
void checkIntact(const QString& source, double from = 0, std::optional<double> to = std::nullopt);

// The stretch of a source a route keeps: [from, to) seconds of its presentation, to its end
// without `to`.
struct Span {
    QString source;
    double from = 0;
    std::optional<double> to;
};

// checkIntact for every span at once, on the machine's cores: the spans are cut into stretches
// (of a minute at least) that are decoded side by side, so that a few long clips are checked in
// a fraction of one clip's decoding time; as many at once as the files' indexes (which each open
// file holds) let stay within a few hundred MB. `before` runs first for each span in the same fan-out
// (another check that throws to refuse it). Throws the refusal of the first span, in the given order, that is refused
// (by `before`, or for its earliest damage); CancellationError when the current task is cancelled.
void checkAllIntact(const std::vector<Span>& spans, const std::function<void(const Span&)>& before = {});

// The stretches' length (0: back to a minute at least); for tests that cut short clips.
void setStretchSecondsForTesting(double seconds);

}  // namespace kivo::SourceDamage
