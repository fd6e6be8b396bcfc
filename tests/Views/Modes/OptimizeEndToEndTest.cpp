// test-label: media
// The real window with the real optimizer: two clips dropped on the shell (one of odd size, one
// without sound) are encoded by Smart Optimize as one batch with the copy policy. The results
// show, the new files lie beside their sources and keep their length, and the sources are
// untouched. A batch with a file cut short carries no success mark, in the view or the inspector.
#include "Views/DesignSystem/InspectorPhaseRail.h"
#include "Views/DesignSystem/SharedStateBadge.h"
#include "Views/Inspector/InspectorActivityCard.h"
#include "Views/Inspector/InspectorColumn.h"
#include "Views/Modes/Optimize/OptimizeModeView.h"
#include "Views/Shell/MainShellView.h"
#include "support/EncodeTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/ModeWindowFixture.h"
#include "support/OptimizeFixtures.h"


#include <QLabel>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::test;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// As the inspector sets it: always encode, the fast preset, a copy beside the source.
void encodeFastCopiesBeside(ModeWindowFixture& w) {
    w.moduleStates.optimize.updateSettings([](VideoOptimizer::Settings& s) {
        s.mode = VideoOptimizer::Mode::force;
        s.preset = VideoOptimizer::QualityPreset::fast;
        s.outputPolicy = VideoOptimizer::OutputPolicy::copy;
    });
}

}  // namespace

