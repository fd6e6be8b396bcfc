#pragma once

// The samples of a line-21 caption track (sample entry "c608") of a QuickTime or MP4 file, read
// from its sample tables with the times and lengths the file stores.
//
// A caption's end is the sample that clears it. QuickTime writers store a clear at the end of
// the track as a sample of no length at the very end of the track's edit, and libavformat's
// reader leaves such a sample out: its last caption then never ends. This reader keeps every
// sample the track's edits reach, a sample of no length at an edit's end included.

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace kivo::MovCaptionTrack {

// One sample as a player meets it: at `at` seconds on the movie's timeline (the track's edit list
// applied), lasting `length` seconds (0 for a sample stored with no length), its byte pairs as
// libavcodec's line-21 packets hold them: three bytes a pair, 0xFC before a pair of the first
// field ("cdat"), 0xFD before one of the second ("cdt2").
struct Sample {
    double at = 0;
    double length = 0;
    QByteArray pairs;
};

struct Track {
    std::vector<Sample> samples;  // in the order they are shown
    double end = 0;               // where the track's edits end on the movie's timeline (seconds)
    bool secondField = false;     // whether any sample holds pairs of the second field
};

// The samples of the caption track whose track ID (tkhd) is `trackId` (libavformat's
// AVStream::id for a QuickTime file) in the file at `path`. None when the file is not a
// QuickTime/MP4 file this reader follows (its index not in one plain "moov" box of at most 64
// MiB; a fragmented file), the track is not a "c608" track, an edit plays it at another rate than
// its own, or any box, table or sample is out of bounds: every size is checked against the box or
// file that holds it before anything is read or kept.
std::optional<Track> read(const QString& path, int trackId);

}  // namespace kivo::MovCaptionTrack
