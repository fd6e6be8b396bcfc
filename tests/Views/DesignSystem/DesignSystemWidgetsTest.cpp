// test-label: ui
// The painted components as widgets: presses, hover, bindings, size caps and motion rules.

#include "Views/DesignSystem/BatchQueueStatusView.h"
#include "Views/DesignSystem/DropStageCard.h"
#include "Views/DesignSystem/InspectorPhaseRail.h"
#include "Views/DesignSystem/Motion.h"
#include "Views/DesignSystem/QueueActionDock.h"
#include "Views/DesignSystem/SidebarModuleButton.h"
#include "Views/DesignSystem/VedeBackground.h"
#include "Views/DesignSystem/VedeSurface.h"

#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace kivo;
using namespace std::chrono_literals;

// Drives the painted widgets through real or synthetic Qt events and state setters, then checks
// both what they report back and how they look. Each test builds its widget on the stack, shows
// it, acts and reads accessors such as look() or rowFiles(). Where motion matters, the environment
// variable for reduced motion is set first, and a DrivenMotionClock made before the widget lets
// the test step animation time by hand. The dock tests share a QStringList with the dock through a
// getter and setter pair, so a press must show up in the test's own list. The last test compares
// grabbed pixels instead.
TEST(InspectorPhaseRail, PressingASegmentWritesTheSelectionOnce) {
    InspectorPhaseRail rail;
    rail.resize(300, 37);
    rail.show();
    rail.setActivePhase(InspectorPhase::running);
    QSignalSpy spy(&rail, &InspectorPhaseRail::selectionChanged);
    const auto rects = InspectorPhaseRail::segmentRects(QSizeF(rail.size()));
    QTest::mouseClick(&rail, Qt::LeftButton, {}, rects[2].center().toPoint());
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<InspectorPhase>(), InspectorPhase::done);
    EXPECT_EQ(rail.selection(), InspectorPhase::done);
    QTest::mouseClick(&rail, Qt::LeftButton, {}, rects[2].center().toPoint());
    EXPECT_EQ(spy.count(), 1) << "choosing the selected phase again changes nothing";
    QTest::mouseClick(&rail, Qt::LeftButton, {}, rects[0].center().toPoint());
    EXPECT_EQ(rail.selection(), InspectorPhase::setup);
    EXPECT_EQ(rail.activePhase(), InspectorPhase::running) << "the user's choice never moves the marker";
}

