#pragma once

// Short stretches of a file's sound tracks read in this process, the file opened once for all of
// them: as mono samples to compare one file's sound with another's, or decoded only to find
// packets that do not decode.
//
// Times are seconds from where the file's times start (its earliest stream), as ffmpeg's "-ss"
// counts them. The k-th sound track is ffmpeg's "0:a:k".

#include "Platform/Media/LibavInput.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kivo::libav {

class SoundWindows {
public:
    // Opens `path` (InputFile::open). Throws as InputFile::open does.
    explicit SoundWindows(const QString& path);
    ~SoundWindows();
    SoundWindows(const SoundWindows&) = delete;
    SoundWindows& operator=(const SoundWindows&) = delete;

    // How many sound tracks the file has.
    std::size_t trackCount() const;

    // The `track`-th sound track over [from, from + seconds) as mono 32-bit float samples at
    // `rate`, the first at `from`, as "ffmpeg -ss from -i file -map 0:a:track -af
    // aresample=async=1:first_pts=0 -ac 1 -ar rate -t seconds" writes them: silence before the
    // track's first sample, a gap of more than 0.1 s between its packets filled with silence,
    // overlaps of as much cut, and nothing past the track's end (a window wholly past it is
    // empty). None when the file has no such track or it cannot be decoded at all.
    std::optional<std::vector<float>> read(std::size_t track, double from, double seconds, int rate);

    // Decodes the `track`-th sound track over each [from, to) of `windows` (each decoded from a
    // second before its start, so that a decoder that starts mid-stream has what it needs), and
    // returns one line for each packet in them that does not decode ("Error while decoding stream
    // #0:1 at 6.021 s: Invalid data found when processing input"); empty when all decode. A
    // stream without decoder gives one line saying so. Throws CancellationError when the task is
    // cancelled.
    std::vector<QString> decodeFailures(std::size_t track, const std::vector<std::pair<double, double>>& windows);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::libav
