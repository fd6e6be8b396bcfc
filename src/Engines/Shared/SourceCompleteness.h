#pragma once

// Whether a source's data reaches the end its header gives. A file cut off after its index (an MP4
// whose index sits at the front, a download or copy broken off) still probes at full length, but
// its pictures stop where the data stops: an engine would write a shorter output, a sheet of the
// same last frame, or a file that fails its checks only after the whole encode. Every route checks
// its source before any work instead.
//
// The check reads packets only (nothing is decoded) from a few seconds before the claimed end.

#include <QString>

#include <optional>

namespace kivo {
struct ProbeResult;
}

namespace kivo::SourceCompleteness {

// Seconds from the source's presentation start: the end its header gives (the later of its first
// video and first audio stream, or the end of the stretch asked for when that comes first) and
// the end its picture's and sound's packets reach (none when no packet is read near the end).
// Subtitle, data and attachment tracks count for neither. Where neither the picture nor the sound
// states its own length beside such a track (a Matroska file without DURATION tags), the header's
// end is the container's, which counts that track: the picture and sound then end where their
// packets end, unless the container says its data stops before it does (a Matroska segment that
// runs past the file's end), where the container's end stands.
struct Reach {
    double claimed = 0;
    std::optional<double> reached;
    // Set where the file says where its data stops: a Matroska or WebM segment that runs past the
    // file's end, or an index that lists a stream's packets past it (a fragmented MP4 broken off
    // inside a fragment, its picture whole and its sound stopping early). The packets may then
    // stop short of the claimed end by the packet the data stops inside only (its length in
    // seconds: the longest packet read, or the one the index lists). Unset where nothing says
    // where the data ends.
    std::optional<double> brokenOffPacket;
};

// Reads the packets of the source's last seconds, or of the seconds before `upTo` (a route that
// reads only the source's opening). Throws what opening the file throws (kivo::Error) and
// CancellationError.
Reach measure(const QString& source, std::optional<double> upTo = std::nullopt);

// Whether packets stop short of the claimed end by more than the slack: the packet the data
// stops inside where the container says its data is broken off (brokenOffPacket), else a second
// (streams end a frame or an audio block apart, and nothing says where the data ends).
bool isCutShort(const Reach& reach);

// Throws EngineError(unreadableSource) naming the file and both ends when its data stops short
// of the end its header gives. A file that cannot be opened is left to the engine's own probe.
// `upTo`: only the source's first seconds are read by the route (a cut).
void checkWhole(const QString& source, std::optional<double> upTo = std::nullopt);

// Why a source whose length is not known at all is refused, as the window says it: "“clip.mkv”
// has no length that can be read: neither its container nor its packets give one." A route never
// leaves such a source out of what it writes.
QString noLengthReason(const QString& source);

// `probed`, ffprobe's length of `source`, made the end of its picture and sound where the probe
// cannot tell that end beside a longer subtitle or data track (a Matroska file without DURATION
// tags), or found where the probe gives none (a live recording, whose container states no
// length): then the file's packets are read for it. `probed` stands when the file cannot be read.
// Throws CancellationError.
std::optional<double> probedMediaDuration(const QString& source, const ProbeResult& result, std::optional<double> probed);

}  // namespace kivo::SourceCompleteness
