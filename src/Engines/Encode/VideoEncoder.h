#pragma once

// The Encode mode's engine and the encode step of Smart Optimize.
//
// encode re-exports a whole video through one of the Encode presets into
// "<base> <suffix>.mp4" (or "<base> copy.mp4") beside it.
//
// optimize turns a video into a smaller HEVC MP4 beside it, named with the optimize suffix:
// a pass-through copy when the source already fits its plan, else the in-process HEVC
// transcode, else (when that fails) the ffmpeg transcode.

#include "Engines/Encode/VideoEncodePreset.h"
#include "Platform/Foundation/RunEvents.h"

#include <QString>

#include <QStringView>

#include <functional>
#include <optional>

namespace kivo::VideoEncoder {

using Progress = std::function<void(double)>;

// The user's suffix for Encode outputs.
inline constexpr const char* encodeSuffixKey = "kivoVideo.encode.exportSuffix";

// What an Encode run is given besides its input.
struct EncodeSettings {
    VideoEncodePreset preset = VideoEncodePreset::balanced;
    friend bool operator==(const EncodeSettings&, const EncodeSettings&) = default;
};

// Exports `input` whole with the preset's export session preset, with every sound track of it in
// its order, each with its language and default flag and read to its own end (a track that ends
// before the picture is silent after its end). events.progress gets the export's fraction,
// rising, on the exporting thread. Returns the output path. Throws kivo::Error when the source
// cannot be read (nothing is written), VideoProcessingError::exportFailed when the output path
// holds a folder or a symlink or when the output lacks one of the sound tracks, CancellationError
// when the calling task is cancelled, and the export's error when it fails (no partial file is
// left).
QString encode(const QString& input, const EncodeSettings& settings, const RunEvents& events = {});

// ---- Optimize ----------------------------------------------------------------------------------

// The user's suffix for optimize outputs (every route writes the same path).
inline constexpr const char* optimizeSuffixKey = "kivoVideo.optimize.exportSuffix";

enum class OptimizationRoute { passthrough, reencode };
// "Passthrough", "Re-encode".
QString rawValue(OptimizationRoute route);
// Exactly the raw values; anything else is none.
std::optional<OptimizationRoute> optimizationRouteFromRawValue(QStringView raw);

using RouteUpdate = std::function<void(OptimizationRoute)>;
using StageUpdate = std::function<void(const QString&)>;

// Plans the source (OptimizePlanner) and writes it beside itself:
//   - the plan says it fits: routeUpdate(passthrough), stage "Passthrough export", every stream
//     copied; progress is the copy's fraction, rising, on the GUI thread;
//   - otherwise routeUpdate(reencode), stage "Native transcode", then the in-process HEVC
//     transcode with its own stage texts; its progress comes from its worker threads and ends
//     with 1.0 exactly once. When it fails: stages "Native transcode error: <description>" and
//     "Native transcode failed, fallback ffmpeg", then the ffmpeg transcode ("Encoding with
//     ffmpeg"; progress 0.04 ... 0.9, so it can go down after the failed route's values).
// Stages come first "Inspecting source". routeUpdate is called once for a planned source. The
// output keeps the source's display orientation on every route; a failed route leaves no file
// at the output path. Returns the output path.
//
// Throws the planner's error (VideoProcessingError::missingInput for a source without video),
// the pass-through export's error, or the ffmpeg route's error (ChildProcessError when no
// ffmpeg can be started, VideoProcessingError::exportFailed when it fails); the native route's
// error is only reported as a stage.
QString optimize(const QString& input, const RouteUpdate& routeUpdate = {}, const StageUpdate& stageUpdate = {},
                 const Progress& progress = {});
// The same, written to `output` instead of the optimize output path: for a caller that checks
// the file under a work name of its own before it gives the file its final name.
QString optimizeInto(const QString& input, const QString& output, const RouteUpdate& routeUpdate = {},
                     const StageUpdate& stageUpdate = {}, const Progress& progress = {});

}  // namespace kivo::VideoEncoder
