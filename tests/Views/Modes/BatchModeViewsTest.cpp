// test-label: ui
#include "Models/KivoVideoNotifications.h"
#include "Views/Modes/Cut/CutModeView.h"
#include "Views/Modes/Encode/EncodeModeView.h"
#include "Views/Modes/Watermark/WatermarkModeView.h"
#include "Library/WatermarkModuleState.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Views/DesignSystem/BatchQueueStatusView.h"
#include "Views/DesignSystem/Controls.h"
#include "support/FakeModeEngine.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSlider>
#include <QAbstractButton>

#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::test;

// Drives the encode, cut and watermark views with fake engines, so no video is processed. Files go
// into a view's controller, which calls the fake engine; the test then settles each file with
// succeed() or fail() and runs the event loop until the controller is idle. What a view shows lags
// behind its controller, so the tests call refreshNow(), or wait on the loop, before they read
// batch state from the widgets. Several tests destroy a view in the middle of a run to check that
// the run belongs to the controller and not to the view.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Collects the outputs announced while it lives. The callback holds this, so an instance must stay
// where it was made. The token is declared after the list: the list exists before the first notice
// can arrive, and the token is destroyed first.
struct ExportNotices {
    QStringList outputs;
    ObserverToken token = NotificationCenter::defaultCenter().addObserver(
        KivoVideoNotifications::kivoVideoDidExport(), [this](const Notification& n) { outputs << n.object.toString(); });
};

const QStringList kFiles{QStringLiteral("/v/a.mp4"), QStringLiteral("/v/b.mp4")};

}  // namespace

TEST(BatchModeViews, EncodeViewShowsItsControllerAndPicksPresets) {
    // Declared before the view, so the variable is set when the view is built and until it is
    // gone.
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    AppChromeState chrome;
    FakeModeEngine<VideoEncoder::EncodeSettings> fake;
    EncodeModeView view(chrome, fake.engine());
    EXPECT_EQ(view.dropCard()->state().title, QStringLiteral("Drop videos"));
    EXPECT_EQ(view.dropCard()->state().subtitle, QStringLiteral("Hardware presets, sequential queue."));
    EXPECT_EQ(view.dropCard()->state().icon, QStringLiteral("film.stack"));
    EXPECT_EQ(view.settingsCard()->hintText(), QStringLiteral("Tap to show controls."));
    view.settingsCard()->toggleButton()->click();
    EXPECT_EQ(view.settingsCard()->hintText(), QStringLiteral("Tap to hide controls."));
    ASSERT_EQ(view.presetPills().size(), 3u);
    // The middle pill is selected at the start, so the click on pill 2 below is a real change.
    EXPECT_TRUE(view.presetPills()[1]->isSelected());
    view.presetPills()[2]->click();
    EXPECT_EQ(view.controller()->preset(), VideoEncodePreset::high);
    view.refreshNow();  // the view shows its controller's changes once per turn of the loop
    EXPECT_TRUE(view.presetPills()[2]->isSelected());
    EXPECT_EQ(view.dropCard()->state().chips.front(), QStringLiteral("High"));

    view.controller()->acceptDroppedURLs(kFiles);
    view.refreshNow();
    // The running file is a.mp4, yet queueCount is 2: it counts the running file along with the
    // waiting one. The footer's "1/2" likewise numbers the running file from one.
    EXPECT_EQ(view.dropCard()->state().detail, QStringLiteral("a.mp4"));
    EXPECT_EQ(view.dropCard()->state().queueCount, 2);
    EXPECT_EQ(view.footer()->statusView()->state().status, QStringLiteral("Encoding 1/2"));
    EXPECT_EQ(view.footer()->statusView()->state().total, 2);
    // Both outcomes are given at once, without waiting for the second file to start.
    fake.fail(kFiles[0]);
    fake.fail(kFiles[1]);
    ASSERT_TRUE(processEventsUntil([&] { return !view.controller()->isBusy(); }));
    view.refreshNow();
    // The view is never put on screen here, so isVisible() would be false in any case; isHidden()
    // tells whether the label itself is hidden.
    EXPECT_FALSE(view.footer()->errorLabel()->isHidden());
}

