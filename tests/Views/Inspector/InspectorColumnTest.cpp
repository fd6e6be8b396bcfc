// test-label: ui
// The inspector column inside the shell: the tab that follows mode and phase while a pick of the
// user stands, the body that swaps between setup card and activity card, the hide button, and
// the activity card following the module state of the selected mode.

#include "Views/Inspector/InspectorActivityCard.h"
#include "Views/Inspector/InspectorRows.h"
#include "Views/Inspector/InspectorColumn.h"
#include "Views/Inspector/InspectorSetupCards.h"
#include "Views/Shell/MainShellView.h"

#include "Library/ModuleInspectorStates.h"
#include "Library/VideoLibraryViewModel.h"
#include "Models/AppChromeState.h"
#include "Modes/Watermark/WatermarkController.h"
#include "Views/DesignSystem/Controls.h"
#include "Views/DesignSystem/InspectorPhaseRail.h"
#include "Views/Modes/Encode/EncodeModeView.h"

#include "support/FakeDesktopServices.h"
#include "support/ModuleResults.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QWheelEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace kivo;

namespace {

using test::introOutroResult;
using test::optimizeResult;

struct ColumnFixture : testing::Test {
    ColumnFixture() : defaults(test::makeTempFolder(QStringLiteral("defaults")) + QStringLiteral("/settings.ini")) {}

    std::unique_ptr<MainShellView> makeShell(const QString& mode, int width = 1600) {
        defaults.setValue(MainShellView::selectedModeKey, mode);
        auto shell = std::make_unique<MainShellView>(joinModel, chrome, states, defaults, services);
        shell->resize(width, 900);
        shell->show();
        QApplication::processEvents();
        return shell;
    }

    static InspectorColumn& column(MainShellView& shell) { return *shell.inspectorContent(); }

    // Whether the body is the selected mode's setup card (it carries the card's title).
    static bool showsSetupCard(MainShellView& shell) {
        const InspectorColumn& c = column(shell);
        const QString title = inspectorCardTitles(shell.currentMode(), c.isCompact()).title;
        for (const QLabel* label : c.body()->findChildren<QLabel*>()) {
            if (label->text() == title) return true;
        }
        return false;
    }

    // Where the body stands: the setup card or the activity card of a tab.
    static std::optional<InspectorPhase> activityPhase(MainShellView& shell) {
        const InspectorActivityCard* card = column(shell).activityCard();
        if (!card) return std::nullopt;
        return card->phase();
    }

    test::ScopedEnv reduce{"KIVOVIDEO_VISUAL_REDUCE_MOTION", "1"};
    UserDefaults defaults;
    VideoLibraryViewModel joinModel{[](const JoinRequest& r, const RunEvents&) { return r.outputURL; }};
    AppChromeState chrome;
    ModuleInspectorStates states;
    test::FakeDesktopServices services;
};

// Clicks a rail segment like a user.
void pickOnRail(InspectorPhaseRail* rail, InspectorPhase phase) {
    const auto rects = InspectorPhaseRail::segmentRects(QSizeF(rail->size()));
    QTest::mouseClick(rail, Qt::LeftButton, {}, rects[std::size_t(rawValue(phase))].center().toPoint());
}

}  // namespace

