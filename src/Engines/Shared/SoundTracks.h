#pragma once

// Which of a source's sound tracks a route writes. A route that writes a new file keeps every
// sound track, in the source's order, with its language and default flag; a route that can write
// one track only keeps the one players play: the default-flagged track, else the first.

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SoundLayout.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kivo::SoundTracks {

// Every sound track of the asset, in the file's order.
std::vector<MediaTrack> all(const MediaAsset& asset);

// The track players play: the first default-flagged one, else the first; none without sound.
std::optional<MediaTrack> played(const MediaAsset& asset);

// Whether the track holds AAC, as its format description says.
bool isAac(const MediaTrack& track);

// "sound track 2 of 2 (deu, default)", for log lines that say which track a route kept.
QString describe(const MediaAsset& asset, const MediaTrack& track);

// For a writer that downmixed a track (SoundLayout): "<file>: sound track 2 of 2: 12 channels
// downmixed to stereo (AAC carries no such layout)"; none when `layout` kept the track's own.
std::optional<QString> downmixNote(const MediaAsset& asset, const MediaTrack& track,
                                   const std::optional<SoundLayout::Written>& layout);

// What ffmpeg is told so that a route encoding every sound track of the asset to AAC writes each
// in the layout the in-process writers write (SoundLayout::forAac), k counting sound tracks:
// - a track whose layout AAC cannot carry: "-filter:a:<k>", "pan=stereo|..." (the shared mix),
//   with a downmixNote() for it;
// - a track whose channels have no positions but whose count has a usual layout AAC carries
//   (SoundLayout::named: 16 channels as "hexadecagonal", 6 as "6.0", never with a low-frequency
//   channel): "-filter:a:<k>", "channelmap=channel_layout=<layout>" (the channels renamed in
//   their order, none mixed) and "-ch_layout:a:<k>", "<layout>" (ffmpeg's AAC encoder refuses
//   channels without positions);
// - a track written with more than two channels: "-b:a:<k>" and its rate
//   (SoundLayout::aacBitRate of the route's stereo rate `stereoRate`), so no channel is starved;
// nothing for the rest. Empty when the file cannot be read. The arguments go after the route's
// own "-b:a" and "-af", which they override for their tracks; a route that runs filters on every
// track gives them as `chain` (",aresample=..."), which follows each filter named here.
struct FfmpegSoundLayouts {
    QStringList arguments;
    QStringList notes;
};
FfmpegSoundLayouts ffmpegSoundLayouts(const MediaAsset& asset, std::int64_t stereoRate = 128000,
                                      const QString& chain = {});

// For a route that has ffmpeg write every sound track of the asset as stereo ("-ac 2"): for each
// track whose channels ffmpeg's own stereo mix would leave out (the height and wide channels of
// 16 channels) or cannot mix (channels without positions), "-filter:a:<k>" and the shared mix,
// followed by `chain` (the filters the route runs on every track, ",aresample=..."), so every
// channel is heard; nothing for the rest. Empty when the file cannot be read.
QStringList ffmpegStereoMix(const MediaAsset& asset, const QString& chain);

}  // namespace kivo::SoundTracks
