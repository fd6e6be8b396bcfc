// test-label: media
// The real window with the real engines: a sound-only file (no picture) dropped on a mode that
// needs a picture fails, and the screen says why in words: the red error line and the queue's
// failed row read "“<name>” has no video track.", the status card says "Needs attention" and shows no
// completion row, and the inspector shows no success mark.
#include "Views/DesignSystem/BatchQueueStatusView.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/InspectorPhaseRail.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/DesignSystem/SharedStateBadge.h"
#include "Views/Inspector/InspectorActivityCard.h"
#include "Views/Inspector/InspectorColumn.h"
#include "Views/Modes/Thumb/ThumbModeView.h"
#include "Views/Modes/Watermark/WatermarkModeView.h"
#include "Views/Shell/MainShellView.h"
#include "support/MediaFixtures.h"
#include "support/ModeWindowFixture.h"

#include <QLabel>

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

template <typename View>
FailureParts contactSheetParts(const ModeWindowFixture& w) {
    auto* view = w.stageView<View>();
    if (!view) return {};
    return {view, view->controller(), view->footer()->errorLabel(), view->footer()->statusView(), view->footer()->dock()};
}

FailureParts watermarkParts(const ModeWindowFixture& w) {
    auto* view = w.stageView<WatermarkModeView>();
    if (!view) return {};
    return {view, view->controller(), view->errorLabel(), view->statusView(), view->dock()};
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

    // The error line: the error's own text with the engine's cause beside it.
    EXPECT_FALSE(parts.error->isHidden());
    EXPECT_TRUE(parts.error->text().contains(QStringLiteral("no video track"))) << parts.error->text().toStdString();
    // Why, in the user's words: the file by its name, no folder.
    const QString cause = QStringLiteral("\u201csound only.mp4\u201d has no video track.");
    EXPECT_TRUE(parts.error->text().endsWith(QStringLiteral(" \u2014 ") + cause)) << parts.error->text().toStdString();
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
    // The inspector, on the tab it moved to, shows no success mark either: no mint done marker,
    // no check mark.
    InspectorColumn* inspector = w.window.shell()->inspectorContent();
    ASSERT_TRUE(inspector);
    if (InspectorActivityCard* activity = inspector->activityCard()) {
        EXPECT_NE(activity->badgeSymbol(), QStringLiteral("checkmark"));
    }
    EXPECT_NE(InspectorPhaseRail::markerColour(inspector->rail()->activePhase(), card.accent,
                                               inspector->rail()->isActiveFailed()),
              KivoV2::mint());
    EXPECT_TRUE(w.exports.isEmpty()) << "nothing written, nothing announced";
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("sound only.mp4")});
}

INSTANTIATE_TEST_SUITE_P(
    PictureModes, SoundOnlyFile,
    ::testing::Values(ModeCase{"thumb", contactSheetParts<ThumbModeView>, "Done with errors"},
                      ModeCase{"faceFind", contactSheetParts<ThumbModeView>, "Done with errors", pickFace},
                      ModeCase{"watermarkFull", watermarkParts, "Failed"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.mode); });

}  // namespace
