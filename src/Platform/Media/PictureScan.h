#pragma once

// The first seconds of a file's picture decoded in this process and run through a filter chain
// (a scan such as blackdetect/freezedetect), as "ffmpeg -i file -map 0:v:0 -t seconds -vf chain
// -f null -" runs them, with what the decoder and the filters said: faster than that run (the
// decoder on frame threads, the filters on slice threads, no process to start).

#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>
#include <string>

namespace kivo::libav {

struct PictureScan {
    // Why the run could not go through (the file does not open, has no picture, there is no
    // decoder for it, no picture decodes, the chain cannot be made); none when it did.
    std::optional<QString> failure;
    // The decoder's error lines as libav prints them ("[h264 @ 0x…] …", from every thread it
    // decodes on), then one for each call that did not decode ("Error while decoding stream
    // #0:0: Invalid data found when processing input"). Empty for a clean decode.
    QStringList decoderErrors;
    // What the chain's filters logged at information level and above ("[blackdetect @ 0x…]
    // black_start:0 black_end:3.8 black_duration:3.8"), stretches still running at the end
    // included, as the command line prints them.
    QStringList filterLines;
    // How many of the picture's packets the decoder was given, and whether the scan reached its
    // length before the stream ended: then what it found follows from those packets alone.
    std::size_t packetsDecoded = 0;
    bool endedInsideStream = false;
};

// Decodes the file's picture (pictureStream) from its start for `seconds` counted from the first
// picture's time, the picture at or past that point included and the few that ffmpeg's "-t"
// still lets through after it (see the .cpp), and
// runs the pictures through `chain` (a filter description with one input and one output; made
// anew when the pictures change size or format). Read errors end the stream, as they end
// ffmpeg's. Throws CancellationError when the current task is cancelled.
// `share`: the machine's cores it takes. Half of them leaves the rest to work beside it; its
// decoder is still on frame threads wherever one on all of them is (what passes the scan's end
// depends on that), so both scans find the same.
enum class ScanShare { machine, half };
PictureScan scanPictures(const QString& path, double seconds, const std::string& chain,
                         ScanShare share = ScanShare::machine);

// How many of the first packets of `other`'s picture a decoder is given as it is given `path`'s,
// so that a scan of `path` that ended inside its stream (endedInsideStream) having decoded no
// more packets than that (packetsDecoded) stands for a scan of `other`: the same codec parameters
// (all but the bit rate) and time base, and packet by packet the same bytes, flags, lengths and
// side data, at times that differ by one constant from each file's start (a scan measures only
// stretches between times). An H.264 packet of `other` may hold parameter sets that its header
// holds between its own units (a stream copy through ffmpeg's concat demuxer repeats them before
// key pictures): the decoder already has them. Counted up to the first packet that differs, or
// to the first of `path`'s more than `seconds` after its first; 0 when the parameters differ or
// a file cannot be read.
std::size_t sameOpeningPictures(const QString& path, const QString& other, double seconds);

}  // namespace kivo::libav
