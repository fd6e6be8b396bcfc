// test-label: media
// Pictures stored with decode times only (an AVI's B-frames): which files are such, the
// pass-through export copying them in the order they are shown, and the packet-level check that a
// file's pictures, as shown, run forward in time (right about ordinary B-frame, open-GOP, VFR and
// edit-list files; failing a file whose times were taken from decode order); and the reader
// decoding such pictures with the times they are shown at.

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Media/AssetReader.h"
#include "Platform/Media/ExportSession.h"
#include "Platform/Media/PresentationOrder.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace kivo;
using namespace kivo::test;

namespace {

QString ffmpegInto(const QString& folder, const QString& name, const QStringList& arguments) {
    const QString output = QDir(folder).filePath(name);
    const auto run = ChildProcess::run(ffmpegPath(), QStringList{QStringLiteral("-v"), QStringLiteral("error"),
                                                                 QStringLiteral("-y")} +
                                                         arguments + QStringList{output});
    EXPECT_TRUE(run.status.success()) << name.toStdString() << ": " << run.standardError.toStdString();
    return output;
}

QStringList testSource(double seconds = 2, const QString& rate = QStringLiteral("25")) {
    return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc2=size=320x240:rate=") + rate, QStringLiteral("-t"), QString::number(seconds)};
}

// A stream copy as ffmpeg writes one from a file without presentation times: each picture's
// decode time becomes the time it is shown at.
QString decodeTimesCopy(const QString& folder, const QString& name, const QString& source) {
    return ffmpegInto(folder, name,
                      {QStringLiteral("-fflags"), QStringLiteral("+genpts"), QStringLiteral("-i"), source,
                       QStringLiteral("-map"), QStringLiteral("0:v:0"), QStringLiteral("-c"), QStringLiteral("copy")});
}

QString passThrough(const QString& source, const QString& output) {
    Composition composition = Composition::fromAsset(source);
    ExportSession session(std::move(composition), ExportPreset::passthrough);
    session.setOutputPath(output);
    session.exportAndWait(std::chrono::milliseconds(50), {});
    EXPECT_EQ(session.status(), ExportSession::Status::completed)
        << (session.error() ? describeWithCause(session.error()).toStdString() : std::string());
    return output;
}

}  // namespace

TEST(PresentationOrderMediaTest, TellsFilesStoredWithDecodeTimesOnly) {
    const QString folder = makeTempFolder(QStringLiteral("untimed"));
    const struct {
        const char* name;
        QString file;
        bool decodeTimesOnly;
    } cases[] = {
        {"H.264 with B-frames in AVI", reorderedAvi(ReorderedCodec::h264, false), true},
        {"H.264 with B-frames and PCM in AVI", reorderedAvi(ReorderedCodec::h264, true), true},
        {"HEVC with B-frames in AVI", reorderedAvi(ReorderedCodec::hevc, false), true},
        {"MPEG-4 Part 2 with B-frames in AVI", reorderedAvi(ReorderedCodec::mpeg4, false), true},
        {"H.264 with B-frames in MP4", fixture(Fixture::landscape25), false},
        {"H.264 without B-frames in AVI",
         ffmpegInto(folder, QStringLiteral("nob.avi"),
                    testSource() + QStringList{QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-bf"),
                                               QStringLiteral("0")}),
         false},
        {"DV in AVI",
         ffmpegInto(folder, QStringLiteral("dv.avi"),
                    QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                QStringLiteral("testsrc2=size=720x576:rate=25"), QStringLiteral("-t"), QStringLiteral("1"),
                                QStringLiteral("-c:v"), QStringLiteral("dvvideo"), QStringLiteral("-pix_fmt"),
                                QStringLiteral("yuv420p")}),
         false},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.file.isEmpty()) << c.name;
        EXPECT_EQ(PresentationOrder::decodeTimesOnly(c.file), c.decodeTimesOnly) << c.name;
    }
}

