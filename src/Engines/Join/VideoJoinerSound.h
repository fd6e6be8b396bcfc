#pragma once

// Which of a clip's sound tracks a join keeps, and how the kept tracks are flagged. A route that
// copies or re-encodes through ffmpeg keeps every sound track; a route that writes one track
// only keeps the one players play: the default-flagged track, else the first.

#include "Platform/Media/MediaAsset.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kivo::VideoJoiner {

// (The kept track itself is SoundTracks::played.)
// The log line of a one-track route that leaves sound tracks out: which track of how many it
// keeps ("Join sound: clip.mp4 has 2 sound tracks, kept track 2 (deu, default)"); none for a
// file with one sound track or none.
std::optional<QString> keptSoundTrackLine(const QString& clipName, const MediaAsset& asset);
// ffmpeg's disposition arguments for several sound tracks copied or encoded in the file's order
// ("-disposition:a:0", "0", "-disposition:a:1", "default"): a concat list's tracks lose their
// flags, and ffmpeg would flag the first one. Empty for one track or none, and for tracks of
// which none is flagged (ffmpeg's own choice stands, as for every other file).
QStringList soundDispositionArguments(const std::vector<MediaTrack>& tracks);

}  // namespace kivo::VideoJoiner