TEST(SidebarModuleButton, HoverAndPressAnywhereInTheFrame) {
    test::ScopedEnv reduce("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    SidebarModuleButton button(AppMode::cut, false);
    std::vector<bool> hovers;
    // The callback reads isHovered() while it is being called, so the button must store the new
    // hover state before it reports. Reporting first would hand listeners a stale look.
    button.hoverChanged = [&](bool inside) {
        EXPECT_EQ(button.isHovered(), inside) << "the button updates its own look first";
        hovers.push_back(inside);
    };
    int pressed = 0;
    QObject::connect(&button, &QAbstractButton::clicked, [&] { ++pressed; });
    button.show();
    EXPECT_EQ(button.size(), QSize(64, 56));

    // Enter and leave are sent straight to the button, so the result does not hang on where the
    // real pointer is. The raised zIndex of 20 belongs to hover alone: it is back at 0 further
    // down, after the leave.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(&button, &enter);
    EXPECT_EQ(button.look().zIndex, 20);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_EQ(hovers, (std::vector<bool>{true, false}));

    // Corners lie outside the 44-point disc but inside the hit frame.
    for (QPoint corner : {QPoint(1, 1), QPoint(62, 1), QPoint(1, 54), QPoint(62, 54), QPoint(32, 28)}) {
        QTest::mouseClick(&button, Qt::LeftButton, {}, corner);
    }
    // Four corners and the centre make five clicks. The point (1, 1) is about 41 points from the
    // centre (32, 28), well beyond the disc's radius of 22, so a hit test against the disc would
    // count only one.
    EXPECT_EQ(pressed, 5);

    // Forcing the hover look is separate from real hover: isHovered() stays false, the tile is not
    // raised, and hoverChanged stays silent, so hovers keeps the two entries from the real enter
    // and leave.
    button.setForceHovered(true);
    EXPECT_FALSE(button.isHovered());
    EXPECT_EQ(button.look().zIndex, 0);
    EXPECT_DOUBLE_EQ(button.look().outlineOpacity, 0.13);
    EXPECT_EQ(hovers.size(), 2u) << "forced hover never reports";
}

TEST(SidebarModuleButton, ReducedMotionShowsTheSteadySelectedLookAtOnce) {
    test::ScopedEnv reduce("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    SidebarModuleButton button(AppMode::join, true);
    button.show();
    button.setMagnification(1.12);
    EXPECT_FALSE(button.isPulsing());
    EXPECT_DOUBLE_EQ(button.look().scale, 1.12);
    EXPECT_DOUBLE_EQ(button.look().glowDiameter, 54);
    // Going from unselected to selected on a visible tile is a fresh selection, a second chance
    // for a pulse besides the first show. With reduced motion it must not start one either.
    button.setSelectedTile(false);
    button.setSelectedTile(true);
    EXPECT_FALSE(button.isPulsing());
}

TEST(SidebarModuleButton, ATileCreatedSelectedPulsesOnceWhenShown) {
    test::ScopedEnv reduce("KIVOVIDEO_VISUAL_REDUCE_MOTION", nullptr);
    DrivenMotionClock clock;
    SidebarModuleButton button(AppMode::join, true);
    // The pulse belongs to the first show, not to construction, so a tile that is built but not
    // yet shown has not used it up.
    EXPECT_FALSE(button.isPulsing());
    button.show();
    EXPECT_TRUE(button.isPulsing());
    // The two steps bracket the limit: still pulsing at 179 ms, finished at exactly 180 ms. A
    // duration that is off by a millisecond either way fails one of the two checks.
    clock.advance(179ms);
    EXPECT_TRUE(button.isPulsing());
    clock.advance(1ms);
    EXPECT_FALSE(button.isPulsing()) << "eases back 0.18 s later";
    button.hide();
    button.show();
    EXPECT_FALSE(button.isPulsing()) << "once";
}

TEST(QueueActionDock, ButtonsWriteThroughTheBindingAndRetryCallsBack) {
    QStringList items{QStringLiteral("/v/a.mp4"), QStringLiteral("/v/b.mp4"), QStringLiteral("/v/c.mp4")};
    // The dock reads and writes items through these two lambdas, which capture it by reference.
    // The list is declared before the dock, so it outlives it.
    QueueActionDock dock({[&] { return items; }, [&](const QStringList& l) { items = l; }});
    QStringList retried;
    dock.setRetry([&](const QString& url) { retried << url; });
    dock.setFailedItem(QStringLiteral("/v/bad.mp4"));
    dock.resize(500, 400);
    dock.show();
    QApplication::processEvents();
    EXPECT_FALSE(dock.isExpanded());
    EXPECT_FALSE(dock.listArea()->isVisible());
    QTest::mouseClick(dock.headerButton(), Qt::LeftButton);
    ASSERT_TRUE(dock.isExpanded());

    // Row 0 is the failed file, so a, b and c are rows 1 to 3. Within a queue row the buttons are
    // up, down and remove, in that order: rows[1][2] is the remove button of the first queued
    // file.
    auto rows = dock.rowButtons();
    ASSERT_EQ(rows.size(), 4u);
    ASSERT_EQ(rows[0].size(), 1u) << "the failed row has only retry";
    EXPECT_FALSE(rows[1][0]->isEnabled()) << "up on the first row";
    EXPECT_FALSE(rows[3][1]->isEnabled()) << "down on the last row";
    QTest::mouseClick(rows[1][1], Qt::LeftButton);  // down on a
    EXPECT_EQ(items, (QStringList{QStringLiteral("/v/b.mp4"), QStringLiteral("/v/a.mp4"), QStringLiteral("/v/c.mp4")}));
    // Rows are fetched again after each press, because the press reorders them and the old
    // pointers may no longer match. The rows are now bad, b, a, c, so c is still at index 3 and
    // moving it up gives b, c, a.
    rows = dock.rowButtons();
    QTest::mouseClick(rows[3][0], Qt::LeftButton);  // up on c
    EXPECT_EQ(items, (QStringList{QStringLiteral("/v/b.mp4"), QStringLiteral("/v/c.mp4"), QStringLiteral("/v/a.mp4")}));
    rows = dock.rowButtons();
    QTest::mouseClick(rows[1][2], Qt::LeftButton);  // remove b
    EXPECT_EQ(items, (QStringList{QStringLiteral("/v/c.mp4"), QStringLiteral("/v/a.mp4")}));
    rows = dock.rowButtons();
    QTest::mouseClick(rows[0][0], Qt::LeftButton);
    EXPECT_EQ(retried, QStringList{QStringLiteral("/v/bad.mp4")});
    EXPECT_EQ(dock.rowButtons().size(), 3u) << "the failed row stays until the caller clears it";

    dock.setEditingEnabled(false);
    for (const auto& row : dock.rowButtons()) {
        // A row with a single button is the failed row, since queue rows carry three. The
        // comparison therefore demands enabled for retry and disabled for up, down and remove.
        for (QAbstractButton* b : row) EXPECT_EQ(b->isEnabled(), row.size() == 1) << "only retry stays enabled";
    }
    items.clear();
    // Both sources of rows must be empty before the dock hides. No refresh() follows
    // items.clear(), so the dock has to take in the emptied list by the time this call is done.
    dock.setFailedItem(std::nullopt);
    EXPECT_FALSE(dock.isVisible()) << "nothing to show takes no space";
}

// While the pointer is over the list its rows keep their places: the user aims at b's remove
// button; meanwhile the queue takes a (it starts), a file comes in and a file fails; the click
// lands on b's remove all the same, and b leaves an empty place. The user's own move still swaps
// its two rows. Once the pointer leaves, the rows take the list's order.
TEST(QueueActionDock, TheFailedRowSaysWhyTheFileFailedUntilTheFailureIsCleared) {
    test::ScopedEnv reduce("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    QStringList items{QStringLiteral("/v/a.mp4")};
    QueueActionDock dock({[&] { return items; }, [&](const QStringList& l) { items = l; }});
    dock.setRetry([](const QString&) {});
    dock.setFailedItem(QStringLiteral("/v/bad.mp4"), QStringLiteral("no video track"));
    dock.resize(500, 400);
    dock.show();
    dock.setExpanded(true);
    QApplication::processEvents();
    ASSERT_EQ(dock.rowFiles(), (QStringList{QStringLiteral("/v/bad.mp4"), QStringLiteral("/v/a.mp4")}));
    EXPECT_EQ(dock.shownFailedReason(), QStringLiteral("no video track"));
    // The row's tooltip holds the whole text, however narrow the row.
    const QWidget* failedRow = dock.rowButtons()[0][0]->parentWidget();
    EXPECT_TRUE(failedRow->toolTip().contains(QStringLiteral("no video track")));

    // Another failure brings its own reason; none clears the row.
    dock.setFailedItem(QStringLiteral("/v/short.mp4"), QStringLiteral("cut short at 1.2 s of 10 s"));
    EXPECT_EQ(dock.shownFailedReason(), QStringLiteral("cut short at 1.2 s of 10 s"));
    // A reason only counts together with a file: with no file the text is dropped, so no stale
    // reason can show up later.
    dock.setFailedItem(std::nullopt, QStringLiteral("ignored without a file"));
    EXPECT_EQ(dock.shownFailedReason(), std::nullopt);
    EXPECT_EQ(dock.rowFiles(), QStringList{QStringLiteral("/v/a.mp4")});
}

TEST(QueueActionDock, RowsStayUnderThePointerSoARemoveTakesTheFileItWasAimedAt) {
    test::ScopedEnv reduce("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    const QString a = QStringLiteral("/v/a.mp4"), b = QStringLiteral("/v/b.mp4"), c = QStringLiteral("/v/c.mp4"),
                  d = QStringLiteral("/v/d.mp4"), e = QStringLiteral("/v/e.mp4"), bad = QStringLiteral("/v/bad.mp4");
    QStringList items{a, b, c, d};
    QueueActionDock dock({[&] { return items; }, [&](const QStringList& l) { items = l; }});
    dock.setRetry([](const QString&) {});
    dock.resize(500, 400);
    dock.show();
    dock.setExpanded(true);
    QApplication::processEvents();
    QWidget* host = dock.listArea()->widget();
    // Without a failed row, index 1 is b and button 2 its remove. The point is kept in the
    // coordinates of the scrolled content rather than as a button pointer, so that later it finds
    // whatever stands at that place by then.
    const QPoint aim = dock.rowButtons()[1][2]->mapTo(host, dock.rowButtons()[1][2]->rect().center());
    QTest::mouseMove(host, aim);
    // Holding starts only when the dock has handled the pointer's move, so the list must not
    // change before this is true.
    ASSERT_TRUE(test::processEventsUntil([&] { return dock.holdsRows(); }));

    items.removeFirst();  // a starts
    // Changing items directly tells the dock nothing; refresh() makes it read the list again. The
    // place a leaves behind is listed as an empty string.
    dock.refresh();
    EXPECT_EQ(dock.rowFiles(), (QStringList{QString(), b, c, d}));
    EXPECT_TRUE(dock.rowButtons()[0].empty()) << "an empty place has no buttons";
    items << e;  // dropped meanwhile: joins at the end
    dock.refresh();
    dock.setFailedItem(bad);  // its row would push the others down: it waits
    EXPECT_EQ(dock.rowFiles(), (QStringList{QString(), b, c, d, e}));
    EXPECT_FALSE(dock.rowButtons()[1][0]->isEnabled()) << "b is first in the list now: no up";

    auto* button = qobject_cast<QAbstractButton*>(host->childAt(aim));
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    // Row and list positions have drifted apart: b is in row 1 but at index 0 of b, c, d, e. A
    // remove that used the row number as list index would have taken c.
    EXPECT_EQ(items, (QStringList{c, d, e})) << "b removed, and only b";
    EXPECT_EQ(dock.rowFiles(), (QStringList{QString(), QString(), c, d, e}));

    // Row 3 holds d, which is at index 1 of c, d, e. Up swaps it with c in the list and in rows 2
    // and 3, while the two empty places above stay.
    QTest::mouseClick(dock.rowButtons()[3][0], Qt::LeftButton);  // up on d
    EXPECT_EQ(items, (QStringList{d, c, e}));
    EXPECT_EQ(dock.rowFiles(), (QStringList{QString(), QString(), d, c, e})) << "the two rows trade places";

    QTest::mouseMove(dock.headerButton());
    ASSERT_TRUE(test::processEventsUntil([&] { return !dock.holdsRows(); }));
    // Leaving the list ends the hold: the empty places close up and the failed row that had waited
    // takes the top.
    EXPECT_EQ(dock.rowFiles(), (QStringList{bad, d, c, e}));
    // With the pointer elsewhere the rows follow the list at once.
    items.removeFirst();
    dock.refresh();
    EXPECT_EQ(dock.rowFiles(), (QStringList{bad, c, e}));
}

TEST(QueueActionDock, ManyEntriesStopAt320PointsAndScroll) {
    DrivenMotionClock clock;
    QStringList items;
    for (int i = 0; i < 40; ++i) items << QStringLiteral("/v/clip_%1.mp4").arg(i);
    QueueActionDock dock({[&] { return items; }, [&](const QStringList& l) { items = l; }});
    dock.resize(500, 600);
    dock.show();
    dock.setExpanded(true);
    // Expanding is animated, so time is moved on before the height is measured; otherwise a
    // half-open list could be read.
    clock.advance(1s);
    QApplication::processEvents();
    // The dock is 600 points high, so the limit comes from the list's own cap and not from lack of
    // room. Forty rows overflow 320 points as soon as each is taller than 8.
    EXPECT_EQ(dock.listArea()->height(), QueueActionDock::maximumListHeight);
    EXPECT_GT(dock.listArea()->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(dock.listArea()->verticalScrollBar()->isVisible());
}

TEST(BatchQueueStatusView, CompletionPopsUpOnlyOnAnUpwardCrossing) {
    test::ScopedEnv reduce("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    DrivenMotionClock clock;
    BatchQueueStatusState s;
    s.total = 2;
    s.progress = 1;
    BatchQueueStatusView view(s);
    view.show();
    EXPECT_FALSE(view.isShowingCompletionPulse()) << "a card built complete raises nothing";
    // Progress was already at 1, so 1.2 crosses nothing. The next drop to 0.9 arms the pop-up
    // again, and only the step from 0.9 to 1.0 raises it.
    s.progress = 1.2;
    view.setState(s);
    EXPECT_FALSE(view.isShowingCompletionPulse());
    s.progress = 0.9;
    view.setState(s);
    s.progress = 1.0;
    view.setState(s);
    EXPECT_TRUE(view.isShowingCompletionPulse());
    // Each crossing schedules its own reset: the earlier one hides a later pop-up early.
    clock.advance(1000ms);
    s.progress = 0.5;
    view.setState(s);
    s.progress = 1.0;
    view.setState(s);
    // This is 1350 ms after the first crossing but only 350 ms after the second. The pop-up is
    // gone because the first crossing's reset has run, not because the second's time is up.
    clock.advance(350ms);
    EXPECT_FALSE(view.isShowingCompletionPulse());
    clock.advance(1000ms);
    s.progress = 1.0;
    view.setState(s);
    EXPECT_FALSE(view.isShowingCompletionPulse());
}

// A batch whose last file failed ends with progress at 1: no pop-up, no completion row.
TEST(BatchQueueStatusView, ABatchEndingWithAFailedFilePopsUpNothingAndShowsNoCompletionRow) {
    test::ScopedEnv reduce("KIVOVIDEO_VISUAL_REDUCE_MOTION", "1");
    DrivenMotionClock clock;
    BatchQueueStatusState s;
    s.total = 3;
    s.current = 3;
    s.progress = 0.7;
    s.isProcessing = true;
    BatchQueueStatusView view(s);
    view.resize(560, view.sizeHint().height());
    view.show();
    // The height is taken while the batch still runs, as the measure for the one after the
    // failure.
    const int height = view.sizeHint().height();
    s.progress = 1;
    s.isProcessing = false;
    // Progress goes from 0.7 to 1, a crossing that would raise the pop-up by itself; the failed
    // count in the same state has to suppress it.
    s.failedCount = 1;
    view.setState(s);
    EXPECT_EQ(view.state().phase(), SharedTaskPhase::failed);
    EXPECT_FALSE(view.isShowingCompletionPulse());
    EXPECT_DOUBLE_EQ(view.completionPopAmount(), 0.0);
    // The wait gives a wrongly started row time to grow. Checked at once, an amount of 0 could
    // just be the first frame of its animation.
    clock.advance(300ms);
    EXPECT_DOUBLE_EQ(view.completionRowAmount(), 0.0);
    EXPECT_EQ(view.sizeHint().height(), height) << "no room taken for a completion row";

    // A pop-up already showing goes at once when the batch turns out to have failed.
    s.failedCount = 0;
    s.progress = 0.5;
    s.isProcessing = true;
    view.setState(s);
    // With no failure counted yet, reaching 1 raises the pop-up even though processing is still
    // on. The failure arrives in a later state with unchanged progress, so it must take the pop-up
    // down without any crossing.
    s.progress = 1;
    view.setState(s);
    ASSERT_TRUE(view.isShowingCompletionPulse());
    s.isProcessing = false;
    s.failedCount = 1;
    view.setState(s);
    EXPECT_FALSE(view.isShowingCompletionPulse());
    EXPECT_DOUBLE_EQ(view.completionPopAmount(), 0.0);
}

TEST(DropStageCard, TheHaloPulsesEvery1_6SecondsUnlessMotionIsReduced) {
    DrivenMotionClock clock;
    DropStageCardState s;
    s.isTargeted = true;
    // The cast gives both entries the type const char*; a bare nullptr beside a string literal
    // would leave the list's element type undeducible. The card is built inside the loop, after
    // the variable is set, so each pass runs under its own setting.
    for (const char* reduce : {"1", static_cast<const char*>(nullptr)}) {
        test::ScopedEnv env("KIVOVIDEO_VISUAL_REDUCE_MOTION", reduce);
        DropStageCard card(s);
        card.show();
        clock.advance(400ms);
        // 400 ms of a 1600 ms cycle is a quarter, so the phase is 2 pi / 4, about 1.571. With
        // reduced motion it rests at 0.
        EXPECT_NEAR(card.pulsePhase(), reduce ? 0.0 : 6.283185307179586 / 4, 1e-9);
        clock.advance(1200ms);
        EXPECT_NEAR(card.pulsePhase(), 0.0, 1e-9) << "runs to 2 pi, then again from 0";
    }
}

TEST(VedeBackground, ThumbAndFaceFindShareOneAccent) {
    test::ScopedEnv reduce("KIVOVIDEO_VISUAL_REDUCE_MOTION", "true");
    DrivenMotionClock clock;
    VedeBackground background(AppMode::thumb);
    background.show();
    background.setMode(AppMode::faceFind);
    EXPECT_EQ(background.currentAccent(), KivoV2::accent(AppMode::thumb));
    clock.advance(100ms);
    // Checking again after 100 ms shows that no fade to another colour was under way when the mode
    // changed.
    EXPECT_EQ(background.currentAccent(), KivoV2::accent(AppMode::thumb));
}

// A canvas keeps its background and shadows as a picture; the picture must follow every change
// of what it shows, also a caster moved by an ancestor that casts nothing, and a new border.
TEST(ShadowCanvas, ThePictureFollowsMovedCastersAndNewBorders) {
    const VedeSurfaceStyle style{VedeSurfaceLevel::secondary, 16, 0, VedeTheme::border()};
    VedeSurface canvas(style);
    canvas.resize(420, 240);
    // The widgets made with new belong to their parents, so the canvas on the stack deletes them.
    auto* holder = new QWidget(&canvas);  // casts no shadow: its moves reach nobody's watch
    holder->setGeometry(20, 20, 200, 160);
    auto* caster = new VedeSurface(style, holder);
    caster->setGeometry(40, 30, 100, 60);
    canvas.show();
    QApplication::processEvents();
    // Just below the caster's bottom edge, inside its shadow.
    const QPoint underCaster(20 + 90, 20 + 30 + 60 + 10);
    // The caster covers x 60 to 160 and y 50 to 110 of the canvas, which puts the first point at
    // (110, 120), 10 below its bottom. Moving the holder from x 20 to 200 shifts everything by
    // 180, hence (290, 120).
    const QPoint underMoved = underCaster + QPoint(180, 0);
    const QImage before = canvas.grab().toImage();
    // Without this difference the comparisons after the move would hold even if no shadow were
    // drawn at all.
    ASSERT_NE(before.pixel(underCaster), before.pixel(underMoved)) << "the shadow shows where the caster is";

    holder->move(200, 20);
    QApplication::processEvents();
    const QImage moved = canvas.grab().toImage();
    EXPECT_EQ(moved.pixel(underCaster), before.pixel(underMoved)) << "no shadow left behind";
    EXPECT_EQ(moved.pixel(underMoved), before.pixel(underCaster)) << "the shadow came along";

    // The middle of the top edge lies away from the rounded corners and from the caster's shadow,
    // so a change there comes from the border.
    const QPoint edge(canvas.width() / 2, 0);
    canvas.setBorderColor(QColor(255, 0, 0));
    QApplication::processEvents();
    const QImage bordered = canvas.grab().toImage();
    EXPECT_NE(bordered.pixel(edge), moved.pixel(edge));
    EXPECT_GT(qRed(bordered.pixel(edge)), qRed(moved.pixel(edge)));
}
