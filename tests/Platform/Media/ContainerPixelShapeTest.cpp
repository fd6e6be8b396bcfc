// test-label: media
// A picture's pixel shape is the one a player shows: the container's (an MP4's `pasp`, a
// Matroska's DisplayWidth/DisplayHeight) where it states one, else the stream's own. Every reader
// of the shape takes that one, and a pass-through copy writes it.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Media/Composition.h"
#include "Platform/Media/ExportSession.h"
#include "Platform/Media/ImageGenerator.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/PlayerDecoder.h"
#include "Platform/Tools/ProbeSummary.h"
#include "Platform/Tools/ToolPaths.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

using namespace kivo;

namespace {

// One row of the table below: where a 720x576 clip states its pixel shape, and the size that must
// result. Both shape strings have to be non-null, as they are dereferenced or converted without a
// check.
struct Stated {
    const char* name;
    const char* stream;     // the stream's own shape ("": it states none)
    const char* container;  // the container's ("": it repeats the stream's)
    bool matroska;          // a Matroska file made by mkvmerge, else an MP4
    QSize shown;            // 720x576 as a player shows it
};

// The shown width is 720 times the shape that counts: 720 x 64/45 = 1024, 720 x 16/15 = 768, 720 x
// 1/1 = 720. The height stays 576. Where container and stream disagree, a reader that took the
// stream's shape would give 1024 and fail. The 1:1 row checks that square pixels stated by the
// container are not mistaken for no statement.
const Stated kStated[] = {
    {"pasp alone", "", "64/45", false, {1024, 576}},
    {"Matroska display size alone", "", "64/45", true, {1024, 576}},
    {"pasp over the stream's 64:45", "64/45", "16/15", false, {768, 576}},
    {"Matroska display size over the stream's 64:45", "64/45", "16/15", true, {768, 576}},
    {"pasp 1:1 over the stream's 64:45", "64/45", "1/1", false, {720, 576}},
    // Stated by both alike, as ffmpeg writes it.
    {"stream and pasp alike", "64/45", "", false, {1024, 576}},
};

QString clipOf(const Stated& stated) {
    test::ClipSpec spec;
    spec.width = 720;
    spec.height = 576;
    // The clip must stay longer than 0.2 s, the time at which a still is taken from it below.
    spec.seconds = 0.4;
    spec.sampleAspect = QString::fromLatin1(stated.stream);
    spec.containerSampleAspect = QString::fromLatin1(stated.container);
    spec.shapeByMkvmerge = stated.matroska;
    return test::clip(spec);
}

// Runs the ffprobe that the app's own lookup finds and decodes its output with the app's own
// types, so the test covers that path as well.
ProbeSummary probe(const QString& file) {
    const ToolPaths tools = ToolLookup::locateToolPaths();
    const auto output = ChildProcess::run(tools.ffprobe, {QStringLiteral("-v"), QStringLiteral("error"),
                                                          QStringLiteral("-print_format"), QStringLiteral("json"),
                                                          QStringLiteral("-show_streams"), QStringLiteral("-show_format"), file});
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(output.status.success()) << output.standardError.toStdString();
    return ProbeSummary(ProbeResult::decode(output.standardOutput));
}

// The shape the H.264 stream itself states (its VUI), as ffprobe reads a raw copy of it: "N/A"
// when it states none.
QString streamOwnShape(const QString& file) {
    // Copying only the video stream into a bare H.264 file drops the container and whatever shape
    // it states. The bitstream filter replaces MP4's length prefixes with the start codes a raw
    // stream needs, and without re-encoding the stream's own statement is carried over.
    const QString raw = QDir(test::makeTempFolder(QStringLiteral("vui"))).filePath(QStringLiteral("stream.h264"));
    const auto copied = ChildProcess::run(
        test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file, QStringLiteral("-map"),
                             QStringLiteral("0:v:0"), QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-bsf:v"),
                             QStringLiteral("h264_mp4toannexb"), QStringLiteral("-f"), QStringLiteral("h264"), raw});
    EXPECT_TRUE(copied.status.success()) << copied.standardError.toStdString();
    return test::firstStreamJson(raw, QStringLiteral("video")).value(QStringLiteral("sample_aspect_ratio")).toString();
}

}  // namespace