TEST_F(ColumnFixture, TabFollowsModeAndDerivedPhaseWhileAPickStandsInBetween) {
    auto shell = makeShell(QStringLiteral("optimize"));
    InspectorPhaseRail* rail = column(*shell).rail();
    EXPECT_EQ(shell->inspectorTab(), InspectorPhase::setup);
    EXPECT_EQ(activityPhase(*shell), std::nullopt) << "setup card on the setup tab";
    EXPECT_TRUE(showsSetupCard(*shell));

    // A run starts, then a result arrives: the tab follows the derived phase.
    states.optimize.setIsProcessing(true);
    EXPECT_EQ(shell->inspectorTab(), InspectorPhase::running);
    EXPECT_EQ(rail->selection(), InspectorPhase::running);
    EXPECT_EQ(activityPhase(*shell), InspectorPhase::running);
    states.optimize.setStats({optimizeResult("/in/a.mp4", "/out/a_optimized.mp4")});
    states.optimize.setIsProcessing(false);
    EXPECT_EQ(shell->inspectorTab(), InspectorPhase::done);
    EXPECT_EQ(rail->activePhase(), InspectorPhase::done);
    EXPECT_EQ(activityPhase(*shell), InspectorPhase::done);

    // The user opens setup on the rail; changes that keep the derived phase leave the pick alone.
    pickOnRail(rail, InspectorPhase::setup);
    EXPECT_EQ(shell->inspectorTab(), InspectorPhase::setup);
    EXPECT_TRUE(showsSetupCard(*shell));
    states.optimize.setStatusText(QStringLiteral("Finished 1 file"));
    states.optimize.setProgress(1);
    EXPECT_EQ(shell->inspectorTab(), InspectorPhase::setup) << "the pick stands";
    EXPECT_EQ(rail->activePhase(), InspectorPhase::done);

    // A mode change moves the tab to the new mode's phase, and back again.
    shell->setSelectedModeRaw(QStringLiteral("cut"));
    EXPECT_EQ(shell->inspectorTab(), InspectorPhase::setup);
    EXPECT_TRUE(showsSetupCard(*shell)) << "the new mode's card";
    pickOnRail(rail, InspectorPhase::done);
    EXPECT_EQ(activityPhase(*shell), InspectorPhase::done) << "any tab may be picked, also in setup";
    shell->setSelectedModeRaw(QStringLiteral("optimize"));
    EXPECT_EQ(shell->inspectorTab(), InspectorPhase::done);
    EXPECT_EQ(column(*shell).titleLabel()->text(), QStringLiteral("Smart Optimize"));

    // A state of another mode changing does not move this mode's tab.
    pickOnRail(rail, InspectorPhase::setup);
    states.watermark.setIsProcessing(true);
    EXPECT_EQ(shell->inspectorTab(), InspectorPhase::setup);
}

TEST_F(ColumnFixture, WatermarkStatusWordsFinishTheRunAndProcessingComesFirst) {
    auto shell = makeShell(QStringLiteral("watermarkHidden"));
    states.watermark.setStatusText(QStringLiteral("Done with errors"));
    EXPECT_EQ(shell->inspectorTab(), InspectorPhase::done);
    states.watermark.setIsProcessing(true);
    EXPECT_EQ(shell->inspectorTab(), InspectorPhase::running);
    EXPECT_EQ(activityPhase(*shell), InspectorPhase::running);
    states.watermark.setIsProcessing(false);
    EXPECT_EQ(activityPhase(*shell), InspectorPhase::done);
}

