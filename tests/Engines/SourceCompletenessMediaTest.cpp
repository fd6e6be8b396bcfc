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

// A file that says where its data stops (a Matroska or WebM segment stating more bytes than the
// file has, a fragmented MP4 whose index lists packets past the file's end) is cut short wherever
// its data stops, however little is missing: half a second of a 2 s clip, or the last fragment's
// sound while its picture is whole. The same files broken off inside their last packet, as a
// recording stopped while writing it, are whole.
TEST(SourceCompletenessMediaTest, AFileThatSaysWhereItsDataStopsIsCutShortThere) {
    using test::BrokenOff;
    const struct {
        const char* name;
        BrokenOff which;
        double stops;    // where its data stops
        double claimed;  // the end its header gives
    } cases[] = {
        {"Matroska", BrokenOff::matroska, 1.5, 2.0},
        {"WebM", BrokenOff::webm, 1.5, 2.0},
        {"fragmented MP4", BrokenOff::fragmented, 2.0, 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString broken = test::brokenOffClip(c.which);
        ASSERT_FALSE(broken.isEmpty());
        const SourceCompleteness::Reach reach = SourceCompleteness::measure(broken);
        EXPECT_NEAR(reach.claimed, c.claimed, 0.1);
        ASSERT_TRUE(reach.reached.has_value());
        EXPECT_NEAR(*reach.reached, c.stops, 0.1);
        EXPECT_TRUE(SourceCompleteness::isCutShort(reach));
        const QString message = refusal(broken);
        EXPECT_TRUE(message.startsWith(QStringLiteral("\u201c%1\u201d is cut short: its data stops at %2 s of the %3 s")
                                           .arg(QFileInfo(broken).fileName(), QString::number(*reach.reached, 'f', 1),
                                                QString::number(reach.claimed, 'f', 1))))
            << message.toStdString();

        const QString stopped = test::brokenOffClip(c.which, true);
        ASSERT_FALSE(stopped.isEmpty());
        const SourceCompleteness::Reach whole = SourceCompleteness::measure(stopped);
        EXPECT_FALSE(SourceCompleteness::isCutShort(whole)) << *whole.reached << " of " << whole.claimed;
        EXPECT_EQ(refusal(stopped), QString());
        // Only the packet the data stops inside is missing.
        ASSERT_TRUE(whole.reached.has_value());
        EXPECT_NEAR(*whole.reached, whole.claimed, 0.1);
    }
}
