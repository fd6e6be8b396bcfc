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

namespace kivo::VideoJoiner {

// One clip's packets of a sound track as a copy of the clips' files meets them: where each
// packet's first sample belongs on the joined timeline (seconds; a clip's priming, hidden by its
// edit list or held before its first picture, belongs before its cut) and how long each plays.
struct CopiedSoundPackets {
    std::vector<double> at;
    std::vector<double> length;
};

// Which whole packets of each clip a copy writes, played back to back, and how far the sound
// then is from where it belongs at the worst cut (seconds, late positive).
struct PacketPlacement {
    // Per clip, the packets written: [first, end) of its packets.
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    double worst = 0;
};

// Every packet of every clip, as a plain stream copy writes them.
PacketPlacement everyPacket(const std::vector<CopiedSoundPackets>& clips);

// The packets a copy keeps so that each clip's sound plays within half a packet of where it
// belongs: a later clip's packets that belong more than half a packet before the sound written
// so far (its priming, sound before its picture that the earlier clip covers) are left out, and
// a clip's packets that would end more than half a packet into the next clip's picture
// (`pictures`: where each clip's picture starts on the joined timeline, and where the last one
// ends, past which the last clip's sound goes no further than a packet) too. Each cut is placed
// afresh from where the clip belongs, so no error adds up. Where a clip's sound starts later than
// the sound before it ends (a gap packets cannot fill), `worst` says how far off it plays.
PacketPlacement placedPackets(const std::vector<CopiedSoundPackets>& clips, const std::vector<double>& pictures);

}  // namespace kivo::VideoJoiner
