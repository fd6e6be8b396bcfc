#pragma once

// Whether a new MP4 may take a source's place (the overwrite and backup output policies): only
// when the source's name says MP4 or QuickTime (".mp4", ".m4v", ".mov"), so the data keeps the
// family its name promises, and when the new file keeps every audio and subtitle stream the
// source has. Otherwise the source stays and the error names what would be lost.

#include <QString>

namespace kivo::SourceReplacement {

// The source's name says a container an MP4 may take the place of.
bool namesMp4Family(const QString& source);

// Throws EngineError(sourceNotKept) when the source's name says another container.
void checkContainer(const QString& source);

// Throws EngineError(sourceNotKept) when `finished` has fewer audio or subtitle streams than
// `source`, or the source's name says another container.
void checkKeepsStreams(const QString& source, const QString& finished);

// The streams of its source a new MP4 of an engine carries, at most.
struct Carried {
    int audioStreams = 1;
    int subtitleStreams = 0;
};

// The same decision before any work, from the source's streams alone: throws
// EngineError(sourceNotKept), with the text checkKeepsStreams gives, when the source's name says
// another container or it has more audio or subtitle streams than the engine's MP4 carries.
void checkCanBeKept(const QString& source, Carried carried = {});

}  // namespace kivo::SourceReplacement
