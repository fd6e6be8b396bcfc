#pragma once

// Whether a source's sound changes its layout or rate over the stretch a route keeps of it.
//
// Sound whose every frame carries its own header (AAC in ADTS or LATM, MP2, AC-3, any sound in
// MPEG-TS) may change mid-stream, as a recording across a programme change does: stereo, then
// 5.1, then stereo again. A route that copies such sound into a file whose track declares one
// layout writes frames players cannot decode; it re-encodes that sound instead, or refuses the
// clip. Sound whose configuration its container gives once (AAC in MP4, MOV or Matroska with a
// decoder configuration) cannot legally change and is not read at all: checking it costs
// nothing. Otherwise only the sound packets are read and decoded (the rest is discarded), up to
// the first change.

#include <QString>

#include <optional>

namespace kivo::SourceSoundLayout {

struct Change {
    int stream = -1;  // the sound stream's index in the file
    double at = 0;    // seconds from the source's presentation start: the first frame of the new layout
    QString codec;    // "aac"
    QString before;   // "stereo 48000 Hz"
    QString after;    // "5.1(side) 48000 Hz"

    // "aac stereo 48000 Hz, then 5.1(side) 48000 Hz from 2.0 s"
    QString describe() const;
};

// Whether the first sound stream of the source carries its layout in its frames (so that it may
// change); false without sound or when the file cannot be opened.
bool carriedInFrames(const QString& source);

// The first change of the first sound stream's layout or rate within [from, to) seconds of the
// source's presentation (to its end without `to`); none when it holds one layout throughout,
// when its container fixes the layout, or when the file cannot be opened or its sound has no
// decoder (the routes' own checks say what is wrong with it). Undecodable packets are passed
// over (damage is SourceDamage's concern). Throws CancellationError when the current task is
// cancelled.
std::optional<Change> find(const QString& source, double from = 0, std::optional<double> to = std::nullopt);

}  // namespace kivo::SourceSoundLayout
