// test-label: ui
// Motion on a driven clock: the springs and eases start where the value was, end exactly on the
// target, and under reduced motion apply at once, except where a component keeps its motion
// (the queue dock's move, the completion pop-up's closing ease).

#include "Views/DesignSystem/BatchQueueStatusView.h"
#include "Views/DesignSystem/DropStageCard.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/DesignSystem/SidebarModuleButton.h"
#include "Views/DesignSystem/VedeBackground.h"

#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

// Gives the spring's own length, so advancing the clock by it lands the value exactly on its
// target and the exact comparisons hold. The response and damping must be the pair the component
// uses: with a shorter spring here the value would still be on its way.
std::chrono::milliseconds settle(double response, double damping) {
    return std::chrono::milliseconds(Motion::spring(response, damping).durationMs);
}

// Each case runs with motion on, then with KIVOVIDEO_VISUAL_REDUCE_MOTION=1.
struct MotionCase : testing::TestWithParam<bool> {
    bool reduced() const { return GetParam(); }
    // Declared before the clock, so the variable is set before the clock and any view exist. A
    // null value stands for the variable being unset, which is the run with motion.
    test::ScopedEnv env{"KIVOVIDEO_VISUAL_REDUCE_MOTION", GetParam() ? "1" : nullptr};
    // While this clock lives, time moves only through advance(). A check straight after setState()
    // therefore sees the starting value, however slow the machine is.
    DrivenMotionClock clock;
};

// Names the two runs in the test output. GoogleTest wants these names unique and made of plain
// letters and digits, so a new parameter value needs a name of its own.
std::string motionName(const testing::TestParamInfo<bool>& info) { return info.param ? "reduced" : "moving"; }

}  // namespace

TEST(Motion, SpringsStartAtRestEndOnTargetAndKeepTheirSpeedWhenRetargeted) {
    DrivenMotionClock clock;
    for (const auto& [response, damping] : {std::pair{0.36, 0.88}, std::pair{0.3, 0.62}, std::pair{0.2, 1.0}}) {
        SCOPED_TRACE(response);
        const Motion::Curve curve = Motion::spring(response, damping);
        EXPECT_DOUBLE_EQ(curve.progress(0), 0);
        EXPECT_DOUBLE_EQ(curve.progress(curve.durationMs), 1);
        // Settled within a thousandth well before the end, and not much later than 2.5 responses.
        EXPECT_NEAR(curve.progress(curve.durationMs - 1), 1, 0.0011);
        // The response is in seconds and the duration in milliseconds, so 2.5 responses are
        // response * 2500: for 0.36 the limit is 900 ms.
        EXPECT_LT(curve.durationMs, response * 2500);

        AnimatedValue value(10);
        value.setTarget(20, curve);
        EXPECT_DOUBLE_EQ(value.value(), 10) << "nothing moves before time passes";
        clock.advance(16ms);
        EXPECT_GT(value.value(), 10);
        EXPECT_LT(value.value(), 20);
        // With the 16 ms already spent this goes past the end of the curve, so it also shows that
        // the value stays on the target afterwards.
        clock.advance(std::chrono::milliseconds(curve.durationMs));
        EXPECT_DOUBLE_EQ(value.value(), 20);
        EXPECT_FALSE(value.isAnimating());
    }

    // A lightly damped spring overshoots; a nearly critical one does not.
    auto peak = [&](double damping) {
        AnimatedValue value(0);
        value.setTarget(1, Motion::spring(0.3, damping));
        double highest = 0;
        for (int i = 0; i < 100; ++i) {
            clock.advance(8ms);
            highest = std::max(highest, value.value());
        }
        return highest;
    };
    EXPECT_GT(peak(0.62), 1.05);
    EXPECT_LT(peak(0.9), 1.002);

    // Turning a moving spring back does not jump: the value keeps going the way it went.
    AnimatedValue value(0);
    value.setTarget(1, Motion::spring(0.3, 0.86));
    // 48 ms is early enough that the value is still climbing when it is turned back. A curve that
    // began again from rest would fall from the first step and fail the check for a further rise.
    clock.advance(48ms);
    const double before = value.value();
    value.setTarget(0, Motion::spring(0.3, 0.86));
    clock.advance(8ms);
    EXPECT_GT(value.value(), before) << "still rising for a moment";
    // The extra 200 ms leaves room for the speed carried over, since the plain duration is that of
    // a spring starting at rest.
    clock.advance(settle(0.3, 0.86) + 200ms);
    EXPECT_DOUBLE_EQ(value.value(), 0);
}

