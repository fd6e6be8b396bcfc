// The Join screen's pure rules: the reorder of a dragged clip, the texts of a clip row and of
// the list header, and the join queue panel worked out from the queue's jobs.

#include "Modes/Join/JoinPresenters.h"
#include "Modes/Join/VideoReorderDropDelegate.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kivo;
using Phase = JoinJob::Phase;

// GoogleTest finds a printer by argument-dependent lookup, so this one has to sit in QString's own
// namespace, the global one, and not in the unnamed namespace below. It makes a failed comparison
// print quoted text; inline lets another test source define the same function.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

struct Clip {
    QUuid id;
    int label;
};

// Puts the label into the first field of the UUID, so equal labels give equal ids and a label that
// is in no list gives an id nothing matches.
QUuid idOf(int label) { return QUuid(static_cast<uint>(label), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); }

std::vector<Clip> clips(std::initializer_list<int> labels) {
    std::vector<Clip> result;
    for (int label : labels) result.push_back({idOf(label), label});
    return result;
}

std::vector<int> labels(const std::vector<Clip>& list) {
    std::vector<int> result;
    for (const Clip& clip : list) result.push_back(clip.label);
    return result;
}

// Builds a job in the given phase with a fresh id. The name goes into the request's output path,
// which is where a row's title comes from; the job's own outputURL stays unset until a test sets
// it.
JoinJob job(Phase phase, const QString& name, int clipCount = 2, double progress = 0) {
    JoinJob j;
    j.id = QUuid::createUuid();
    j.phase = phase;
    j.progress = progress;
    j.request.outputURL = QStringLiteral("/out/") + name;
    for (int i = 0; i < clipCount; ++i) j.request.clips.emplace_back(QStringLiteral("/in/c.mp4"), QStringLiteral("c"), QStringLiteral("/in"), std::nullopt, std::nullopt, std::vector<std::int64_t>{}, i);
    j.status = QStringLiteral("Waiting");
    return j;
}

}  // namespace

// The dragged clip takes over the index the hovered clip had. With 1 2 3 4 5, dragging 2 onto 4
// moves it from index 1 to index 3 and gives 1 3 4 2 5, so it ends up after 4; dragging 5 onto 2
// moves it up to index 1, ahead of 2.
TEST(VideoReorderDropDelegate, MovesTheDraggedClipIntoTheHoveredRowsPlace) {
    struct Case {
        std::vector<int> before;
        std::optional<int> dragged;
        int hovered;
        std::vector<int> after;
        // Stands for two things that must agree: what dropEntered returns and whether the hover
        // callback runs.
        bool calls;
    };
    const Case cases[] = {
        {{1, 2, 3}, 1, 3, {2, 3, 1}, true},   // down: after the hovered clip
        {{1, 2, 3}, 3, 1, {3, 1, 2}, true},   // up: before it
        {{1, 2, 3}, 2, 2, {1, 2, 3}, false},  // its own row
        {{1, 2, 3}, std::nullopt, 2, {1, 2, 3}, false},  // no drag under way (a text drag from elsewhere)
        {{1, 2, 3}, 9, 2, {1, 2, 3}, false},  // the dragged clip is gone
        {{1, 2, 3}, 1, 9, {1, 2, 3}, false},  // the hovered clip is gone
        {{1, 2, 3, 4, 5}, 2, 4, {1, 3, 4, 2, 5}, true},
        {{1, 2, 3, 4, 5}, 5, 2, {1, 5, 2, 3, 4}, true},
        {{1, 2}, 1, 2, {2, 1}, true},
    };
    for (const Case& c : cases) {
        std::vector<Clip> list;
        for (int label : c.before) list.push_back({idOf(label), label});
        int hovers = 0;
        const VideoReorderDropDelegate delegate{idOf(c.hovered),
                                                c.dragged ? std::optional<QUuid>(idOf(*c.dragged)) : std::nullopt,
                                                [&] { ++hovers; }, {}};
        EXPECT_EQ(delegate.dropEntered(list), c.calls);
        EXPECT_EQ(labels(list), c.after) << "dragging " << c.dragged.value_or(0) << " onto " << c.hovered;
        EXPECT_EQ(hovers, c.calls ? 1 : 0);
    }
}