// Checks the fixtures themselves. If a clip stated its shape somewhere other than its row says,
// the two tests below could pass without testing the container's precedence.
TEST(ContainerPixelShapeTest, FixturesStateTheShapeWhereTheySay) {
    // Two of the rows need mkvmerge, and without it the whole test is skipped, MP4 rows included.
    if (QStandardPaths::findExecutable(QStringLiteral("mkvmerge")).isEmpty()) GTEST_SKIP() << "mkvmerge is not installed";
    for (const Stated& stated : kStated) {
        SCOPED_TRACE(stated.name);
        const QString file = clipOf(stated);
        ASSERT_FALSE(file.isEmpty());
        EXPECT_EQ(file.endsWith(QStringLiteral(".mkv")), stated.matroska);
        const QString own = streamOwnShape(file);
        if (*stated.stream) {
            // The table writes 64/45 where ffprobe prints 64:45.
            EXPECT_EQ(own, QString::fromLatin1(stated.stream).replace('/', ':'));
        } else {
            EXPECT_TRUE(own.isEmpty() || own == QLatin1String("N/A")) << own.toStdString();
        }
        // ffprobe shows the container's.
        EXPECT_NEAR(test::shownAspect(file), double(stated.shown.width()) / stated.shown.height(), 0.01);
    }
}

// Puts the same clip through the track's properties, the still image generator, the player's
// decoder and the probe summary. All four must arrive at the same size.
TEST(ContainerPixelShapeTest, EveryReaderTakesTheContainersShape) {
    if (QStandardPaths::findExecutable(QStringLiteral("mkvmerge")).isEmpty()) GTEST_SKIP() << "mkvmerge is not installed";
    for (const Stated& stated : kStated) {
        SCOPED_TRACE(stated.name);
        const QString file = clipOf(stated);
        ASSERT_FALSE(file.isEmpty());

        const auto track = MediaAsset(file).firstTrack(MediaType::video);
        ASSERT_TRUE(track);
        EXPECT_EQ(track->shownSize(), QSizeF(stated.shown));

        ImageGenerator generator{MediaAsset(file)};
        generator.appliesPreferredTrackTransform = true;
        // 5/25 is 0.2 s, halfway into the 0.4 s clip.
        EXPECT_EQ(generator.copyImage(MediaTime(5, 25)).size(), stated.shown);

        PlayerDecoder player(file, {});
        // The size is asked for before anything is decoded, and the first picture must then come
        // out at that same size.
        EXPECT_EQ(player.displaySize(), stated.shown);
        PlayerDecoder::Item item = player.next();
        // Skips items that are neither a picture nor the end. Stopping at the end as well keeps a
        // clip without pictures from looping forever, and the assertion after the loop then
        // reports it.
        while (!std::holds_alternative<PlayerDecoder::Picture>(item) && !std::holds_alternative<PlayerDecoder::End>(item)) {
            item = player.next();
        }
        ASSERT_TRUE(std::holds_alternative<PlayerDecoder::Picture>(item));
        EXPECT_EQ(std::get<PlayerDecoder::Picture>(item).frame.size(), stated.shown);

        EXPECT_EQ(probe(file).pixelAspect.shown(QSize(720, 576)), stated.shown);
    }
}

// Every export writes the shape the source is shown at: the pass-through too, whose copied
// stream states another shape or none.
TEST(ContainerPixelShapeTest, ExportsWriteTheContainersShape) {
    if (QStandardPaths::findExecutable(QStringLiteral("mkvmerge")).isEmpty()) GTEST_SKIP() << "mkvmerge is not installed";
    for (const Stated& stated : kStated) {
        const QString source = clipOf(stated);
        ASSERT_FALSE(source.isEmpty());
        // A pass-through copies the stream as it is, so the right shape can come only from what
        // the new container states. The other preset is held to the same result.
        for (ExportPreset preset : {ExportPreset::passthrough, ExportPreset::highestQuality}) {
            SCOPED_TRACE(std::string(stated.name) + ", preset " + std::to_string(static_cast<int>(preset)));
            ExportSession session(Composition::fromAsset(source), preset);
            const QString output = QDir(test::makeTempFolder(QStringLiteral("shape"))).filePath(QStringLiteral("out.mp4"));
            session.setOutputPath(output);
            // A failed export arrives as an exception. The assertion stops here, as there would be
            // no valid output to probe.
            ASSERT_NO_THROW(session.exportAndWait(std::chrono::milliseconds(10), {}));
            // The tolerance is looser than for the sources but still well below 0.083, the gap
            // between the two closest aspects in the table, 1.25 and 1.333.
            EXPECT_NEAR(test::shownAspect(output), double(stated.shown.width()) / stated.shown.height(), 0.02)
                << "written " << test::firstStreamJson(output, QStringLiteral("video"))
                                     .value(QStringLiteral("sample_aspect_ratio"))
                                     .toString()
                                     .toStdString();
            // The stored width must still be 720: the shape has to be written as a statement, not
            // reached by scaling the picture to, say, 1024 pixels.
            EXPECT_EQ(test::firstStreamJson(output, QStringLiteral("video")).value(QStringLiteral("width")).toInt(), 720);
        }
    }
}
