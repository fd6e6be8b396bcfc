// test-label: media
// The real window with the real engines: a sound-only file (no picture) dropped on a mode that
// needs a picture fails, and the screen says why in words: the red error line and the queue's
// failed row read "“<name>” has no video track.", the status card says "Needs attention" and shows
// no completion row, and the inspector shows no success mark. A file that fails between two good
// ones leaves the same marks, and its bar in the card's rail is drawn failed.
#include "Views/DesignSystem/BatchQueueStatusView.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/InspectorPhaseRail.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/DesignSystem/SharedStateBadge.h"
#include "Views/Inspector/InspectorActivityCard.h"
#include "Views/Inspector/InspectorColumn.h"
#include "Views/Modes/Cut/CutModeView.h"
#include "Views/Modes/Encode/EncodeModeView.h"
#include "Views/Modes/Thumb/ThumbModeView.h"
#include "Views/Modes/Watermark/WatermarkModeView.h"
#include "Views/Shell/MainShellView.h"
#include "support/MediaFixtures.h"
#include "support/ModeWindowFixture.h"

#include <QLabel>
#include <QSlider>

#include <gtest/gtest.h>

#include <functional>

using namespace kivo;
using namespace kivo::test;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// The parts of a mode's screen that show a failure.
struct FailureParts {
    BatchModeView* view = nullptr;
    ModeController* controller = nullptr;
    QLabel* error = nullptr;
    BatchQueueStatusView* card = nullptr;
    QueueActionDock* dock = nullptr;
};

// A screen whose queue sits in the batch footer (Encode, Cut, Thumb, Face Find).
template <typename View>
FailureParts footerParts(const ModeWindowFixture& w) {
    auto* view = w.stageView<View>();
    if (!view) return {};
    return {view, view->controller(), view->footer()->errorLabel(), view->footer()->statusView(), view->footer()->dock()};
}

FailureParts watermarkParts(const ModeWindowFixture& w) {
    auto* view = w.stageView<WatermarkModeView>();
    if (!view) return {};
    return {view, view->controller(), view->errorLabel(), view->statusView(), view->dock()};
}

// The inspector, on the tab it moved to, shows no success mark: no check mark on its done card
// (which a mode it follows shows), no mint done marker on its rail, nor the accent, which is
// green in some modes.
void expectNoSuccessMarkInTheInspector(const ModeWindowFixture& w, const QColor& accent, bool follows) {
    InspectorColumn* inspector = w.window.shell()->inspectorContent();
    ASSERT_TRUE(inspector);
    InspectorActivityCard* activity = inspector->activityCard();
    if (follows) {
        ASSERT_TRUE(activity) << "the inspector follows the mode to its done card";
        EXPECT_EQ(activity->phase(), InspectorPhase::done);
        EXPECT_TRUE(activity->snapshot().failed);
    }
    if (activity) {
        EXPECT_NE(activity->badgeSymbol(), QStringLiteral("checkmark"));
    }
    const QColor marker = InspectorPhaseRail::markerColour(inspector->rail()->activePhase(), accent,
                                                           inspector->rail()->isActiveFailed());
    EXPECT_NE(marker, KivoV2::mint());
    if (follows) {
        EXPECT_NE(marker, accent);
    }
}

struct ModeCase {
    const char* mode;
    std::function<FailureParts(const ModeWindowFixture&)> parts;
    // The mode's own end text for a run whose only file failed.
    const char* endText;
    // What the user picks on the screen before the drop; may be empty.
    std::function<void(BatchModeView*)> pick = {};
};

// Face Find runs in the Thumb screen with its Face choice.
void pickFace(BatchModeView* view) {
    static_cast<ThumbModeView*>(view)->choicePills()[1]->click();
    view->refreshNow();
}

class SoundOnlyFile : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SoundOnlyFile, FailsWithItsCauseOnScreenAndNoSuccessMark) {
    const ModeCase& mode = GetParam();
    const QString folder = makeTempFolder(QStringLiteral("sound-only-e2e"));
    const QString sound = copyInto(folder, QStringLiteral("sound only.mp4"), fixture(Fixture::audioOnly));
    ASSERT_FALSE(sound.isEmpty());

    ModeWindowFixture w(mode.mode);
    const FailureParts parts = mode.parts(w);
    ASSERT_TRUE(parts.view && parts.controller && parts.error && parts.card && parts.dock);
    ModeController& c = *parts.controller;
    if (mode.pick) mode.pick(parts.view);
    // Until the short receiving flash after the drop is over, the card says "Receiving".
    ASSERT_TRUE(w.dropAndWait({sound}, [&] { return c.failedURL().has_value() && !c.isBusy() && !c.isReceivingDrop(); }));
    parts.view->refreshNow();

    // The error line: why, in the user's words, alone (no error code before it): the file by its
    // name, once, no folder.
    EXPECT_FALSE(parts.error->isHidden());
    const QString cause = QStringLiteral("\u201csound only.mp4\u201d has no video track.");
    EXPECT_EQ(parts.error->text(), cause);
    // The failed row, opened as the user opens it.
    EXPECT_EQ(c.failedURL(), sound);
    parts.dock->setExpanded(true);
    ASSERT_TRUE(processEventsUntil([&] { return parts.dock->shownFailedReason().has_value(); }));
    EXPECT_EQ(parts.dock->shownFailedReason(), cause) << "the sentence alone";

