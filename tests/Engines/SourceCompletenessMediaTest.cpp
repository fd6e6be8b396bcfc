// test-label: media
// The shared check for a source whose data stops before the end its header gives: the figure it
// names is where the file's data really stops (where ffmpeg's decode of it ends), whatever the
// container; an MP4 whose index sits at the front lists packets past the file's end, and the read
// from its tail finds none of them.

#include "Engines/Shared/SourceCompleteness.h"
#include "Platform/Foundation/Error.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <cmath>

using namespace kivo;
using test::CutShort;

namespace {

QString refusal(const QString& source) {
    try {
        SourceCompleteness::checkWhole(source);
    } catch (const std::exception& error) {
        return describe(error);
    }
    return {};
}

}  // namespace

TEST(SourceCompletenessMediaTest, TheFigureIsWhereTheDataStopsInEveryContainer) {
    for (const CutShort which : {CutShort::mp4IndexFirst, CutShort::matroska}) {
        const QString cut = test::cutShortClip(which);
        ASSERT_FALSE(cut.isEmpty());
        SCOPED_TRACE(QFileInfo(cut).fileName().toStdString());
        const std::optional<double> decoded = test::decodedVideoSeconds(cut);
        ASSERT_TRUE(decoded.has_value());

        const SourceCompleteness::Reach reach = SourceCompleteness::measure(cut);
        EXPECT_NEAR(reach.claimed, 4.0, 0.1);
        ASSERT_TRUE(reach.reached.has_value());
        EXPECT_NEAR(*reach.reached, *decoded, 0.5);
        EXPECT_TRUE(SourceCompleteness::isCutShort(reach));

        const QString message = refusal(cut);
        const QString figure = QString::number(*reach.reached, 'f', 1);
        EXPECT_TRUE(message.startsWith(QStringLiteral("\u201c%1\u201d is cut short: its data stops at %2 s of the 4.0 s")
                                           .arg(QFileInfo(cut).fileName(), figure)))
            << message.toStdString();
    }
}

// A transport stream states no length of its own: cut in half it is a shorter whole file. An MP4
// whose index went with its tail cannot be opened: the engine's own probe says so. A whole clip,
// its index at the front, passes.
TEST(SourceCompletenessMediaTest, OnlyAFileWhoseHeaderClaimsMoreIsRefused) {
    test::ClipSpec whole;
    whole.width = 160;
    whole.height = 120;
    whole.seconds = 4;
    whole.fastStart = true;
    for (const QString& source : {test::cutShortClip(CutShort::transport), test::cutShortClip(CutShort::mp4IndexLast),
                                  test::clip(whole)}) {
        ASSERT_FALSE(source.isEmpty());
        SCOPED_TRACE(QFileInfo(source).fileName().toStdString());
        EXPECT_EQ(refusal(source), QString());
    }
}
