#pragma once

// The join engine: turns an ordered list of clips into one MP4. It profiles every clip, settles
// the canvas orientation, the output frame rate, the stream compatibility and the render size,
// picks a route (ffmpeg concat copy, grouped normalize chunks, or the composition export), falls
// back from a failed route to the next and validates (and if needed repairs) the result.
//
// Everything here blocks and throws; run it off the GUI thread (a join runs on its queue job's
// task). Stage and progress callbacks may be called from any thread.

#include "Models/VideoItem.h"
#include "Models/JoinJob.h"
#include "Models/VideoJoinerTypes.h"
#include "Platform/Foundation/RunEvents.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kivo::VideoJoiner {

using StageCallback = std::function<void(const QString&)>;
using ProgressCallback = std::function<void(double)>;

// The canvas summary: the chosen orientation and how many clips display landscape / portrait.
struct LayoutSummary {
    CanvasOrientation orientation = CanvasOrientation::landscape;
    std::int64_t landscapeCount = 0;
    std::int64_t portraitCount = 0;

    // landscape when only landscape clips were counted, portrait when only portrait ones, else none.
    std::optional<CanvasOrientation> uniformSourceOrientation() const;

    bool operator==(const LayoutSummary&) const = default;
};

// One run of consecutive like clips for the grouped chunk route.
struct JoinGroup {
    std::vector<VideoItem> clips;
    VideoItem::Rotation rotation = VideoItem::Rotation::none;

    // Sum of the clips' known positive durations.
    double totalDuration() const;
    bool containsRotation() const { return rotation != VideoItem::Rotation::none; }
    // True exactly when the group is unrotated and its source orientation is known and equals
    // the final canvas orientation.
    bool canAttemptFastCopy(CanvasOrientation finalOrientation,
                            std::optional<CanvasOrientation> sourceOrientation) const;
};

// The canvas summary over clips as displayed (their own rotation metadata applied, the user's
// quarter turn not). Clips without a video track are not counted. Loading errors propagate.
LayoutSummary layoutSummary(const std::vector<VideoItem>& clips, LayoutMode layoutMode = LayoutMode::automatic);

// What one join is asked for: the clips in join order, the user's canvas choice, the canvas
// summary (absent: the engine computes it) and the output path (absent: the file is named after
// the first clip in its folder, with the user's join suffix, and numbered so it overwrites
// nothing).
struct JoinInput {
    std::vector<VideoItem> clips;
    LayoutMode layoutMode = LayoutMode::automatic;
    std::optional<LayoutSummary> layoutSummary;
    std::optional<QString> outputURL;
};

// Joins the clips into one MP4 and returns its path. An output that is one of the inputs is
// refused before any file is touched. The token is visible to every step through
// JoinCancellationContext; a cancellation ends in CancellationError with no output left. Stage
// texts, progress and the phase (running while a route writes, validating while the output is
// checked and repaired) go to `events`, from any thread, only while the call runs.
QString join(const JoinInput& input, std::shared_ptr<JoinCancellationToken> cancellationToken,
             const RunEvents& events);
// The same with the events' stage and progress alone.
QString join(const std::vector<VideoItem>& clips, LayoutMode layoutMode = LayoutMode::automatic,
             std::optional<LayoutSummary> layoutSummary = std::nullopt,
             std::optional<QString> outputURL = std::nullopt,
             std::shared_ptr<JoinCancellationToken> cancellationToken = std::make_shared<JoinCancellationToken>(),
             StageCallback stage = {}, ProgressCallback progress = {});

// The join queue's production executor: computes the canvas summary, reports "Canvas ready: …"
// and runs join() for the request. Runs on the job's task and is cancelled with it.
QString productionExecutor(const JoinRequest& request, const RunEvents& events);

}  // namespace kivo::VideoJoiner
