// test-label: media
// Every joined picture is shown as its clip shows it: clips stored with decode times only (an
// AVI's B-frames) come out with every picture after the one before, and clips a decoder is set
// up for differently (8-bit and 10-bit, 4:2:0 and 4:4:4) come out in a track that says what its
// frames are. The output check fails a file whose pictures' times run backwards.

#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/ChildProcess.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <vector>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

struct Joined {
    QString path;
    QString trace;
    std::vector<std::pair<JoinRoute, bool>> routes;  // as each started
};

Joined joinClips(const std::vector<VideoItem>& clips, const QString& name) {
    Joined joined;
    setRouteHookForTesting([&](JoinRoute route, bool composition) { joined.routes.emplace_back(route, composition); });
    test::StageLog log;
    const QString target = QDir(test::makeTempFolder(name)).filePath(QStringLiteral("joined.mp4"));
    try {
        joined.path = join(clips, LayoutMode::automatic, std::nullopt, target, std::make_shared<JoinCancellationToken>(),
                           log.callback(), {});
    } catch (const std::exception& error) {
        ADD_FAILURE() << "join failed: " << describeWithCause(error).toStdString() << "\n" << log.joined().toStdString();
    }
    setRouteHookForTesting({});
    joined.trace = log.joined();
    return joined;
}

QJsonObject videoStream(const QString& file) {
    const QJsonArray streams = QJsonDocument::fromJson(test::ffprobeJson(file)).object().value("streams").toArray();
    for (const QJsonValue& stream : streams) {
        if (stream.toObject().value("codec_type").toString() == QStringLiteral("video")) return stream.toObject();
    }
    return {};
}

double fileSeconds(const QString& file) {
    return QJsonDocument::fromJson(test::ffprobeJson(file)).object().value("format").toObject().value("duration").toString().toDouble();
}

}  // namespace