TEST(BatchModeViews, CutViewEditsTheLengthAndIgnoresWhatIsNotANumber) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    AppChromeState chrome;
    FakeModeEngine<VideoCutter::Settings> fake;
    CutModeView view(chrome, fake.engine());
    EXPECT_EQ(view.dropCard()->state().subtitle, QStringLiteral("First 20 seconds, batch export."));
    view.lengthField()->setText(QStringLiteral("20.5"));
    // setText() does not emit editingFinished, which Qt sends on Return or loss of focus, so the
    // test emits it to commit the text.
    emit view.lengthField()->editingFinished();
    // The controller keeps the fraction and only the texts round: 20.5 is shown as "21s".
    EXPECT_EQ(view.controller()->cutDuration(), 20.5);
    EXPECT_EQ(view.lengthValue()->text(), QStringLiteral("21s"));
    EXPECT_EQ(view.dropCard()->state().chips[1], QStringLiteral("21s"));
    // Qt's number parsing accepts "nan" and "inf", so a check for failed parsing alone would let
    // them through. Each bad text must leave the 20.5 committed above.
    for (const char* text : {"nan", "inf", "-inf", "abc", ""}) {
        view.lengthField()->setText(QString::fromLatin1(text));
        emit view.lengthField()->editingFinished();
        EXPECT_EQ(view.controller()->cutDuration(), 20.5) << text;
    }
    view.lengthField()->setText(QStringLiteral("300"));
    emit view.lengthField()->editingFinished();
    // A typed length may exceed the slider's range. If moving the slider to its end wrote back to
    // the controller, this would read 120 instead of 300.
    EXPECT_EQ(view.controller()->cutDuration(), 300);
    EXPECT_EQ(view.lengthSlider()->value(), 120);  // the slider shows its end
    // The slider stands at 120, so 7 is a change and valueChanged is emitted, as when a user drags
    // it.
    view.lengthSlider()->setValue(7);
    EXPECT_EQ(view.controller()->cutDuration(), 7);
}

TEST(BatchModeViews, AViewDestroyedMidRunLeavesItsRunToFinishAndAnnounce) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    AppChromeState chrome;
    ExportNotices notices;
    FakeModeEngine<VideoEncoder::EncodeSettings> encodeEngine;
    FakeModeEngine<VideoCutter::Settings> cutEngine;
    // A QPointer turns null when its object is destroyed, so these two, declared outside the
    // block, tell whether the controllers outlive their views.
    QPointer<EncodeController> encode;
    QPointer<CutController> cut;
    {
        EncodeModeView encodeView(chrome, encodeEngine.engine());
        CutModeView cutView(chrome, cutEngine.engine());
        encode = encodeView.controller();
        cut = cutView.controller();
        encode->acceptDroppedURLs(kFiles);
        cut->acceptDroppedURLs({kFiles[0]});
        cut->acceptDroppedURLs({kFiles[1]});  // the next batch, started after the view is gone
        // Only the encode engine is waited for; this makes sure that at least one run has reached
        // its engine when the views go.
        ASSERT_TRUE(encodeEngine.waitForCalls(1));
    }
    // Checked before any file is settled: with work still open, both controllers must have
    // survived their views.
    ASSERT_TRUE(encode);
    ASSERT_TRUE(cut);
    for (const QString& file : kFiles) {
        encodeEngine.succeed(file);
        cutEngine.succeed(file);
    }
    // With no view left, the end of the work shows in the controllers being destroyed, which turns
    // both pointers null.
    ASSERT_TRUE(processEventsUntil([&] { return encode.isNull() && cut.isNull(); }));
    // Four files succeed, two in each engine, but two notices are expected, so they do not come
    // one per file. One must name the output of the cut batch dropped last.
    EXPECT_EQ(notices.outputs.size(), 2);
    EXPECT_TRUE(notices.outputs.contains(FakeModeEngine<VideoCutter::Settings>::outputFor(kFiles[1])));
}

namespace {

// The status card a batch view shows (after the refresh it asked for).
template <typename View>
BatchQueueStatusState shownStatus(View& view) {
    view.refreshNow();
    // The branch not taken is discarded for each View, so a view needs only the accessor its own
    // branch uses. The state is returned by value, so a snapshot stays as it was when the view
    // changes later.
    if constexpr (std::is_same_v<View, WatermarkModeView>) {
        return view.statusView()->state();
    } else {
        return view.footer()->statusView()->state();
    }
}

// The mode is left while its batch runs (its view goes, as the shell's stage does it) and chosen
// again: the new view shows the running batch, a file dropped on it waits for that batch and runs
// after it, and the batch's end shows there.
template <typename View, typename Settings>
void switchAwayAndBack(const std::function<View*(AppChromeState&, FakeModeEngine<Settings>&)>& make,
                       const QString& runningStatus, const QString& endStatus) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    AppChromeState chrome;
    FakeModeEngine<Settings> fake;
    std::unique_ptr<View> first(make(chrome, fake));
    first->controller()->acceptDroppedURLs({kFiles[0]});
    // The run must have reached the engine before the second view is made, or there would be no
    // running batch to take over.
    ASSERT_TRUE(processEventsUntil([&] { return fake.calls().size() == 1; }));
    // Kept only to compare addresses. It is not dereferenced, since the old view's end could have
    // destroyed the controller.
    auto* running = first->controller();
    std::unique_ptr<View> second(make(chrome, fake));  // made before the old one goes, as the shell does
    first.reset();
    ASSERT_EQ(second->controller(), running);
    const BatchQueueStatusState during = shownStatus(*second);
    EXPECT_EQ(during.status, runningStatus);
    EXPECT_TRUE(during.isProcessing);
    EXPECT_EQ(second->dropCard()->state().isProcessing, true);