// Each entered row gets a delegate of its own, and the list alone carries the state between them.
// From 2 1 3 4, entering 3 gives 2 3 1 4 and entering 4 gives 2 3 4 1; going back to 2, now at
// index 0, returns the clip to the front.
TEST(VideoReorderDropDelegate, EveryRowEnteredDuringOneDragMovesTheClipOnce) {
    std::vector<Clip> list = clips({1, 2, 3, 4});
    auto enter = [&](int hovered) {
        const VideoReorderDropDelegate delegate{idOf(hovered), idOf(1), {}, {}};
        delegate.dropEntered(list);
    };
    enter(2);
    EXPECT_EQ(labels(list), (std::vector<int>{2, 1, 3, 4}));
    enter(3);
    enter(4);
    EXPECT_EQ(labels(list), (std::vector<int>{2, 3, 4, 1}));
    enter(2);
    EXPECT_EQ(labels(list), (std::vector<int>{1, 2, 3, 4}));
}

// The list was already reordered on entering rows, so performDrop takes no list and has only to
// accept and run the drop callback, even with no dragged id.
TEST(VideoReorderDropDelegate, ADropIsAcceptedAndReportedOnceWhateverItCarries) {
    int drops = 0;
    const VideoReorderDropDelegate delegate{idOf(1), std::nullopt, {}, [&] { ++drops; }};
    EXPECT_TRUE(delegate.performDrop());
    EXPECT_EQ(drops, 1);
}

TEST(VideoRowPresenter, ChipsOfOrderRotationAndDuration) {
    VideoItem item(QStringLiteral("/videos/trip/clip 7.mp4"), QStringLiteral("clip 7"), QStringLiteral("/videos/trip"),
                   std::nullopt, std::nullopt, {}, 0);
    EXPECT_EQ(VideoRowPresenter::orderChip(item), (ChipText{"Order", "Manual"}));
    item.detectedOrder = 7;
    EXPECT_EQ(VideoRowPresenter::orderChip(item), (ChipText{"Auto", "07"}));
    item.detectedOrder = 123;
    EXPECT_EQ(VideoRowPresenter::orderChip(item).value, "123");

    EXPECT_FALSE(VideoRowPresenter::rotationChip(item));
    item.rotation = VideoItem::Rotation::left;
    EXPECT_EQ(VideoRowPresenter::rotationChip(item), (ChipText{"Rot", "-90°"}));
    item.rotation = VideoItem::Rotation::right;
    EXPECT_EQ(VideoRowPresenter::rotationChip(item)->value, "90°");

    // An unknown duration gives no chip at all, whereas a value that is zero, negative or not
    // finite gives the chip with a placeholder.
    EXPECT_FALSE(VideoRowPresenter::durationChip(item));
    // Seconds are rounded before they are split, so 59.5 becomes 60 and carries over to 01:00,
    // while 59.4 stays 00:59. Minutes do not roll into hours: 3725 is 62 * 60 + 5, shown as 62:05.
    const std::pair<double, const char*> durations[] = {
        {0, "--:--"},         {-3, "--:--"},     {std::numeric_limits<double>::infinity(), "--:--"},
        {std::nan(""), "--:--"}, {59.5, "01:00"}, {59.4, "00:59"},
        {3725, "62:05"},      {0.5, "00:01"},    {61, "01:01"},
    };
    for (const auto& [seconds, text] : durations) {
        item.duration = seconds;
        EXPECT_EQ(VideoRowPresenter::durationChip(item), (ChipText{"Dur", text})) << seconds;
    }

    EXPECT_FALSE(VideoRowPresenter::aspectBadge(item));
    item.aspectKind = VideoItem::AspectKind::portrait;
    EXPECT_EQ(VideoRowPresenter::aspectBadge(item), "9:16");
    EXPECT_EQ(VideoRowPresenter::folderName(item), "trip");
}

