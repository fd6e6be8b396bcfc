// test-label: media
// Engines that re-encode a whole video keep its frames one for one: no picture repeated at the
// end (a looped logo over a video whose sound runs a little longer) and none lost (the last
// picture of an MJPEG .avi, the last pictures a decoder holds of an AVI with B-frames).

#include "Engines/Encode/VideoCutter.h"
#include "Engines/Encode/VideoEncoder.h"
#include "Platform/Foundation/ChildProcess.h"
#include "support/EngineCases.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace kivo;

namespace {

// Frames of the first video stream, counted by decoding.
int decodedFrames(const QString& file) {
    const auto run = ChildProcess::run(test::ffprobePath(),
                                       {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                                        QStringLiteral("-select_streams"), QStringLiteral("v:0"),
                                        QStringLiteral("-show_entries"), QStringLiteral("stream=nb_read_frames"),
                                        QStringLiteral("-of"), QStringLiteral("csv=p=0"), file});
    return QString::fromUtf8(run.standardOutput).trimmed().toInt();
}

// A 2 s 10 fps Motion-JPEG .avi with PCM sound: 20 pictures.
QString mjpegAvi() {
    const QString path = QDir(test::makeTempFolder(QStringLiteral("mjpeg"))).filePath(QStringLiteral("camera.avi"));
    const auto run = ChildProcess::run(
        test::ffmpegPath(),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("testsrc2=size=320x240:rate=24000/1001:duration=2"), QStringLiteral("-f"), QStringLiteral("lavfi"),
         QStringLiteral("-i"), QStringLiteral("sine=sample_rate=22050:duration=2"), QStringLiteral("-c:v"),
         QStringLiteral("mjpeg"), QStringLiteral("-q:v"), QStringLiteral("3"), QStringLiteral("-c:a"),
         QStringLiteral("pcm_s16le"), path});
    EXPECT_TRUE(run.status.success()) << run.standardError.toStdString();
    return path;
}

}  // namespace

TEST(FrameCountsTest, WholeVideoEncodesKeepEveryFrameOnce) {
    test::EngineSetup setup;
    setup.logo = test::solidLogo({64, 32}, Qt::red);
    struct Case {
        QString engine;
        QString source;
    };
    const std::vector<Case> cases{
        {QStringLiteral("Full watermark ffmpeg"), test::fixture(test::Fixture::landscape25)},
        {QStringLiteral("Encode"), mjpegAvi()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine.toStdString());
        const int frames = decodedFrames(c.source);
        ASSERT_GT(frames, 0);
        const test::EngineCase engine = test::engineCases(setup, {c.engine}).front();
        test::EngineLog log;
        QString output;
        try {
            output = engine.run(test::copyToNewFolder(c.source), log.events());
        } catch (const std::exception& error) {
            FAIL() << describeWithCause(error).toStdString() << "\n" << log.tail().toStdString();
        }
        EXPECT_EQ(decodedFrames(output), frames) << log.tail().toStdString();
    }
}

// An AVI stores decode times only: the decoder hands its H.264 B-frame pictures out a reorder
// delay late, and the last two it holds come out without a time. Each Encode preset and a Cut
// past its end keep every picture once, from the first, each in its own frame.
TEST(FrameCountsTest, AnAviWithBFramesKeepsEveryPictureInEncodeAndCut) {
    const QString source = test::reorderedAvi(test::ReorderedCodec::h264, true);
    ASSERT_FALSE(source.isEmpty());
    const test::ShownPictures original = test::shownPictures(source);
    ASSERT_EQ(original.frames, 50);
    ASSERT_TRUE(original.repeats.empty());
    struct Case {
        std::string name;
        std::function<QString(const QString&, const RunEvents&)> run;
    };
    std::vector<Case> cases;
    for (const VideoEncodePreset preset : allVideoEncodePresets()) {
        cases.push_back({"Encode " + title(preset).toStdString(), [preset](const QString& input, const RunEvents& events) {
                             return VideoEncoder::encode(input, {preset}, events);
                         }});
    }
    cases.push_back({"Cut to its end", [](const QString& input, const RunEvents& events) {
                         return VideoCutter::cut(input, {10}, events);
                     }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::EngineLog log;
        QString output;
        try {
            output = c.run(test::copyToNewFolder(source), log.events());
        } catch (const std::exception& error) {
            FAIL() << describeWithCause(error).toStdString() << "\n" << log.tail().toStdString();
        }
        const test::ShownPictures shown = test::shownPictures(output);
        EXPECT_EQ(shown.frames, original.frames) << log.tail().toStdString();
        EXPECT_EQ(shown.repeats, std::vector<int>{}) << log.tail().toStdString();
        EXPECT_EQ(test::playedPictures(output).backwards, 0);
    }
}