TEST(OptimizeEndToEnd, DroppedClipsAreOptimizedBesideTheirSourcesWhichStayUntouched) {
    ModeWindowFixture w("optimize");
    auto* view = w.stageView<OptimizeModeView>();
    ASSERT_TRUE(view);
    OptimizeController& controller = *view->controller();

    encodeFastCopiesBeside(w);

    const QString folder = makeTempFolder(QStringLiteral("optimize-e2e"));
    const QString odd = copyInto(folder, QStringLiteral("odd size.mp4"), optimizeClip(OptimizeClip::oddSize));
    const QString silent = copyInto(folder, QStringLiteral("silent.mp4"), fixture(Fixture::noAudio));
    ASSERT_FALSE(odd.isEmpty() || silent.isEmpty());
    const QByteArray oddSum = fileChecksum(odd);
    const QByteArray silentSum = fileChecksum(silent);

    ASSERT_TRUE(w.dropAndWait({odd, silent}, [&] { return controller.isProcessing(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(processEventsUntil([&] { return !controller.isBusy(); }, std::chrono::minutes(3)));
    view->refreshNow();

    EXPECT_EQ(controller.statusText(), QStringLiteral("Done")) << controller.logs().join(u'\n').toStdString();
    ASSERT_EQ(controller.stats().size(), 2u) << controller.logs().join(u'\n').toStdString();
    EXPECT_TRUE(view->resultsPanel()->isVisible());
    EXPECT_EQ(view->resultsPanel()->rows().size(), 2u);
    EXPECT_EQ(w.moduleStates.optimize.stats(), controller.stats()) << "the inspector shows the same results";
    EXPECT_EQ(controller.logs().last(), QStringLiteral("Done"));
    EXPECT_TRUE(controller.logs().contains(QStringLiteral("item 2/2: silent.mp4")));

    const QStringList sources{odd, silent};
    QStringList written;
    for (int i = 0; i < 2; ++i) {
        const VideoOptimizer::Result& result = controller.stats()[std::size_t(i)];
        SCOPED_TRACE(result.outputURL.toStdString());
        EXPECT_EQ(result.inputURL, sources[i]);
        ASSERT_TRUE(QFileInfo::exists(result.outputURL));
        EXPECT_EQ(QFileInfo(result.outputURL).absolutePath(), QFileInfo(folder).absoluteFilePath()) << "beside its source";
        EXPECT_NE(result.outputURL, sources[i]);
        const StreamFacts source = streamFacts(sources[i]);
        const StreamFacts output = streamFacts(result.outputURL);
        EXPECT_NEAR(output.duration, source.duration, 0.1);
        EXPECT_EQ(output.audioCodec.isEmpty(), source.audioCodec.isEmpty());
        EXPECT_EQ(output.width % 2, 0);
        EXPECT_EQ(output.height % 2, 0);
        written << QFileInfo(result.outputURL).fileName();
    }
    EXPECT_EQ(streamFacts(controller.stats()[0].outputURL).width, 852);
    EXPECT_EQ(fileChecksum(odd), oddSum);
    EXPECT_EQ(fileChecksum(silent), silentSum);
    // Nothing else was left in the folder.
    QStringList expected{QStringLiteral("odd size.mp4"), QStringLiteral("silent.mp4")};
    expected << written;
    expected.sort();
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name), expected);
    EXPECT_EQ(w.exports, QStringList{controller.stats()[1].outputURL});
}

// A batch with a file cut short (alone, or after a good one) ends "Done with errors" with no
// success mark: the results card (once a file finished) says "Needs attention" with no check and
// no completion row, the failed row says why, and the inspector's done card and rail carry no
// check, no mint and not the mode's green accent.
TEST(OptimizeEndToEnd, ABatchWithAFileCutShortCarriesNoSuccessMark) {
    struct Case {
        const char* name;
        bool withGoodClip;
    };
    for (const Case& c : {Case{"a good clip and one cut short", true}, Case{"a clip cut short alone", false}}) {
        SCOPED_TRACE(c.name);
        ModeWindowFixture w("optimize");
        auto* view = w.stageView<OptimizeModeView>();
        ASSERT_TRUE(view);
        OptimizeController& controller = *view->controller();
        encodeFastCopiesBeside(w);
        const QString folder = makeTempFolder(QStringLiteral("optimize-cut-short-e2e"));
        const QString cut = copyInto(folder, QStringLiteral("cut.mp4"), cutShortClip(CutShort::mp4IndexFirst));
        QStringList files{cut};
        if (c.withGoodClip) files.prepend(copyInto(folder, QStringLiteral("good.mp4"), fixture(Fixture::landscape25)));
        ASSERT_FALSE(files.contains(QString()));

        ASSERT_TRUE(w.dropAndWait(files, [&] { return controller.isProcessing(); }));
        ASSERT_TRUE(processEventsUntil([&] { return !controller.isBusy(); }, std::chrono::minutes(3)));
        view->refreshNow();

        EXPECT_EQ(controller.statusText(), QStringLiteral("Done with errors"));
        EXPECT_EQ(controller.failedURL(), cut);
        EXPECT_EQ(w.moduleStates.optimize.failedCount(), 1);
        ASSERT_EQ(controller.stats().size(), c.withGoodClip ? 1u : 0u) << controller.logs().join(u'\n').toStdString();
        EXPECT_EQ(view->resultsPanel()->isVisible(), c.withGoodClip);
        OptimizePanelBase* panel = c.withGoodClip ? static_cast<OptimizePanelBase*>(view->resultsPanel())
                                                  : static_cast<OptimizePanelBase*>(view->compactPanel());
        if (c.withGoodClip) {
            const BatchQueueStatusState& card = view->resultsPanel()->statusView()->state();
            EXPECT_EQ(card.status, QStringLiteral("Done with errors"));
            EXPECT_EQ(card.phase(), SharedTaskPhase::failed);
            EXPECT_EQ(SharedStateBadge::title(card.phase()), QStringLiteral("Needs attention"));
            EXPECT_EQ(card.stateSymbol(), QStringLiteral("exclamationmark.circle.fill"));
            EXPECT_FALSE(card.completionText());
            EXPECT_FALSE(view->resultsPanel()->statusView()->isShowingCompletionPulse());
        }
        // The error line says why; the failed row, opened, gives the cause.
        ASSERT_TRUE(controller.errorMessage());
        EXPECT_TRUE(controller.errorMessage()->contains(QStringLiteral("is cut short"))) << controller.errorMessage()->toStdString();
        EXPECT_FALSE(panel->errorLabel()->isHidden());
        panel->dock()->setExpanded(true);
        ASSERT_TRUE(processEventsUntil([&] { return panel->dock()->shownFailedReason().has_value(); }));
        EXPECT_FALSE(controller.failedReason().isEmpty());
        EXPECT_EQ(panel->dock()->shownFailedReason(), controller.failedReason());

        InspectorColumn* inspector = w.window.shell()->inspectorContent();
        ASSERT_TRUE(inspector);
        InspectorActivityCard* activity = inspector->activityCard();
        ASSERT_TRUE(activity);
        EXPECT_EQ(activity->phase(), InspectorPhase::done);
        EXPECT_NE(activity->badgeSymbol(), QStringLiteral("checkmark"));
        const QColor accent = KivoV2::accent(AppMode::optimize);
        for (const QColor& shown :
             {InspectorActivityCard::tintFor(activity->phase(), AppMode::optimize, activity->snapshot().failed),
              InspectorPhaseRail::markerColour(inspector->rail()->activePhase(), accent,
                                               inspector->rail()->isActiveFailed())}) {
            EXPECT_NE(shown, KivoV2::mint());
            EXPECT_NE(shown, accent);
        }
        EXPECT_TRUE(QFileInfo::exists(cut)) << "the source stays";
    }
}