TEST(Motion, TimedStepsRunAtTheirMomentInOrderAndNotForAGoneOwner) {
    DrivenMotionClock clock;
    QStringList ran;
    QObject owner;
    auto gone = std::make_unique<QObject>();
    // Delays are in seconds. The later step is registered first, so the expected order a, b can
    // only come from the due times and not from the order of the calls.
    Motion::after(&owner, 0.18, [&] { ran << QStringLiteral("b"); });
    Motion::after(&owner, 0.05, [&] { ran << QStringLiteral("a"); });
    Motion::after(gone.get(), 0.1, [&] { ran << QStringLiteral("gone"); });
    // The owner dies before its step is due at 100 ms. The step must be dropped, as the list of
    // what ran and the count of pending steps both confirm.
    gone.reset();
    clock.advance(179ms);
    EXPECT_EQ(ran, QStringList{QStringLiteral("a")});
    clock.advance(1ms);
    EXPECT_EQ(ran, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(MotionClock::instance().pendingSteps(), 0);

    // A step that starts an animation starts it at its own moment.
    AnimatedValue value(0);
    Motion::after(&owner, 0.1, [&] { value.setTarget(1, Motion::linear(0.2)); });
    // One jump covers both the step at 100 ms and half of the 200 ms animation it starts, hence
    // 0.5. If the animation took the end of the jump as its start, the value would still be 0.
    clock.advance(200ms);
    EXPECT_NEAR(value.value(), 0.5, 0.01);
}

TEST(Motion, RealTimeStillRunsOutsideTests) {
    AnimatedValue value(0);
    // No driven clock exists in this test, so the value moves by real time while events are
    // processed. Waiting for exactly 1.0 works because an ease ends on its target and not merely
    // near it.
    value.setTarget(1, Motion::easeOut(0.05));
    EXPECT_TRUE(test::processEventsUntil([&] { return value.value() == 1.0; }));
}

TEST_P(MotionCase, DropCardDragLookFaceAndSizeFollowTheirSprings) {
    DropStageCardState s;
    s.title = QStringLiteral("Drop videos");
    DropStageCard card(s);
    card.resize(700, card.sizeHint().height());
    card.show();
    // Kept from the empty face, since the later checks compare the shrinking and the returning
    // card with this height.
    const int emptyHeight = card.sizeHint().height();

    s.isTargeted = true;
    card.setState(s);
    // No time has passed since setState(), so with motion the amount is still at its start, while
    // reduced motion has already put it at the end.
    EXPECT_DOUBLE_EQ(card.dropAmount(), reduced() ? 1.0 : 0.0);
    clock.advance(settle(0.36, 0.88));
    EXPECT_DOUBLE_EQ(card.dropAmount(), 1.0);

    // Files arrive: the face turns active and the card shrinks to the active height on the
    // queue count's spring.
    s.isTargeted = false;
    s.queueCount = 3;
    // The drag ends and the files arrive in one state change. The drop look therefore fades out
    // while the face and the height move in, and the wait further down has to cover both springs.
    card.setState(s);
    EXPECT_DOUBLE_EQ(card.faceAmount(), reduced() ? 1.0 : 0.0);
    EXPECT_EQ(card.sizeHint().height(), reduced() ? 150 : emptyHeight);
    EXPECT_DOUBLE_EQ(card.phaseAmount(), reduced() ? 1.0 : 0.0) << "receiving -> queued";
    if (!reduced()) {
        clock.advance(120ms);
        EXPECT_GT(card.faceAmount(), 0.2);
        EXPECT_LT(card.sizeHint().height(), emptyHeight);
        EXPECT_GT(card.sizeHint().height(), 150);
    }
    clock.advance(settle(0.42, 0.84));
    EXPECT_DOUBLE_EQ(card.faceAmount(), 1.0);
    EXPECT_DOUBLE_EQ(card.dropAmount(), 0.0);
    EXPECT_DOUBLE_EQ(card.phaseAmount(), 1.0);
    EXPECT_EQ(card.sizeHint().height(), 150);

    // The count back to 0 with no detail: the empty face returns on the count's spring.
    s.queueCount = 0;
    card.setState(s);
    clock.advance(settle(0.42, 0.84));
    EXPECT_DOUBLE_EQ(card.faceAmount(), 0.0);
    EXPECT_EQ(card.sizeHint().height(), emptyHeight);
}

TEST_P(MotionCase, StatusCardPositionTotalCompletionRowAndPopUp) {
    BatchQueueStatusState s;
    s.status = QStringLiteral("Encoding");
    s.total = 3;
    s.current = 1;
    s.isProcessing = true;
    BatchQueueStatusView card(s);
    card.resize(560, card.sizeHint().height());
    card.show();

    s.current = 3;
    s.total = 5;
    s.progress = 0.6;
    card.setState(s);
    // The rail moves from the old position and total, 1 of 3, to 3 of 5, and the progress from 0
    // to 0.6. Each shown value starts at what the card displayed before.
    EXPECT_DOUBLE_EQ(card.shownRailPosition(), reduced() ? 3.0 : 1.0);
    EXPECT_DOUBLE_EQ(card.shownRailTotal(), reduced() ? 5.0 : 3.0);
    EXPECT_DOUBLE_EQ(card.shownProgress(), reduced() ? 0.6 : 0.0);
    if (!reduced()) {
        clock.advance(100ms);
        EXPECT_GT(card.shownRailPosition(), 1.5);
        EXPECT_LT(card.shownRailPosition(), 3.0);
    }
    clock.advance(settle(0.28, 0.88));
    EXPECT_DOUBLE_EQ(card.shownRailPosition(), 3.0);
    EXPECT_DOUBLE_EQ(card.shownRailTotal(), 5.0);
    EXPECT_DOUBLE_EQ(card.shownProgress(), 0.6);

    // Done: the completion row moves in and the card grows by it; the pop-up shows for 1.35 s.
    const int before = card.sizeHint().height();
    s.current = 5;
    s.progress = 1;
    s.isProcessing = false;
    // Progress goes from 0.6 to 1 in this call, and that crossing is what starts the pop-up. The
    // cleared processing flag is needed as well, because a batch that still runs does not count as
    // complete.
    card.setState(s);
    EXPECT_TRUE(card.isShowingCompletionPulse());
    EXPECT_DOUBLE_EQ(card.completionRowAmount(), reduced() ? 1.0 : 0.0);
    EXPECT_DOUBLE_EQ(card.completionPopAmount(), reduced() ? 1.0 : 0.0);
    clock.advance(300ms);
    EXPECT_DOUBLE_EQ(card.completionRowAmount(), 1.0);
    // The finished row adds 11 + 16 = 27 to the height, and the same 27 must be gone again once
    // the row has left.
    EXPECT_EQ(card.sizeHint().height(), before + 11 + 16);
    EXPECT_NEAR(card.completionPopAmount(), 1.0, 0.12) << "a bouncy spring near its end";
    clock.advance(1050ms);  // 1.35 s after the crossing
    EXPECT_FALSE(card.isShowingCompletionPulse());
    // Counted from the crossing, the times are 300 + 1050 = 1350 ms for the end of the pulse, 1500
    // ms inside the closing ease and 1650 ms after it.
    clock.advance(150ms);
    EXPECT_GT(card.completionPopAmount(), 0.0) << "the closing ease runs, reduced motion or not";
    EXPECT_LT(card.completionPopAmount(), 1.0);
    clock.advance(150ms);
    EXPECT_DOUBLE_EQ(card.completionPopAmount(), 0.0);

    // Not done any more: the row leaves the same way.
    s.progress = 0.2;
    s.isProcessing = true;
    card.setState(s);
    EXPECT_DOUBLE_EQ(card.completionRowAmount(), reduced() ? 0.0 : 1.0);
    clock.advance(230ms);
    EXPECT_DOUBLE_EQ(card.completionRowAmount(), 0.0);
    EXPECT_EQ(card.sizeHint().height(), before);
}

TEST_P(MotionCase, QueueDockOpensWithItsSpringAndMovesAlwaysSpring) {
    QStringList items{QStringLiteral("/v/a.mp4"), QStringLiteral("/v/b.mp4"), QStringLiteral("/v/c.mp4")};
    // The dock reads the list through the first function and writes it back through the second.
    // Both hold a reference to items, so items is declared first and outlives the dock.
    QueueActionDock dock({[&] { return items; }, [&](const QStringList& l) { items = l; }});
    dock.resize(500, 400);
    dock.show();
    QApplication::processEvents();

    QTest::mouseClick(dock.headerButton(), Qt::LeftButton);
    ASSERT_TRUE(dock.isExpanded());
    // Three rows of 34 and two gaps of 6 make 114, the height of the fully open list.
    const int full = 3 * 34 + 2 * 6;
    EXPECT_DOUBLE_EQ(dock.revealAmount(), reduced() ? 1.0 : 0.0);
    EXPECT_EQ(dock.listArea()->height(), reduced() ? full : 0);
    if (!reduced()) {
        clock.advance(80ms);
        EXPECT_GT(dock.listArea()->height(), 0);
        EXPECT_LT(dock.listArea()->height(), full);
    }
    clock.advance(settle(0.28, 0.88));
    EXPECT_EQ(dock.listArea()->height(), full);

    // Down on a: a and b trade places, each row springing from its old place.
    QTest::mouseClick(dock.rowButtons()[0][1], Qt::LeftButton);
    EXPECT_EQ(items, (QStringList{QStringLiteral("/v/b.mp4"), QStringLiteral("/v/a.mp4"), QStringLiteral("/v/c.mp4")}));
    // A row and its gap take 34 + 6 = 40. Row 1 now holds a, which came from one place higher, so
    // it starts at -40, and row 0 holds b, which starts at +40. There is no reduced() branch
    // because this move springs in both runs.
    EXPECT_DOUBLE_EQ(dock.rowOffset(1), -40) << "a starts where it was";
    EXPECT_DOUBLE_EQ(dock.rowOffset(0), 40);
    clock.advance(60ms);
    EXPECT_GT(dock.rowOffset(1), -40);
    EXPECT_LT(dock.rowOffset(1), 0);
    clock.advance(settle(0.24, 0.88));
    EXPECT_DOUBLE_EQ(dock.rowOffset(0), 0);
    EXPECT_DOUBLE_EQ(dock.rowOffset(1), 0);

    QTest::mouseClick(dock.headerButton(), Qt::LeftButton);
    EXPECT_FALSE(dock.isExpanded());
    // With motion the list has to stay visible while it closes, and is hidden when the spring
    // ends. Its row buttons are gone then too, so a pointer to one must not be kept across a
    // close.
    EXPECT_EQ(dock.listArea()->isVisible(), !reduced());
    clock.advance(settle(0.28, 0.88));
    EXPECT_FALSE(dock.listArea()->isVisible());
    EXPECT_TRUE(dock.rowButtons().empty());
}

TEST_P(MotionCase, DockTileSelectionHoverMagnificationAndPulse) {
    SidebarModuleButton button(AppMode::cut, false);
    button.show();
    EXPECT_DOUBLE_EQ(button.selectionAmount(), 0.0);

    button.setSelectedTile(true);
    EXPECT_DOUBLE_EQ(button.selectionAmount(), reduced() ? 1.0 : 0.0);
    EXPECT_EQ(button.isPulsing(), !reduced());
    clock.advance(settle(0.2, 0.9));
    EXPECT_DOUBLE_EQ(button.selectionAmount(), 1.0);
    // 180 + 220 = 400 ms is the whole pulse, and the selection spring has already used some of
    // that time, so the pulse is over and the scale is back at exactly 1.
    clock.advance(400ms);  // the pulse's 0.18 s peak and 0.22 s ease back
    EXPECT_FALSE(button.isPulsing());
    EXPECT_DOUBLE_EQ(button.look().scale, 1.0);

    // The enter and leave events are built by hand and sent straight to the button, so the hover
    // checks do not depend on where the real pointer is.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(&button, &enter);
    EXPECT_DOUBLE_EQ(button.hoverAmount(), reduced() ? 1.0 : 0.0);
    clock.advance(settle(0.18, 0.84));
    EXPECT_DOUBLE_EQ(button.hoverAmount(), 1.0);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    clock.advance(settle(0.18, 0.84));
    EXPECT_DOUBLE_EQ(button.hoverAmount(), 0.0);

    button.setMagnification(1.12);
    EXPECT_DOUBLE_EQ(button.shownMagnification(), reduced() ? 1.12 : 1.0);
    clock.advance(settle(0.18, 0.84));
    EXPECT_DOUBLE_EQ(button.shownMagnification(), 1.12);
}

TEST_P(MotionCase, WindowBackgroundEasesToTheNewAccent) {
    VedeBackground background(AppMode::join);
    background.show();
    background.setMode(AppMode::cut);
    // Directly after the mode change the new accent is in place only under reduced motion. With
    // motion the background has not left its old colour yet.
    EXPECT_EQ(background.currentAccent() == KivoV2::accent(AppMode::cut), reduced());
    clock.advance(560ms);
    EXPECT_EQ(background.currentAccent(), KivoV2::accent(AppMode::cut));
}

// Bool() supplies false and true, so each TEST_P above runs once with motion and once without.
INSTANTIATE_TEST_SUITE_P(Motion, MotionCase, testing::Bool(), motionName);