// The lead chip reads the first item only, so swapping the two items changes 7 into Manual. Its
// number is unpadded, unlike the 07 of the row's order chip, and an empty list has no lead.
TEST(JoinListHeaderPresenter, ClipCountAndTheLeadClipsOrderInPlainDecimal) {
    std::vector<VideoItem> items;
    EXPECT_FALSE(JoinListHeaderPresenter::leadChip(items));
    items.emplace_back(QStringLiteral("/v/a 7.mp4"), QStringLiteral("a 7"), QStringLiteral("/v"), std::nullopt, 7,
                       std::vector<std::int64_t>{7}, 0);
    items.emplace_back(QStringLiteral("/v/b.mp4"), QStringLiteral("b"), QStringLiteral("/v"), std::nullopt,
                       std::nullopt, std::vector<std::int64_t>{}, 1);
    EXPECT_EQ(JoinListHeaderPresenter::clipsChip(items), (ChipText{"Clips", "2"}));
    EXPECT_EQ(JoinListHeaderPresenter::leadChip(items), (ChipText{"Lead", "7"}));
    std::swap(items[0], items[1]);
    EXPECT_EQ(JoinListHeaderPresenter::leadChip(items)->value, "Manual");
}

TEST(JoinQueuePanelPresenter, PercentagesRoundHalvesAwayFromZero) {
    const std::pair<double, const char*> cases[] = {{0.426, "43%"}, {0.994, "99%"}, {1, "100%"},
                                                    {0, "0%"},      {0.005, "1%"},  {0.0049, "0%"}};
    for (const auto& [progress, text] : cases) EXPECT_EQ(JoinQueuePanelPresenter::percentText(progress), text) << progress;
}

TEST(JoinQueuePanelPresenter, RowsShowThePhaseWithItsSymbolTintAndButtons) {
    struct Case {
        Phase phase;
        // Separate from the phase because the reveal button depends on the output: a validating
        // job that has one offers it, a completed job without one does not.
        bool hasOutput;
        const char* symbol;
        JobTint tint;
        std::vector<JobRowAction> actions;
    };
    const Case cases[] = {
        {Phase::queued, false, "clock", JobTint::secondary, {JobRowAction::moveUp, JobRowAction::moveDown}},
        {Phase::running, false, "waveform.path.ecg", JobTint::accent, {}},
        {Phase::validating, true, "waveform.path.ecg", JobTint::accent, {JobRowAction::reveal}},
        {Phase::completed, true, "checkmark", JobTint::mint, {JobRowAction::reveal}},
        {Phase::completed, false, "checkmark", JobTint::mint, {}},
        {Phase::failed, false, "exclamationmark", JobTint::red, {JobRowAction::retry}},
        {Phase::cancelled, false, "xmark", JobTint::orange, {JobRowAction::retry}},
    };
    for (const Case& c : cases) {
        JoinJob j = job(c.phase, QStringLiteral("Trip.mp4"), 3);
        // The same status for each phase, which shows that the subtitle prints the status text and
        // that symbol, tint and buttons do not come from it.
        j.status = QStringLiteral("Complete");
        if (c.hasOutput) j.outputURL = QStringLiteral("/out/Trip.mp4");
        const JobRowModel row = JoinQueuePanelPresenter::row(j);
        EXPECT_EQ(row.symbol, c.symbol);
        EXPECT_EQ(row.tint, c.tint);
        EXPECT_EQ(row.actions, c.actions) << rawValue(c.phase).toStdString();
        EXPECT_EQ(row.title, "Trip.mp4");
        EXPECT_EQ(row.subtitle, "3 clips \u2022 Complete");
    }
}