TEST_F(ColumnFixture, APickedTabStandsBetweenTheFilesOfAWatermarkRun) {
    InspectorColumn column(states, chrome, defaults, services, QStringLiteral("watermarkHidden"));
    column.resize(360, 900);
    column.show();
    QApplication::processEvents();
    // A fake engine: the first render waits until the test lets it go, the others end at once.
    std::atomic<bool> held{true};
    std::atomic<int> renders{0};
    WatermarkController controller(
        chrome, states.watermark, defaults, WatermarkMode::hidden,
        [](const QString&) {
            WatermarkSourceInfo info;
            info.duration = 2;
            info.size = QSizeF(160, 90);
            info.fps = 25;
            return info;
        },
        [&](const QString& input, const WatermarkSettings&, const RunEvents& events,
            const WatermarkRenderEngine::RenderOptions&) {
            events.progress(0.5);
            if (++renders == 1) {
                while (held) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return input + QStringLiteral(" copy.mp4");
        });
    // The derived phase and the tab, at every change of the run state.
    std::vector<InspectorPhase> phases, tabs;
    QObject::connect(&states.watermark, &ModeRunState::changed, [&] {
        if (phases.empty() || phases.back() != column.rail()->activePhase()) phases.push_back(column.rail()->activePhase());
        if (tabs.empty() || tabs.back() != column.tab()) tabs.push_back(column.tab());
    });
    controller.acceptDroppedURLs({QStringLiteral("/videos/a.mp4"), QStringLiteral("/videos/b.mp4"),
                                  QStringLiteral("/videos/c.mp4")});
    ASSERT_TRUE(test::processEventsUntil([&] { return states.watermark.progress() == 0.5; }));
    EXPECT_EQ(column.tab(), InspectorPhase::running);

    // The user opens the setup tab while the first file renders; it stands until the run ends.
    pickOnRail(column.rail(), InspectorPhase::setup);
    ASSERT_EQ(column.tab(), InspectorPhase::setup);
    phases.clear();
    tabs.clear();
    held = false;
    ASSERT_TRUE(test::processEventsUntil([&] { return !controller.isBusy(); }));
    EXPECT_EQ(renders.load(), 3);
    EXPECT_EQ(phases, (std::vector<InspectorPhase>{InspectorPhase::running, InspectorPhase::done}))
        << "running through all three files, done at the end only";
    EXPECT_EQ(tabs, (std::vector<InspectorPhase>{InspectorPhase::setup, InspectorPhase::done}))
        << "the pick stood between the files";
    EXPECT_EQ(states.watermark.statusText(), QStringLiteral("Saved"));
}

TEST_F(ColumnFixture, HideButtonHidesTheColumn) {
    auto shell = makeShell(QStringLiteral("join"));
    ASSERT_TRUE(chrome.isInspectorVisible());
    QTest::mouseClick(column(*shell).hideButton(), Qt::LeftButton);
    EXPECT_FALSE(chrome.isInspectorVisible());
    QApplication::processEvents();
    EXPECT_FALSE(shell->inspectorColumn()->isVisible());
}

TEST_F(ColumnFixture, ActivityCardShowsTheSnapshotAndFollowsTheState) {
    auto shell = makeShell(QStringLiteral("watermarkFull"));
    states.watermark.setInputURL(QStringLiteral("/videos/holiday.mp4"));
    states.watermark.setStatusText(QStringLiteral("Rendering watermark"));
    states.watermark.setProgress(0.424);
    states.watermark.setIsProcessing(true);
    InspectorActivityCard* card = column(*shell).activityCard();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->phase(), InspectorPhase::running);
    EXPECT_EQ(card->shownStatus(), QStringLiteral("Rendering watermark"));
    EXPECT_EQ(card->shownPercent(), QStringLiteral("42%"));
    EXPECT_DOUBLE_EQ(card->shownProgress(), 0.424);
    EXPECT_EQ(card->shownDetail(), QStringLiteral("holiday.mp4"));
    EXPECT_EQ(card->badgeSymbol(), QStringLiteral("waveform.path.ecg"));
    EXPECT_TRUE(card->isBadgePulsing());
    EXPECT_FALSE(card->showsNoResultLine());

    // Progress and input move on within the same card; out-of-range progress is clamped.
    states.watermark.setProgress(1.7);
    states.watermark.setInputURL(QStringLiteral("/videos/second.mov"));
    EXPECT_EQ(column(*shell).activityCard(), card) << "no rebuild while the tab stays";
    EXPECT_EQ(card->shownPercent(), QStringLiteral("100%"));
    EXPECT_DOUBLE_EQ(card->shownProgress(), 1.0);
    EXPECT_EQ(card->shownDetail(), QStringLiteral("second.mov"));
    states.watermark.setInputURL(std::nullopt);
    EXPECT_EQ(card->shownDetail(), std::nullopt);
    states.watermark.setProgress(-0.5);
    EXPECT_EQ(card->shownPercent(), QStringLiteral("0%"));

    // The run ends: the done card names the same snapshot in mint, without the pulse.
    states.watermark.setInputURL(QStringLiteral("/videos/holiday.mp4"));
    states.watermark.setProgress(1);
    states.watermark.setIsProcessing(false);
    card = column(*shell).activityCard();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->phase(), InspectorPhase::done);
    EXPECT_EQ(card->badgeSymbol(), QStringLiteral("checkmark"));
    EXPECT_FALSE(card->isBadgePulsing());
    EXPECT_EQ(card->shownPercent(), QStringLiteral("100%"));
    EXPECT_EQ(card->shownDetail(), QStringLiteral("holiday.mp4"));
}