// A copy that took the decode times fails the check, and is what players stumble over; the
// pass-through export of the same sources plays every picture in order.
TEST(PresentationOrderMediaTest, PassThroughShowsReorderedPicturesInOrderWhereADecodeTimesCopyDoesNot) {
    const QString folder = makeTempFolder(QStringLiteral("placed"));
    for (const ReorderedCodec codec : {ReorderedCodec::h264, ReorderedCodec::hevc}) {
        for (const bool pcm : {false, true}) {
            SCOPED_TRACE(std::string(codec == ReorderedCodec::h264 ? "h264" : "hevc") + (pcm ? " pcm" : ""));
            const QString source = reorderedAvi(codec, pcm);
            ASSERT_FALSE(source.isEmpty());
            const QString tag = QStringLiteral("%1%2").arg(int(codec)).arg(int(pcm));

            const QString faulty = decodeTimesCopy(folder, tag + QStringLiteral("-decode-times.mp4"), source);
            const PlayedPictures wrong = playedPictures(faulty);
            EXPECT_GT(wrong.backwards, 0);
            EXPECT_TRUE(shownTimesGoBack(faulty).has_value());
            // Read in stretches from its key pictures on, side by side: the same first time.
            EXPECT_EQ(shownTimesGoBack(faulty, 3), shownTimesGoBack(faulty, 1));

            const QString copied = passThrough(source, QDir(folder).filePath(tag + QStringLiteral("-placed.mp4")));
            const PlayedPictures played = playedPictures(copied);
            EXPECT_EQ(played.frames, 50);
            EXPECT_EQ(played.backwards, 0);
            EXPECT_FALSE(played.nonMonotonic);
            EXPECT_FALSE(shownTimesGoBack(copied).has_value());
            EXPECT_FALSE(shownTimesGoBack(copied, 3).has_value());
        }
    }
}

// MPEG-4 Part 2 states no order the export could read: it is not passed through (the caller
// re-encodes it) rather than written in stored order.
TEST(PresentationOrderMediaTest, PassThroughRefusesReorderedPicturesWhoseOrderIsNotStated) {
    const QString source = reorderedAvi(ReorderedCodec::mpeg4, false);
    ASSERT_FALSE(source.isEmpty());
    const QString output = QDir(makeTempFolder(QStringLiteral("unstated"))).filePath(QStringLiteral("copy.mp4"));
    Composition composition = Composition::fromAsset(source);
    ExportSession session(std::move(composition), ExportPreset::passthrough);
    session.setOutputPath(output);
    try {
        session.exportAndWait(std::chrono::milliseconds(50), {});
        ADD_FAILURE() << "passed through";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.value(), PlatformErrorCode::exportMixedStreams);
    }
    EXPECT_EQ(session.status(), ExportSession::Status::failed);
    EXPECT_FALSE(QFile::exists(output));
}

// Real files whose pictures are reordered, start hidden or come at uneven times all pass.
TEST(PresentationOrderMediaTest, OrdinaryFilesRunForward) {
    const QString folder = makeTempFolder(QStringLiteral("forward"));
    ClipSpec vfr;
    vfr.variableFrameRate = true;
    ClipSpec hevc;
    hevc.videoCodec = QStringLiteral("libx265");
    hevc.tag = QStringLiteral("hvc1");
    const struct {
        const char* name;
        QString file;
    } cases[] = {
        {"x264 with B-frames", fixture(Fixture::landscape25)},
        {"x265 with B-frames", clip(hevc)},
        {"variable frame rate", clip(vfr)},
        {"trimmed by copy (an edit list hides the pre-roll)", fixture(Fixture::trimmedByCopy)},
        {"x265 open GOP, a random-access point each 12 pictures",
         ffmpegInto(folder, QStringLiteral("open.mp4"),
                    testSource(3) + QStringList{QStringLiteral("-c:v"), QStringLiteral("libx265"), QStringLiteral("-x265-params"),
                                                QStringLiteral("log-level=error:keyint=12:min-keyint=12:open-gop=1:bframes=4"),
                                                QStringLiteral("-tag:v"), QStringLiteral("hvc1")})},
        {"x264 in Matroska", ffmpegInto(folder, QStringLiteral("x264.mkv"),
                                        testSource() + QStringList{QStringLiteral("-c:v"), QStringLiteral("libx264"),
                                                                   QStringLiteral("-bf"), QStringLiteral("3")})},
        {"MPEG-4 Part 2 with B-frames in MP4",
         ffmpegInto(folder, QStringLiteral("asp.mp4"),
                    testSource() + QStringList{QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-bf"),
                                               QStringLiteral("2")})},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.file.isEmpty()) << c.name;
        EXPECT_FALSE(shownTimesGoBack(c.file).has_value()) << c.name << " at " << shownTimesGoBack(c.file).value_or(-1);
        // Read in stretches from key pictures on (an open GOP's random-access points among them).
        EXPECT_FALSE(shownTimesGoBack(c.file, 3).has_value()) << c.name << " at " << shownTimesGoBack(c.file, 3).value_or(-1);
    }
}

