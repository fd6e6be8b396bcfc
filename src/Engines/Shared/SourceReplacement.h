#pragma once

// Whether a new MP4 may take a source's place (the overwrite and backup output policies): only
// when the source's name says MP4 or QuickTime (".mp4", ".m4v", ".mov"), so the data keeps the
// family its name promises, and when the new file keeps every audio and subtitle stream the
// source has. Otherwise the source stays and the error names what would be lost.

#include <QString>

#include <optional>

namespace kivo {
struct ProbeResult;
}

namespace kivo::SourceReplacement {

// The streams of a source a new file must keep to take its place.
struct Streams {
    int audio = 0;
    int subtitles = 0;
};
// Counted from the source's probe.
Streams streamsOf(const ProbeResult& probe);

// What a route carries from the source into the MP4 it writes.
struct Carried {
    bool everyAudio = false;  // every audio stream; otherwise the first one only
    bool subtitles = false;
};

// Why an MP4 that carries `carried` cannot take the place of `source` (its name and its
// streams), decided before any work: ".webm cannot be replaced by MP4 data", "MP4 data would
// lose 1 audio stream of 2 and 1 subtitle stream of 1". None when it can.
std::optional<QString> refusal(const QString& source, const Streams& streams, const Carried& carried);

// Throws EngineError(sourceNotKept) "kept the source: <reason>" (the file and the way out in its
// cause) when refusal() gives a reason.
void checkReplaceable(const QString& source, const Streams& streams, const Carried& carried);

// The source's name says a container an MP4 may take the place of.
bool namesMp4Family(const QString& source);

// Throws EngineError(sourceNotKept) when `finished` has fewer audio or subtitle streams than
// `source`, or the source's name says another container.
void checkKeepsStreams(const QString& source, const QString& finished);

// The same decision as checkReplaceable, from the streams the source's file holds (for an engine
// that has no probe of it at hand).
void checkCanBeKept(const QString& source, const Carried& carried = {});

}  // namespace kivo::SourceReplacement
