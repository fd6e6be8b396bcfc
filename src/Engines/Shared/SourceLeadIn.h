#pragma once

// A movie whose streams start late (an MP4 with an empty edit before its first frame) shows that
// time as a lead-in: part of its presented time, kept by the engines that re-encode it whole.

#include <QString>
#include <QStringList>

namespace kivo::SourceLeadIn {

// Where the source's picture and sound start in its presented time, seconds: both 0 for most
// files; the lead-in for a movie that has one. A source that cannot be read gives zeros.
struct Starts {
    double video = 0;
    double audio = 0;  // 0 without sound, as probes report it
    bool hasAudio = false;
};
Starts presentedStarts(const QString& source);

// How far an output's picture and sound starts (seconds) are from where they belong: the sound at
// the source's sound start, the picture at the source's picture start (its lead-in kept as time
// before the first frame) or at zero (the lead-in filled with pictures). For a source starting
// at zero: max(|video start|, |audio start|).
double startOffset(double videoStart, double audioStart, const Starts& source);

// ffmpeg's arguments with the source's timestamps kept as they are when it has a lead-in (ffmpeg
// otherwise moves its first timestamp to zero and drops the lead-in): an input offset equal to
// its first timestamp, before the first "-i". Unchanged for every other source.
QStringList keepingLeadIn(QStringList arguments, const QString& source);

}  // namespace kivo::SourceLeadIn