// An AVI whose pictures are reordered, joined with itself: the copy would write its decode times
// as the times its pictures are shown at (71 of 202 frames before the frame they follow); the
// join copies it in its pictures' places through the pass-through export (its PCM encoded), or
// re-encodes it where its codec states no order (Xvid's MPEG-4 Part 2).
TEST(VideoJoinerPictureOrderMediaTest, AClipStoredWithDecodeTimesOnlyJoinsWithEveryPictureInOrder) {
    const struct {
        const char* name;
        test::ReorderedCodec codec;
        bool pcm;
        std::pair<JoinRoute, bool> route;
    } cases[] = {
        {"H.264", test::ReorderedCodec::h264, false, {JoinRoute::composition, false}},
        {"H.264 with PCM", test::ReorderedCodec::h264, true, {JoinRoute::composition, false}},
        {"HEVC with PCM", test::ReorderedCodec::hevc, true, {JoinRoute::composition, false}},
        {"MPEG-4 Part 2 (Xvid) with PCM", test::ReorderedCodec::mpeg4, true, {JoinRoute::composition, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = test::reorderedAvi(c.codec, c.pcm);
        ASSERT_FALSE(source.isEmpty());
        const QString folder = test::makeTempFolder(QStringLiteral("avi"));
        const QString a = test::copyInto(folder, QStringLiteral("part 1.avi"), source);
        const QString b = test::copyInto(folder, QStringLiteral("part 2.avi"), source);
        const Joined joined = joinClips({test::joinClip(a, 1), test::joinClip(b, 2)}, QStringLiteral("joined"));
        ASSERT_FALSE(joined.path.isEmpty());
        EXPECT_EQ(joined.routes, (std::vector<std::pair<JoinRoute, bool>>{c.route})) << joined.trace.toStdString();
        EXPECT_TRUE(joined.trace.contains(QStringLiteral("(decode times only, pictures reordered)")))
            << joined.trace.toStdString();
        const test::PlayedPictures played = test::playedPictures(joined.path);
        EXPECT_EQ(played.frames, 100);
        EXPECT_EQ(played.backwards, 0);
        EXPECT_FALSE(played.nonMonotonic);
        EXPECT_EQ(test::shownPictures(joined.path).repeats, std::vector<int>{}) << joined.trace.toStdString();
        EXPECT_NEAR(fileSeconds(joined.path), 4.0, 0.1);
    }
}

// Every picture once at the cuts, on the route each join takes: a DV AVI (29.97 fps, PCM) joined
// with itself is re-encoded (MP4 takes no DV) at its own rate; an H.264 AVI with B-frames after a
// clip it does not match is re-encoded with its pictures in their places, the first at the cut
// and the last ones the decoder holds kept.
TEST(VideoJoinerPictureOrderMediaTest, EveryPictureIsShownOnceAtTheCuts) {
    const QString folder = test::makeTempFolder(QStringLiteral("cuts"));
    const QString dv = QDir(folder).filePath(QStringLiteral("camcorder.avi"));
    const auto made = ChildProcess::run(
        test::ffmpegPath(),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
         QStringLiteral("testsrc2=size=720x480:rate=30000/1001"), QStringLiteral("-f"), QStringLiteral("lavfi"),
         QStringLiteral("-i"), QStringLiteral("sine=sample_rate=48000"), QStringLiteral("-frames:v"), QStringLiteral("30"),
         QStringLiteral("-t"), QStringLiteral("1.001"), QStringLiteral("-c:v"), QStringLiteral("dvvideo"),
         QStringLiteral("-pix_fmt"), QStringLiteral("yuv411p"), QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), dv});
    ASSERT_TRUE(made.status.success()) << made.standardError.toStdString();
    test::ClipSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.seconds = 1;
    const QString other = test::clip(spec);
    const QString reordered = test::reorderedAvi(test::ReorderedCodec::h264, true);
    ASSERT_FALSE(other.isEmpty());
    ASSERT_FALSE(reordered.isEmpty());
    const struct {
        const char* name;
        std::vector<QString> clips;
        int frames;
    } cases[] = {
        {"DV with itself", {dv, dv}, 60},
        {"H.264 AVI with B-frames after another clip", {other, reordered}, 75},
        {"another clip after an H.264 AVI with B-frames", {reordered, other}, 75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VideoItem> items;
        for (std::size_t i = 0; i < c.clips.size(); ++i) {
            const QString copy = test::copyInto(test::makeTempFolder(QStringLiteral("clip")),
                                                QStringLiteral("part %1.%2").arg(i + 1).arg(QFileInfo(c.clips[i]).suffix()),
                                                c.clips[i]);
            items.push_back(test::joinClip(copy, static_cast<int>(i) + 1));
        }
        const Joined joined = joinClips(items, QStringLiteral("joined"));
        ASSERT_FALSE(joined.path.isEmpty());
        const test::ShownPictures shown = test::shownPictures(joined.path);
        EXPECT_EQ(shown.frames, c.frames) << joined.trace.toStdString();
        EXPECT_EQ(shown.repeats, std::vector<int>{}) << joined.trace.toStdString();
        EXPECT_EQ(test::playedPictures(joined.path).backwards, 0);
    }
}

// The copy itself refuses such clips (the grouped route's copy of a lone group calls it too).
TEST(VideoJoinerPictureOrderMediaTest, TheCopyRefusesClipsStoredWithDecodeTimesOnly) {
    const QString source = test::reorderedAvi(test::ReorderedCodec::h264, false);
    ASSERT_FALSE(source.isEmpty());
    const QString folder = test::makeTempFolder(QStringLiteral("copy"));
    const QString output = QDir(folder).filePath(QStringLiteral("copy.mp4"));
    EXPECT_THROW(concatCopyJoin({test::joinClip(source, 1), test::joinClip(source, 2)}, output, {}, {}),
                 VideoJoinerError);
    EXPECT_FALSE(QFileInfo::exists(output));
}

// A file whose pictures' times were taken from decode order fails the output check, and no
// repair passes it (a remux keeps the times, a re-encode keeps the wrong order).
TEST(VideoJoinerPictureOrderMediaTest, TheOutputCheckFailsPicturesWhoseTimesGoBack) {
    const QString source = test::reorderedAvi(test::ReorderedCodec::h264, false);
    ASSERT_FALSE(source.isEmpty());
    const QString folder = test::makeTempFolder(QStringLiteral("backwards"));
    const QString faulty = QDir(folder).filePath(QStringLiteral("decode-times.mp4"));
    const auto made = ChildProcess::run(test::ffmpegPath(),
                                        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                         QStringLiteral("-fflags"), QStringLiteral("+genpts"), QStringLiteral("-i"), source,
                                         QStringLiteral("-c"), QStringLiteral("copy"), faulty});
    ASSERT_TRUE(made.status.success()) << made.standardError.toStdString();
    ASSERT_GT(test::playedPictures(faulty).backwards, 0);

    test::StageLog log;
    EXPECT_THROW(validateJoinedOutput(faulty, 25, QSizeF(320, 240), log.callback()), PictureOrderError);
    EXPECT_TRUE(log.joined().contains(QStringLiteral("Output validate: picture times go back at ")))
        << log.joined().toStdString();

    test::StageLog repair;
    EXPECT_THROW(finalizeJoinedOutputIfNeeded(faulty, 25, QSizeF(320, 240), repair.callback()), PictureOrderError);
    EXPECT_TRUE(repair.joined().contains(QStringLiteral("Output validate: pictures out of order are not repaired")))
        << repair.joined().toStdString();
    EXPECT_FALSE(repair.joined().contains(QStringLiteral("Output normalize"))) << repair.joined().toStdString();

    // The same pictures in their places pass.
    EXPECT_NO_THROW(validateJoinedOutput(test::fixture(test::Fixture::landscape25), 25, QSizeF(640, 360), {}));
}

