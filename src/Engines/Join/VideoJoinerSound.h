#pragma once

// Where a join puts its clips' sound tracks, and how the joined tracks are flagged: every join
// route writes every joined track the join's sound-track plan gives, in its place.

#include "Platform/Media/MediaAsset.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <optional>
#include <vector>

namespace kivo::VideoJoiner {

// ffmpeg's disposition arguments for several sound tracks copied or encoded in the file's order
// ("-disposition:a:0", "0", "-disposition:a:1", "default"): a concat list's tracks lose their
// flags, and ffmpeg would flag the first one. Empty for one track or none, and for tracks of
// which none is flagged (ffmpeg's own choice stands, as for every other file).
QStringList soundDispositionArguments(const std::vector<MediaTrack>& tracks);
// The language arguments of several sound tracks written in this order ("-metadata:s:a:1",
// "language=deu"), for a step whose tracks come out of a filter or from a silent input; empty for
// one track or none, and nothing for a track without a language.
QStringList soundLanguageArguments(const std::vector<MediaTrack>& tracks);

// The index of the track players play among `tracks` (a file's sound tracks): the first
// default-flagged one, else 0.
std::size_t playedSoundTrack(const std::vector<MediaTrack>& tracks);

// The join's sound-track plan: how the clips' sound tracks land on the joined file's sound
// tracks (which track goes where; how a track's channels are laid out is Platform/Media's
// SoundLayout). The joined file has the tracks of the clip with the most (the first such clip),
// in its order, with its languages; its played track is the joined file's played (default)
// track, and carries every clip's played track. A clip's further tracks go to the joined track
// of their language where the track and the joined file have one, else to the next free joined
// track in order; a track that finds no place is added after the others. Where a clip has
// nothing on a joined track, that track is silent under it. A language's two ISO 639-2 codes
// ("fre" and "fra", "ger" and "deu") are one language: the joined track is tagged as the clip it
// comes from tags it, which is what a copy of the clips' files (the first one's tags) writes too.
struct SoundTrackPlan {
    // The joined file's sound tracks in order: their language, and the default flag on the played
    // one only (on none when the clip they come from flags none).
    std::vector<MediaTrack> tracks;
    // The joined file's played track (0 without sound).
    std::size_t played = 0;
    // Per clip, in join order, and per joined track: the clip's sound track heard there (its
    // index among the clip's sound tracks); none for silence.
    std::vector<std::vector<std::optional<std::size_t>>> sources;

    // Whether the clip's sound tracks are the joined file's, each in its own place: a copy of the
    // clip's file keeps them right. True for every clip of a join with one sound track or none.
    bool inPlace(std::size_t clip) const;
};

// The plan of clips whose sound tracks (each clip's, in its file's order) are `clipTracks`.
SoundTrackPlan soundTrackPlan(const std::vector<std::vector<MediaTrack>>& clipTracks);

// The trace line that names where a clip's sound tracks go in a join of several sound tracks
// ("Join sound: b.mp4 plays its track 1 of 1 on track 2 (deu, default); silence on track 1
// (eng)"). `clip` indexes `plan.sources`; `tracks` are that clip's sound tracks.
QString soundPlacementLine(const QString& clipName, const SoundTrackPlan& plan, std::size_t clip,
                           const std::vector<MediaTrack>& tracks);

}  // namespace kivo::VideoJoiner