// Decoded, an AVI's reordered pictures come out in the order they are shown, each at its own
// time: the first at its start (not a reorder delay late) and the last ones the decoder holds at
// the end with theirs (not none). Also from a window's start after a seek.
TEST(PresentationOrderMediaTest, DecodedPicturesStoredWithDecodeTimesOnlyKeepTheirTimes) {
    const struct {
        const char* name;
        ReorderedCodec codec;
        std::optional<MediaTimeRange> window;
        int first;  // the first picture's number, at 25 fps
        int count;
    } cases[] = {
        {"H.264", ReorderedCodec::h264, std::nullopt, 0, 50},
        {"MPEG-4 Part 2 (Xvid)", ReorderedCodec::mpeg4, std::nullopt, 0, 50},
        {"H.264 from 1 s", ReorderedCodec::h264, MediaTimeRange{MediaTime::fromSeconds(1), MediaTime::fromSeconds(1)}, 25,
         25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MediaAsset asset(reorderedAvi(c.codec, true));
        AssetReader reader(asset);
        AssetReader::TrackOutput* output = reader.addDecodingOutput(*asset.firstTrack(MediaType::video));
        ASSERT_NE(output, nullptr);
        if (c.window) reader.setTimeRange(*c.window);
        ASSERT_TRUE(reader.startReading());
        std::vector<double> times;
        while (const std::optional<MediaSample> sample = output->nextSample()) {
            times.push_back(sample->presentationTime.isNumeric() ? sample->presentationTime.seconds() : -1);
        }
        EXPECT_EQ(reader.status(), AssetReader::Status::completed);
        ASSERT_EQ(static_cast<int>(times.size()), c.count);
        for (int k = 0; k < c.count; ++k) EXPECT_NEAR(times[k], (c.first + k) / 25.0, 1e-6) << "picture " << k;
    }
}

// A long file is read in stretches side by side, each from a key picture on: read so, a file with
// a key picture every half second is judged as it is read whole, a copy that took the decode
// times as the first that goes back, and its source's pictures as running forward.
TEST(PresentationOrderMediaTest, AFileReadInStretchesIsJudgedAsReadWhole) {
    const QString folder = makeTempFolder(QStringLiteral("stretches"));
    const QString avi = ffmpegInto(folder, QStringLiteral("keys.avi"),
                                   testSource(3) + QStringList{QStringLiteral("-c:v"), QStringLiteral("libx264"),
                                                               QStringLiteral("-bf"), QStringLiteral("3"),
                                                               QStringLiteral("-g"), QStringLiteral("12")});
    ASSERT_FALSE(avi.isEmpty());
    const QString faulty = decodeTimesCopy(folder, QStringLiteral("keys-decode-times.mp4"), avi);
    const QString placed = passThrough(avi, QDir(folder).filePath(QStringLiteral("keys-placed.mp4")));
    for (const std::size_t parts : {2u, 3u, 5u}) {
        SCOPED_TRACE(parts);
        const std::optional<double> whole = shownTimesGoBack(faulty, 1);
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(shownTimesGoBack(faulty, parts), whole);
        EXPECT_FALSE(shownTimesGoBack(placed, parts).has_value());
    }
}