    // The controller decides on this thread, at once or on the next turn: once every posted turn
    // has run, a file it started would have left the waiting list for the work.
    second->controller()->acceptViewDrop({kFiles[1]});
    processPostedEvents();
    EXPECT_EQ(second->controller()->waitingURLs(), QStringList{kFiles[1]}) << "the dropped file waits for the running batch";
    EXPECT_EQ(second->controller()->currentURL(), std::optional<QString>(kFiles[0]));
    EXPECT_EQ(fake.calls(), QStringList{kFiles[0]});
    fake.succeed(kFiles[0]);
    ASSERT_TRUE(processEventsUntil([&] { return fake.calls().size() == 2; }));
    // The whole list is compared, so this also proves that the first file was not run again after
    // the switch.
    EXPECT_EQ(fake.calls(), kFiles);
    fake.succeed(kFiles[1]);
    ASSERT_TRUE(processEventsUntil([&] { return !second->controller()->isBusy(); }));
    const BatchQueueStatusState end = shownStatus(*second);
    EXPECT_EQ(end.status, endStatus);
    EXPECT_FALSE(end.isProcessing);
    // Compared with each other and not with a fixed number, as the modes count the second drop
    // differently: the end texts below say 1 for cut and 2 for encode.
    EXPECT_EQ(end.current, end.total);
}

}  // namespace

TEST(BatchModeViews, SwitchingAwayAndBackMidBatchShowsTheRunningBatch) {
    {
        // The helper's checks sit on the same lines for all three modes, so the trace names the
        // one that failed. A failed ASSERT leaves only the helper, and the next block still runs.
        SCOPED_TRACE("cut");
        // The template arguments are spelled out because they cannot be deduced from a lambda
        // passed as a std::function. Two files run, but the end text counts 1: the second drop is
        // a batch of its own.
        switchAwayAndBack<CutModeView, VideoCutter::Settings>(
            [](AppChromeState& chrome, auto& fake) { return new CutModeView(chrome, fake.engine()); },
            QStringLiteral("Cutting 1/1"), QStringLiteral("Saved 1 video(s)"));
    }
    {
        SCOPED_TRACE("encode");
        // Here the file dropped during the run joins the count, so the end text says 2.
        switchAwayAndBack<EncodeModeView, VideoEncoder::EncodeSettings>(
            [](AppChromeState& chrome, auto& fake) { return new EncodeModeView(chrome, fake.engine()); },
            QStringLiteral("Encoding 1/1"), QStringLiteral("Completed 2 video(s)"));
    }
    {
        SCOPED_TRACE("hidden watermark");
        const QString defaults = makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/settings.ini");
        UserDefaults store{defaults};
        // The module state and the store live outside the factory, so both views are built on the
        // same ones, and both outlive the views.
        WatermarkModuleState module;
        switchAwayAndBack<WatermarkModeView, WatermarkSettings>(
            [&](AppChromeState& chrome, auto& fake) {
                // The watermark view's engine takes render options as a fourth argument, which the
                // fake has no place for; the inner lambda drops them and passes on the rest. It
                // holds its own copy of the engine function.
                return new WatermarkModeView(
                    AppMode::watermarkHidden, chrome, module, store, [](const QString&) { return WatermarkSourceInfo{}; },
                    [render = fake.engine()](const QString& input, const WatermarkSettings& settings, const RunEvents& events,
                                             const WatermarkRenderEngine::RenderOptions&) {
                        return render(input, settings, events);
                    });
            },
            QStringLiteral("Watermarking 1/1"), QStringLiteral("Saved"));
    }
}