// Only a failed job's row carries a reason: its detail, the error in words.
TEST(JoinQueuePanelPresenter, AFailedRowSaysWhyAndNoOtherRowDoes) {
    for (const Phase phase : {Phase::queued, Phase::running, Phase::completed, Phase::failed, Phase::cancelled}) {
        JoinJob j = job(phase, QStringLiteral("Trip.mp4"), 2);
        // Set whatever the phase, so an empty reason can only come from the phase and not from a
        // missing detail.
        j.detail = QStringLiteral("\u201ca.mp4\u201d is cut short");
        EXPECT_EQ(JoinQueuePanelPresenter::row(j).reason,
                  phase == Phase::failed ? QStringLiteral("\u201ca.mp4\u201d is cut short") : QString())
            << rawValue(phase).toStdString();
    }
}

TEST(JoinQueuePanelPresenter, FiveFinishedJobsShowTheTotalAndTheLastThree) {
    std::vector<JoinJob> jobs;
    for (int i = 1; i <= 5; ++i) jobs.push_back(job(i == 2 ? Phase::failed : Phase::completed, QStringLiteral("j%1.mp4").arg(i)));
    // The waiting job goes in between finished ones, at index 1, so the groups have to be sorted
    // out by phase and not by position.
    jobs.insert(jobs.begin() + 1, job(Phase::queued, QStringLiteral("waiting.mp4")));
    const JoinQueuePanelModel model = JoinQueuePanelPresenter::present(jobs, false);
    EXPECT_EQ(JoinQueuePanelPresenter::groupTitle(QStringLiteral("Recent")), "RECENT");
    // Counts all finished jobs, the failed j2 included, while the list keeps the last three in
    // queue order: j3, j4, j5.
    EXPECT_EQ(model.recentCount, 5);
    ASSERT_EQ(model.recent.size(), 3u);
    EXPECT_EQ(model.recent[0].title, "j3.mp4");
    EXPECT_EQ(model.recent[2].title, "j5.mp4");
    ASSERT_EQ(model.next.size(), 1u);
    EXPECT_FALSE(model.running);
    EXPECT_FALSE(model.primaryButton);  // no clips: no button, whatever the queue holds
}

TEST(JoinQueuePanelPresenter, RunningCardDetailsAndThePrimaryButton) {
    std::vector<JoinJob> jobs;
    EXPECT_EQ(JoinQueuePanelPresenter::present(jobs, true).primaryButton, "Join");

    JoinJob running = job(Phase::preparing, QStringLiteral("Trip.mp4"), 4, 0.426);
    running.status = QStringLiteral("Preparing");
    jobs.push_back(running);
    JoinQueuePanelModel model = JoinQueuePanelPresenter::present(jobs, true);
    ASSERT_TRUE(model.running);
    EXPECT_EQ(model.running->chip, "Running");
    EXPECT_EQ(model.running->percentText, "43%");
    EXPECT_EQ(model.running->clipsText, "4 clips");
    EXPECT_EQ(model.running->fileName, "Trip.mp4");
    EXPECT_DOUBLE_EQ(model.running->fill, 0.426);
    EXPECT_FALSE(model.details);  // no log lines yet
    EXPECT_EQ(model.primaryButton, "Add to Queue");

    for (int i = 0; i < 14; ++i) jobs[0].logLines << QStringLiteral("line %1").arg(i);
    jobs[0].phase = Phase::validating;
    // Beyond the range on purpose: the bar's fill is clamped to 1.0.
    jobs[0].progress = 1.4;
    jobs[0].detail = QStringLiteral("Output validate: probing streams");
    model = JoinQueuePanelPresenter::present(jobs, true);
    EXPECT_EQ(model.running->chip, "Validating");
    EXPECT_DOUBLE_EQ(model.running->fill, 1.0);
    ASSERT_TRUE(model.details);
    EXPECT_EQ(model.details->lineCount, 14);
    EXPECT_EQ(model.details->headline, "Output validate: probing streams");
    ASSERT_EQ(model.details->lines.size(), 12);
    EXPECT_EQ(model.details->lines.front(), "line 2");

    // Only waiting work also makes the button "Add to Queue".
    jobs = {job(Phase::queued, QStringLiteral("a.mp4"))};
    EXPECT_EQ(JoinQueuePanelPresenter::present(jobs, true).primaryButton, "Add to Queue");
}
