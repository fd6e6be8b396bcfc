#pragma once

// The values that carry a join from the library to the join queue and record its life there,
// and the reservation of unique join output names.

#include "Models/VideoItem.h"
#include "Models/VideoJoinerTypes.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <vector>

namespace kivo {

// The editable state of the Join library.
struct JoinDraft {
    std::vector<VideoItem> items;  // in join order
    VideoJoiner::LayoutMode layoutMode = VideoJoiner::LayoutMode::automatic;
    int nextInsertionIndex = 0;     // given to the next added clip
};

// One join to perform: the ordered clips (each with its rotation and trim), the canvas choice
// and the file to write.
struct JoinRequest {
    std::vector<VideoItem> clips;
    VideoJoiner::LayoutMode layoutMode = VideoJoiner::LayoutMode::automatic;
    QString outputURL;  // absolute path
};

struct JoinJob {
    enum class Phase { queued, preparing, running, validating, completed, failed, cancelled };

    QUuid id;
    JoinRequest request;
    QDateTime createdAt;
    Phase phase = Phase::queued;
    double progress = 0;  // 0...1
    QString status;
    std::optional<QString> detail;
    QStringList logLines;
    std::optional<QString> errorMessage;
    std::optional<QString> outputURL;  // the file written; absent until completed

    int clipCount() const { return static_cast<int>(request.clips.size()); }
    // The planned output's file name (also before anything was written).
    QString displayName() const;
    // The file name a list shows: the written file's once there is one (the join takes a free
    // name when a file it did not write holds the planned one), else the planned one.
    QString shownName() const;
};

QString rawValue(JoinJob::Phase phase);
std::optional<JoinJob::Phase> joinJobPhaseFromRawValue(QStringView raw);
// completed, failed, cancelled.
bool isTerminal(JoinJob::Phase phase);
// preparing, running, validating.
bool isActive(JoinJob::Phase phase);

namespace JoinOutputReservation {

// The join's output for `clips`: the name from the first clip and the user's join suffix
// (VideoNaming::outputURL) in its folder, made free with OutputNames::uniquePath past every clip,
// every file on disk and `alsoReserved` (the outputs of other queued joins).
QString outputURL(const std::vector<VideoItem>& clips, const QSet<QString>& alsoReserved = {});

}  // namespace JoinOutputReservation

}  // namespace kivo
