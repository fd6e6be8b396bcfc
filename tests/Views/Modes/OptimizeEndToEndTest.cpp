// test-label: media
// The real window with the real optimizer: two clips dropped on the shell (one of odd size, one
// without sound) are encoded by Smart Optimize as one batch with the copy policy. The results
// show, the new files lie beside their sources and keep their length, and the sources are
// untouched.
#include "Views/Modes/Optimize/OptimizeModeView.h"
#include "support/EncodeTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/ModeWindowFixture.h"
#include "support/OptimizeFixtures.h"


#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::test;

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

TEST(OptimizeEndToEnd, DroppedClipsAreOptimizedBesideTheirSourcesWhichStayUntouched) {
    ModeWindowFixture w("optimize");
    auto* view = w.stageView<OptimizeModeView>();
    ASSERT_TRUE(view);
    OptimizeController& controller = *view->controller();

    // As the inspector sets it: always encode, the fast preset, a copy beside the source.
    w.moduleStates.optimize.updateSettings([](VideoOptimizer::Settings& s) {
        s.mode = VideoOptimizer::Mode::force;
        s.preset = VideoOptimizer::QualityPreset::fast;
        s.outputPolicy = VideoOptimizer::OutputPolicy::copy;
    });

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