TEST(BatchModeViews, ACutViewShownAgainStartsFromTheDefaultLength) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    AppChromeState chrome;
    FakeModeEngine<VideoCutter::Settings> fake;
    auto first = std::make_unique<CutModeView>(chrome, fake.engine());
    // Set before the drop, so the run starts with 7 and the later return to the default can be
    // told apart from it.
    first->controller()->setCutDuration(7);
    first->controller()->acceptDroppedURLs({kFiles[0]});
    ASSERT_TRUE(fake.waitForCalls(1));
    // Made while the first view and its run still live, the same order as in switchAwayAndBack.
    CutModeView second(chrome, fake.engine());
    first.reset();
    EXPECT_EQ(second.controller()->cutDuration(), CutController::defaultCutDuration);
    fake.succeed(kFiles[0]);
    ASSERT_TRUE(processEventsUntil([&] { return !second.controller()->isBusy(); }));
    // The running file keeps the length it was started with; the default applies only to what the
    // new view starts.
    EXPECT_EQ(fake.settings().front().duration, 7);
}

TEST(BatchModeViews, RemovingAWaitingEncodeFileEndsTheRunWithTheFilesItKept) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    AppChromeState chrome;
    FakeModeEngine<VideoEncoder::EncodeSettings> fake;
    EncodeModeView view(chrome, fake.engine());
    const QStringList files{kFiles[0], kFiles[1], QStringLiteral("/v/c.mp4")};
    view.controller()->acceptDroppedURLs(files);
    ASSERT_TRUE(fake.waitForCalls(1));
    view.refreshNow();
    QueueActionDock* dock = view.footer()->dock();
    dock->setExpanded(true);
    // Three files give two rows: the running file has none, so row 0 is b.mp4 and row 1 is c.mp4.
    ASSERT_EQ(dock->rowButtons().size(), 2u);
    dock->rowButtons()[1][2]->click();  // c leaves the queue
    EXPECT_EQ(view.controller()->waitingURLs(), QStringList{kFiles[1]});
    // The total falls from 3 to 2 at once, while the first file is still running.
    EXPECT_EQ(shownStatus(view).total, 2);
    EXPECT_EQ(view.controller()->statusText(), QStringLiteral("Encoding 1/2"));
    fake.succeed(kFiles[0]);
    ASSERT_TRUE(processEventsUntil([&] { return fake.calls().size() == 2; }));
    fake.succeed(kFiles[1]);
    ASSERT_TRUE(processEventsUntil([&] { return !view.controller()->isBusy(); }));
    const BatchQueueStatusState end = shownStatus(view);
    EXPECT_EQ(end.status, QStringLiteral("Completed 2 video(s)"));
    EXPECT_EQ(end.current, 2);
    EXPECT_EQ(end.total, 2);
    EXPECT_DOUBLE_EQ(end.progress, 1.0);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(fake.calls(), (QStringList{kFiles[0], kFiles[1]}));
}

TEST(BatchModeViews, WatermarkCompactPanelShowsItsCountsOnDesignSystemChips) {
    ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    AppChromeState chrome;
    WatermarkModuleState module;
    UserDefaults defaults{makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/settings.ini")};
    FakeModeEngine<WatermarkSettings> fake;
    auto engine = fake.engine();
    WatermarkModeView view(
        AppMode::watermarkFull, chrome, module, defaults,
        [](const QString&) {
            // Made-up source facts, so the test needs no real file at the /v paths.
            WatermarkSourceInfo info;
            info.duration = 10;
            info.size = QSizeF(640, 360);
            return info;
        },
        [engine](const QString& input, const WatermarkSettings& settings, const RunEvents& events,
                 const WatermarkRenderEngine::RenderOptions&) { return engine(input, settings, events); });
    // Before any file: only the log chip, with no title.
    EXPECT_TRUE(view.queueChip()->isHidden());
    EXPECT_TRUE(view.percentChip()->isHidden());
    EXPECT_FALSE(view.logChip()->isHidden());
    EXPECT_EQ(view.logChip()->title(), QString());
    EXPECT_EQ(view.logChip()->value(), QStringLiteral("0 log"));

    view.controller()->acceptDroppedURLs(kFiles);
    // No refreshNow() here: the view has to show the percent chip by itself as the loop runs.
    ASSERT_TRUE(processEventsUntil([&] { return !fake.calls().isEmpty() && !view.percentChip()->isHidden(); }));
    EXPECT_FALSE(view.queueChip()->isHidden());
    // The queue chip counts finished files, so with the first of two running it says 0 done and 2
    // left, where the encode footer would say "1/2".
    EXPECT_EQ(view.queueChip()->value(), QStringLiteral("0/2 \u2022 2 left"));
    // Only the sign is checked, as the number depends on how far the run has come.
    EXPECT_TRUE(view.percentChip()->value().endsWith(QLatin1Char('%')));
    for (const QString& file : kFiles) fake.succeed(file);
    ASSERT_TRUE(processEventsUntil([&] { return !view.controller()->isBusy(); }));
    view.refreshNow();
    EXPECT_TRUE(view.percentChip()->isHidden());
}
