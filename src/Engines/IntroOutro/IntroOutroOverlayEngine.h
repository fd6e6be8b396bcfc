#pragma once

// The Intro/Outro engine: puts a logo over the opening and the closing seconds of one video and
// writes the result as an MP4.
//
// A run checks the settings, finds ffmpeg and ffprobe, probes the source, prepares a resized copy
// of the logo, then renders natively in one pass; when that fails it takes the ffmpeg segment
// pipeline (only the intro and the outro are encoded, the middle is copied) for long sources that
// can be joined safely, and the ffmpeg full encode otherwise or when the segment pipeline fails.
// Every route writes a hidden temporary file beside the final output; the output policy then
// moves it into place (a copy beside the source, the source overwritten, or the source moved to a
// "backup" folder first).
//
// Nothing it makes in between survives the run: the work folder, the temporary output, the
// segment folder and any set-aside source are gone on success and on failure, and a failed run
// leaves no output. The source is replaced only under the overwrite and backup policies, and only
// by a finished file.

#include "Models/IntroOutroOverlayResult.h"
#include "Models/IntroOutroOverlaySettings.h"
#include "Platform/Foundation/RunEvents.h"
#include "Platform/Foundation/Error.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace kivo {

// The engine's errors: domain "KivoVideo", a code and its message (the text a user sees).
//   1000 "Missing ffmpeg or ffprobe"      1001 "Overlay is disabled"
//   1002 "Missing logo file"              1003 "Logo file not found"
//   1004 "Cannot resize logo"             1005 "Cannot read logo image"
//   1006 "“clip.mp4” cannot be read: <ffprobe's complaint>." (the file by its name, no folder)
//   1007 "ffmpeg failed"
//   1010 "Segment concat failed"          1012 "Segment output size mismatch"
//   1013 "Segment output duration mismatch" 1014 "Segment output audio mismatch"
//   1015 "Segment output fps mismatch"
//   1016 "Output duration mismatch" (a finished output whose movie is not as long as the source)
// 1010 and 1012 to 1015 end the segment route and only reach the log.
class IntroOutroError : public Error {
public:
    IntroOutroError(int code, QString message);
    static IntroOutroError missingTools();
    static IntroOutroError overlayDisabled();
    static IntroOutroError missingLogo();
    static IntroOutroError logoNotFound();
    static IntroOutroError cannotResizeLogo();
    static IntroOutroError cannotReadLogo();
    static IntroOutroError ffmpegFailed();
    static IntroOutroError segmentConcatFailed();
    static IntroOutroError outputDurationMismatch();
};

namespace IntroOutroOverlayEngine {

using Progress = std::function<void(double)>;
using StageUpdate = std::function<void(const QString&)>;
using LogUpdate = std::function<void(const QString&)>;

// Processes one file. Progress is a fraction of the whole job (it starts again from a route's
// base after a fallback); stage texts are short names ("Preparing overlay", "Native metal render",
// "Segment pipeline", "Full encode", "Finalizing", ...); log lines include the route decisions
// that begin "native render fallback: ", "segment fast-path: ", "segment fallback: " and
// "full encode route: ". Events may come from any thread; the route is not reported.
//
// Throws IntroOutroError (1000 to 1007), the probe's decoding error, a file-system kivo::Error,
// VideoProcessingError::missingInput for a source without a video track (before any work), or
// CancellationError when the calling task is cancelled. A failed ffmpeg run's error (1007) says
// why in ffmpeg's error line (its reason); the log keeps the exit status and the last lines.
IntroOutroOverlayResult process(const QString& input, const IntroOutroOverlaySettings& settings,
                                const RunEvents& events = {});

}  // namespace IntroOutroOverlayEngine

}  // namespace kivo
