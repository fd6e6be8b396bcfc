#pragma once

// The texts and choices of the Join screen, worked out from the library and its queue without
// any widget: the clip list header, one clip row, and the join queue panel.

#include "Models/JoinJob.h"
#include "Models/VideoItem.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <vector>

namespace kivo {

// A chip of the design system: a title (shown in capitals, left out when empty) and a value.
struct ChipText {
    QString title;
    QString value;
    bool operator==(const ChipText&) const = default;
};

namespace JoinTimeText {
// Whole minutes and seconds ("%02d:%02d") after rounding to whole seconds, halves away from
// zero; minutes are not limited to two digits (3725 s gives 62:05).
QString minutesAndSeconds(double seconds);
}  // namespace JoinTimeText

// One clip row.
namespace VideoRowPresenter {
// "Order" / "Manual" without a detected order, else "Auto" and the order with two digits.
ChipText orderChip(const VideoItem& item);
// "Rot" and the rotation's title; none when the clip is not turned.
std::optional<ChipText> rotationChip(const VideoItem& item);
// "Dur" and the time; "--:--" for a duration that is zero, negative or not finite; none while
// the duration is unknown.
std::optional<ChipText> durationChip(const VideoItem& item);
// The aspect badge ("16:9", "9:16", "1:1"); none until the thumbnail told the aspect.
std::optional<QString> aspectBadge(const VideoItem& item);
// The name of the clip's folder.
QString folderName(const VideoItem& item);
}  // namespace VideoRowPresenter

// The row above the clip list.
namespace JoinListHeaderPresenter {
ChipText clipsChip(const std::vector<VideoItem>& items);
// "Lead" and the first clip's detected order in plain decimal, or "Manual"; none without clips.
std::optional<ChipText> leadChip(const std::vector<VideoItem>& items);
}  // namespace JoinListHeaderPresenter

// The colour a job's phase is shown in; the widgets map it to the palette.
enum class JobTint { secondary, accent, mint, red, orange };
// The buttons of a job row before its remove button.
enum class JobRowAction { moveUp, moveDown, reveal, retry };

struct JobRowModel {
    QUuid id;
    QString symbol;
    JobTint tint = JobTint::secondary;
    QString title;     // the planned output's file name
    QString subtitle;  // "<n> clips • <status>"
    std::vector<JobRowAction> actions;
    std::optional<QString> outputURL;
    QString reason;  // a failed job: why, in words (its detail); empty otherwise
    bool operator==(const JobRowModel&) const = default;
};

struct RunningCardModel {
    QUuid id;
    QString chip;         // "Validating" or "Running"
    QString status;
    QString fileName;
    QString clipsText;    // "<n> clips"
    QString percentText;  // "43%"
    double fill = 0;      // the bar's share, 0...1
    QString cancelHelp;   // the cancel button's help text
    bool operator==(const RunningCardModel&) const = default;
};

struct TechnicalDetailsModel {
    int lineCount = 0;
    QString headline;   // the running job's detail, else its status
    QStringList lines;  // the last 12, oldest first
    bool operator==(const TechnicalDetailsModel&) const = default;
};

struct JoinQueuePanelModel {
    std::optional<RunningCardModel> running;
    std::optional<TechnicalDetailsModel> details;  // only while a job runs and has log lines
    std::vector<JobRowModel> next;                 // every waiting job, in queue order
    int recentCount = 0;                           // every finished job
    std::vector<JobRowModel> recent;               // the last three finished jobs
    std::optional<QString> primaryButton;          // "Join" / "Add to Queue"; none without clips
    bool operator==(const JoinQueuePanelModel&) const = default;
};

namespace JoinQueuePanelPresenter {
// Progress × 100 rounded to a whole number (halves away from zero) and "%".
QString percentText(double progress);
// A group header's title as shown.
QString groupTitle(const QString& title);
JobRowModel row(const JoinJob& job);
JoinQueuePanelModel present(const std::vector<JoinJob>& jobs, bool hasClips);
}  // namespace JoinQueuePanelPresenter

}  // namespace kivo