// Clips alike in codec, size, rate and sound but not in what a decoder is set up from: a copy
// would write a track that says 8-bit 4:2:0 High over 10-bit or 4:4:4 frames. They take the
// planned route, and the joined track says what every one of its frames is.
TEST(VideoJoinerPictureOrderMediaTest, ClipsOfAnotherDepthOrChromaFormatAreNotJoinedByCopy) {
    const struct {
        const char* name;
        QString pixelFormat;
    } cases[] = {
        {"8-bit High + 10-bit High 10", QStringLiteral("yuv420p10le")},
        {"8-bit 4:2:0 + 4:4:4", QStringLiteral("yuv444p")},
    };
    test::ClipSpec eight;
    eight.width = 320;
    eight.height = 240;
    eight.seconds = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ClipSpec other = eight;
        other.pixelFormat = c.pixelFormat;
        const QString first = test::clip(eight);
        const QString second = test::clip(other);
        ASSERT_FALSE(first.isEmpty());
        ASSERT_FALSE(second.isEmpty());
        const Joined joined =
            joinClips({test::joinClip(first, 1), test::joinClip(second, 2)}, QStringLiteral("coding"));
        ASSERT_FALSE(joined.path.isEmpty());
        ASSERT_FALSE(joined.routes.empty());
        EXPECT_NE(joined.routes.front().first, JoinRoute::concatCopy) << joined.trace.toStdString();
        EXPECT_TRUE(joined.trace.contains(QStringLiteral("Join compatibility: normalize"))) << joined.trace.toStdString();

        const QJsonObject stream = videoStream(joined.path);
        const test::PlayedPictures played = test::playedPictures(joined.path);
        EXPECT_EQ(played.pixelFormats, QStringList{stream.value("pix_fmt").toString()})
            << stream.value("profile").toString().toStdString();
        EXPECT_EQ(played.frames, 50);
    }
}