    // The card: the mode's end text, the failed phase, no completion row or pop-up.
    const BatchQueueStatusState& card = parts.card->state();
    EXPECT_EQ(card.status, QString::fromLatin1(mode.endText));
    EXPECT_EQ(card.phase(), SharedTaskPhase::failed);
    EXPECT_EQ(SharedStateBadge::title(card.phase()), QStringLiteral("Needs attention"));
    EXPECT_FALSE(card.completionText());
    EXPECT_FALSE(parts.card->isShowingCompletionPulse());
    EXPECT_DOUBLE_EQ(parts.card->completionRowAmount(), 0.0);
    expectNoSuccessMarkInTheInspector(w, card.accent, false);
    EXPECT_TRUE(w.exports.isEmpty()) << "nothing written, nothing announced";
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("sound only.mp4")});
}

INSTANTIATE_TEST_SUITE_P(
    PictureModes, SoundOnlyFile,
    ::testing::Values(ModeCase{"thumb", footerParts<ThumbModeView>, "Done with errors"},
                      ModeCase{"faceFind", footerParts<ThumbModeView>, "Done with errors", pickFace},
                      ModeCase{"watermarkFull", watermarkParts, "Failed"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.mode); });

// A run of good, failing, good: whatever came after the failed file (the next file's start clears
// the error line), the run carries no success mark anywhere, and the failed file's bar is failed.
struct BetweenCase {
    const char* mode;
    std::function<FailureParts(const ModeWindowFixture&)> parts;
    Fixture failing;
    // The inspector follows the mode's run (to its done card).
    bool inspectorFollows;
    // What the user picks on the screen before the drop; may be empty.
    std::function<void(BatchModeView*)> pick = {};
};

// Cut keeps one second of each file (less than the clips last).
void pickOneSecond(BatchModeView* view) {
    static_cast<CutModeView*>(view)->lengthSlider()->setValue(1);
    view->refreshNow();
}

class AFailedFileBetweenGoodOnes : public ::testing::TestWithParam<BetweenCase> {};

TEST_P(AFailedFileBetweenGoodOnes, LeavesNoSuccessMarkAndAFailedBar) {
    const BetweenCase& mode = GetParam();
    const QString folder = makeTempFolder(QStringLiteral("failed-between-e2e"));
    const QStringList files{copyInto(folder, QStringLiteral("one.mp4"), fixture(Fixture::landscape25)),
                            copyInto(folder, QStringLiteral("two.mp4"), fixture(mode.failing)),
                            copyInto(folder, QStringLiteral("three.mp4"), fixture(Fixture::landscape25))};
    ASSERT_FALSE(files.contains(QString()));

    ModeWindowFixture w(mode.mode);
    const FailureParts parts = mode.parts(w);
    ASSERT_TRUE(parts.view && parts.controller && parts.card && parts.dock);
    ModeController& c = *parts.controller;
    if (mode.pick) mode.pick(parts.view);
    ASSERT_TRUE(w.dropAndWait(files, [&] { return c.failedURL().has_value() && !c.isBusy() && !c.isReceivingDrop(); }));
    parts.view->refreshNow();
    EXPECT_EQ(c.failedURL(), files[1]);
    EXPECT_EQ(c.state().failedCount(), 1);

    const BatchQueueStatusState& card = parts.card->state();
    EXPECT_EQ(card.total, 3);
    EXPECT_EQ(card.phase(), SharedTaskPhase::failed);
    EXPECT_EQ(SharedStateBadge::title(card.phase()), QStringLiteral("Needs attention"));
    EXPECT_EQ(card.stateSymbol(), QStringLiteral("exclamationmark.circle.fill"));
    EXPECT_FALSE(card.completionText());
    EXPECT_FALSE(parts.card->isShowingCompletionPulse());
    EXPECT_DOUBLE_EQ(parts.card->completionRowAmount(), 0.0);
    using Bar = BatchQueueStatusState::Bar;
    EXPECT_EQ(card.railBars(), (std::vector<Bar>{Bar::done, Bar::failed, Bar::done}));
    expectNoSuccessMarkInTheInspector(w, card.accent, mode.inspectorFollows);

    // The failed row, opened, says why.
    parts.dock->setExpanded(true);
    ASSERT_TRUE(processEventsUntil([&] { return parts.dock->shownFailedReason().has_value(); }));
    EXPECT_FALSE(c.failedReason().isEmpty());
    EXPECT_EQ(parts.dock->shownFailedReason(), c.failedReason());
    // The good files were written; the last output was announced.
    ASSERT_EQ(w.exports.size(), 1);
    EXPECT_TRUE(QFileInfo::exists(w.exports.front()));
}

INSTANTIATE_TEST_SUITE_P(
    BatchModes, AFailedFileBetweenGoodOnes,
    ::testing::Values(BetweenCase{"watermarkFull", watermarkParts, Fixture::audioOnly, true},
                      BetweenCase{"watermarkHidden", watermarkParts, Fixture::audioOnly, true},
                      BetweenCase{"encode", footerParts<EncodeModeView>, Fixture::notAVideo, false},
                      BetweenCase{"cut", footerParts<CutModeView>, Fixture::notAVideo, false, pickOneSecond},
                      BetweenCase{"thumb", footerParts<ThumbModeView>, Fixture::audioOnly, false}),
    [](const ::testing::TestParamInfo<BetweenCase>& info) { return std::string(info.param.mode); });

}  // namespace