// A run with a failed file is not shown as a clean success, also once a later file of the run
// has cleared the error message: the done card takes the danger colour and an exclamation mark,
// the rail's done marker is neither mint nor the accent (green for some modes); the next run's
// clean end is a success again.
TEST_F(ColumnFixture, ARunWithAFailedFileCarriesNoSuccessMark) {
    struct Case {
        const char* mode;
        std::function<ModeRunState&(ModuleInspectorStates&)> state;
    };
    const Case cases[] = {
        {"watermarkFull", [](ModuleInspectorStates& s) -> ModeRunState& { return s.watermark; }},
        {"watermarkHidden", [](ModuleInspectorStates& s) -> ModeRunState& { return s.watermark; }},
        {"optimize", [](ModuleInspectorStates& s) -> ModeRunState& { return s.optimize; }},
        {"introOutro", [](ModuleInspectorStates& s) -> ModeRunState& { return s.introOutro; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto shell = makeShell(QString::fromLatin1(c.mode));
        ModeRunState& run = c.state(states);
        const QColor accent = KivoV2::accent(InspectorRuntime::selectedMode(QString::fromLatin1(c.mode)));
        // Good, failed, good: the failed file's error went when the third file started.
        run.setIsProcessing(true);
        run.setErrorMessage(QStringLiteral("b.mp4: The operation couldn\u2019t be completed. (KivoVideo.X error 0.) "
                                           "\u2014 no video track"));
        run.setFailedCount(1);
        run.setErrorMessage(std::nullopt);
        run.setStatusText(QStringLiteral("Done with errors"));
        run.setProgress(1);
        run.setIsProcessing(false);
        InspectorActivityCard* card = column(*shell).activityCard();
        ASSERT_TRUE(card);
        EXPECT_EQ(card->phase(), InspectorPhase::done);
        EXPECT_TRUE(card->snapshot().failed);
        EXPECT_EQ(card->badgeSymbol(), QStringLiteral("exclamationmark"));
        EXPECT_TRUE(column(*shell).rail()->isActiveFailed());
        for (const QColor& shown :
             {InspectorActivityCard::tintFor(card->phase(), InspectorRuntime::selectedMode(QString::fromLatin1(c.mode)),
                                             card->snapshot().failed),
              InspectorPhaseRail::markerColour(column(*shell).rail()->activePhase(), accent,
                                               column(*shell).rail()->isActiveFailed())}) {
            EXPECT_NE(shown, KivoV2::mint());
            EXPECT_NE(shown, accent);
        }

        // The next run starts and ends well.
        run.setIsProcessing(true);
        run.setFailedCount(0);
        run.setIsProcessing(false);
        card = column(*shell).activityCard();
        ASSERT_TRUE(card);
        EXPECT_EQ(card->badgeSymbol(), QStringLiteral("checkmark"));
        EXPECT_FALSE(column(*shell).rail()->isActiveFailed());
        run.setProgress(0);
        run.setStatusText(QString());
    }
}

TEST_F(ColumnFixture, DoneCardsNameTheFileOfTheirModeOrSayNothingFinished) {
    states.optimize.setStats({optimizeResult("/in/first.mp4", "/out/first_small.mp4"),
                              optimizeResult("/in/last.mp4", "/out/last_small.mp4")});
    states.introOutro.setResults({introOutroResult("/in/clip.mp4", "/out/clip_branded.mp4")});
    const struct {
        const char* mode;
        const char* status;
        std::optional<QString> detail;
        bool noResultLine;
    } cases[] = {
        {"optimize", "Drop videos to optimize", QStringLiteral("last.mp4"), true},
        {"introOutro", "Drop videos to add intro/outro logo", QStringLiteral("clip_branded.mp4"), true},
        {"join", "Ready", std::nullopt, true},
        {"noSuchMode", "Ready", std::nullopt, true},
    };
    auto shell = makeShell(QStringLiteral("encode"));
    for (const auto& c : cases) {
        shell->setSelectedModeRaw(QString::fromLatin1(c.mode));
        // The Intro/Outro view starts from its initial values when it appears: its results
        // come from a run after that.
        if (QString::fromLatin1(c.mode) == QStringLiteral("introOutro"))
            states.introOutro.setResults({introOutroResult("/in/clip.mp4", "/out/clip_branded.mp4")});
        shell->setInspectorTab(InspectorPhase::done);
        InspectorActivityCard* card = column(*shell).activityCard();
        ASSERT_TRUE(card) << c.mode;
        EXPECT_EQ(card->shownStatus(), QString::fromLatin1(c.status)) << c.mode;
        EXPECT_EQ(card->shownPercent(), QStringLiteral("0%")) << c.mode;
        EXPECT_EQ(card->shownDetail(), c.detail) << c.mode;
        EXPECT_EQ(card->showsNoResultLine(), c.noResultLine) << c.mode;
    }
    EXPECT_EQ(column(*shell).titleLabel()->text(), QStringLiteral("Join")) << "an unknown mode reads as Join";

    // The hint goes once any progress shows.
    shell->setSelectedModeRaw(QStringLiteral("optimize"));
    states.optimize.setProgress(0.5);
    ASSERT_TRUE(column(*shell).activityCard());
    EXPECT_FALSE(column(*shell).activityCard()->showsNoResultLine());
}

TEST_F(ColumnFixture, BodyIsRebuiltForTheCompactFlag) {
    auto shell = makeShell(QStringLiteral("introOutro"));
    shell->setInspectorTab(InspectorPhase::running);
    ASSERT_TRUE(column(*shell).activityCard());
    EXPECT_FALSE(column(*shell).activityCard()->isCompact());
    shell->resize(1300, 900);
    QApplication::processEvents();
    EXPECT_TRUE(column(*shell).isCompact());
    ASSERT_TRUE(column(*shell).activityCard());
    EXPECT_TRUE(column(*shell).activityCard()->isCompact());
    EXPECT_EQ(shell->inspectorTab(), InspectorPhase::running) << "a width change keeps the tab";
    shell->resize(1000, 800);
    QApplication::processEvents();
    EXPECT_TRUE(column(*shell).isCompact()) << "the floating column is compact";
}

// A column taller than the window scrolls without a scroll bar: every row can be brought into
// view.
TEST_F(ColumnFixture, ATallColumnScrollsToItsLastRow) {
    auto shell = makeShell(QStringLiteral("optimize"), 1180);
    shell->resize(1180, 680);
    QScrollArea* area = column(*shell).scrollArea();
    QScrollBar* bar = area->verticalScrollBar();
    // The layout at the new size gives the column its scroll range.
    ASSERT_TRUE(test::processEventsUntil([&] { return bar->maximum() > 0; })) << "taller than the window";
    EXPECT_EQ(area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    QWidget* body = column(*shell).body();
    QWheelEvent down(QPointF(20, 20), body->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, -120 * 40), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(area->viewport(), &down);
    EXPECT_EQ(bar->value(), bar->maximum());
    const QRect bodyInViewport(body->mapTo(area->viewport(), QPoint(0, 0)), body->size());
    EXPECT_LE(bodyInViewport.bottom(), area->viewport()->height()) << "the last row is reachable";
}

// The Engine row follows the preset picked in the Encode mode, also when the mode comes back.
TEST_F(ColumnFixture, EncodeEngineRowFollowsThePresetPickedInTheMode) {
    auto shell = makeShell(QStringLiteral("encode"));
    const auto engine = [&] {
        for (const InspectorSummaryRow* row : column(*shell).body()->findChildren<InspectorSummaryRow*>()) {
            if (row->title() == u"Engine") return row->value();
        }
        return QStringLiteral("<no row>");
    };
    const auto encodeView = [&] { return qobject_cast<EncodeModeView*>(shell->stageView()); };
    ASSERT_TRUE(encodeView());
    EXPECT_EQ(engine(), QStringLiteral("libx264"));
    encodeView()->presetPills().at(2)->click();  // High
    QApplication::processEvents();
    EXPECT_EQ(engine(), QStringLiteral("libx265"));

    shell->setSelectedModeRaw(QStringLiteral("cut"));
    shell->setSelectedModeRaw(QStringLiteral("encode"));
    QApplication::processEvents();
    ASSERT_TRUE(encodeView());
    EXPECT_EQ(encodeView()->controller()->preset(), VideoEncodePreset::high);
    EXPECT_TRUE(encodeView()->presetPills().at(2)->isSelected());
    EXPECT_EQ(engine(), QStringLiteral("libx265"));
}
