/*
 * Reads where a source's picture and sound begin in presented time, then uses those starts to
 * measure how far an output has shifted or to put an input offset into ffmpeg's arguments.
 */
#include "Engines/Shared/SourceLeadIn.h"

#include "Platform/Foundation/Numbers.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Media/MediaAsset.h"

#include <algorithm>
#include <cmath>

namespace kivo::SourceLeadIn {

Starts presentedStarts(const QString& source) {
    if (source.isEmpty()) return {};
    try {
        const MediaAsset asset(source);
        Starts starts;
        starts.video = asset.presentedStart(MediaType::video);
        starts.audio = asset.presentedStart(MediaType::audio);
        starts.hasAudio = asset.firstTrack(MediaType::audio).has_value();
        return starts;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        return {};  // unreadable here: the caller's own read reports the file
    }
}

double startOffset(double videoStart, double audioStart, const Starts& source) {
    // With both source starts at 2, an output whose picture starts at 0 and sound at 2 gives
    // min(2, 0) = 0 and 0, so a filled lead-in counts as no shift.
    const double picture = std::min(std::abs(videoStart - source.video), std::abs(videoStart));
    return std::max(picture, std::abs(audioStart - source.audio));
}

QStringList keepingLeadIn(QStringList arguments, const QString& source) {
    const Starts starts = presentedStarts(source);
    if (starts.video <= 0) return arguments;
    const double firstTimestamp = starts.hasAudio ? std::min(starts.video, starts.audio) : starts.video;
    const qsizetype at = arguments.indexOf(QStringLiteral("-i"));
    if (firstTimestamp <= 0 || at < 0) return arguments;
    // Both inserts use the same index, so the option inserted second lands before its value, and
    // the pair stands before "-i".
    arguments.insert(at, Numbers::fixed(firstTimestamp, 6));
    arguments.insert(at, QStringLiteral("-itsoffset"));
    return arguments;
}

}  // namespace kivo::SourceLeadIn
