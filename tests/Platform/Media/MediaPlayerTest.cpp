// test-label: media
#include "Platform/Media/MediaPlayer.h"
#include "Platform/Media/PlayerDecoder.h"

#include "Platform/Foundation/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>


using namespace kivo;
using namespace kivo::test;

namespace {

// The landscape fixture re-encoded into another container and codecs (cached per test run).
QString transcoded(const QString& fileName, const QStringList& codecArguments) {
    // The cache goes by file name alone: a file already there is returned without comparing
    // codecArguments, so each name has to stand for one set of arguments.
    const QString out = QDir(testTempDir()).filePath(fileName);
    if (QFileInfo::exists(out)) return out;
    QStringList arguments{"-v", "error", "-y", "-i", fixture(Fixture::landscape25)};
    // ffmpeg applies options to the file named after them, so the codecs have to stand between the
    // input and the output path.
    arguments << codecArguments << out;
    const auto result = ChildProcess::run(ffmpegPath(), arguments, std::chrono::minutes(1));
    // A failed run marks the test as failed without stopping it, and the path is returned all the
    // same.
    EXPECT_TRUE(result.status.success()) << fileName.toStdString();
    return out;
}

// Red where the fixture's marked corner is.
bool isMark(QRgb pixel) { return qRed(pixel) > 180 && qGreen(pixel) < 90 && qBlue(pixel) < 90; }

}  // namespace

TEST(MediaPlayer, PlaysEveryFormatTheJoinAccepts) {
    struct Case {
        const char* name;
        QString path;
    };
    const Case cases[] = {
        {"H.264/AAC MP4", fixture(Fixture::landscape25)},
        {"HEVC MOV", transcoded("hevc.mov", {"-c:v", "libx265", "-x265-params", "log-level=none", "-tag:v", "hvc1", "-c:a", "aac"})},
        {"VP9/Opus WebM", transcoded("vp9.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"})},
        {"MPEG-4 AVI", transcoded("mpeg4.avi", {"-c:v", "mpeg4", "-q:v", "5", "-c:a", "mp3"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaPlayer player;
        player.setSource(c.path);
        player.play();
        // A failed ASSERT leaves the whole test, not just this round of the loop, so the formats
        // after it are not tried; the trace names the one that failed.
        ASSERT_TRUE(processEventsUntil([&] { return player.framesShown() > 0; })) << player.errorString().toStdString();
        EXPECT_EQ(player.currentFrame().size(), QSize(640, 360));
        EXPECT_NEAR(player.duration(), 2.0, 0.1);
        // Fails only for a player that says sound is playing in a file it says has none. A file
        // with audio passes whether or not it is heard, so no working sound output is needed.
        EXPECT_TRUE(player.hasAudio() || !player.isAudioPlaying());
        // It goes on playing: later pictures follow.
        ASSERT_TRUE(processEventsUntil([&] { return player.position() >= 0.4; }));
        EXPECT_TRUE(player.errorString().isEmpty());
    }
}

TEST(MediaPlayer, FramesComeUprightAsTheFileDisplays) {
    // rotated90 displays turned a quarter counter-clockwise: the marked corner is bottom-left.
    MediaPlayer player;
    player.setSource(fixture(Fixture::rotated90));
    ASSERT_TRUE(processEventsUntil([&] { return player.framesShown() > 0; }));
    const QImage image = player.currentFrame().image();
    // Checked before any pixel is read, because y = 625 lies inside the image only when it is 640
    // high.
    ASSERT_EQ(image.size(), QSize(360, 640));
    // 625 is 640 - 15, so the sample sits 15 pixels in from the left and about as far from the
    // bottom, clear of the blurred edges.
    EXPECT_TRUE(isMark(image.pixel(15, 625)));
    EXPECT_FALSE(isMark(image.pixel(15, 15)));
    // A paused player shows the first frame and stays there: once the decoder has filled its
    // queue ahead, everything it sent is delivered and no later picture is shown.
    EXPECT_FALSE(player.isPlaying());
    ASSERT_TRUE(processEventsUntil([&] { return player.isDecodedAhead(); }));
    processPostedEvents();
    EXPECT_EQ(player.framesShown(), 1);
}

TEST(MediaPlayer, ScalesToTheBoxAndReachesTheEnd) {
    MediaPlayer player;
    // The box bounds the picture without changing its shape: 320 wide at 16:9 gives 320 * 9 / 16 =
    // 180 high, the size expected below.
    player.setMaximumFrameSize(QSize(320, 320));
    int ends = 0;
    QObject::connect(&player, &MediaPlayer::endReached, [&] { ++ends; });
    player.setSource(fixture(Fixture::noAudio));
    // Seek and play follow setSource without waiting for a picture, so both have to take effect on
    // a source that was only just set.
    player.seek(1.4);
    player.play();
    ASSERT_TRUE(processEventsUntil([&] { return ends == 1; }));
    EXPECT_EQ(player.currentFrame().size(), QSize(320, 180));
    EXPECT_GT(player.position(), 1.8);
    EXPECT_FALSE(player.isPlaying());
    // Play after the end starts over.
    player.play();
    // The end left the position above 1.8, so a value under 0.5 shows that playback went back to
    // the beginning.
    ASSERT_TRUE(processEventsUntil([&] { return player.position() < 0.5 && player.isPlaying(); }));
}

TEST(MediaPlayer, SeekGoesOnFromTheTime) {
    MediaPlayer player;
    player.setSource(fixture(Fixture::landscape25));
    ASSERT_TRUE(processEventsUntil([&] { return player.framesShown() > 0; }));
    player.seek(1.2);
    // Pictures lie 0.04 s apart, so the limits 1.15 and 1.3 leave room for about one picture
    // before 1.2 and two after it.
    ASSERT_TRUE(processEventsUntil([&] { return player.position() >= 1.15; }));
    EXPECT_LT(player.position(), 1.3);
    EXPECT_FALSE(player.isPlaying());
}

TEST(MediaPlayer, UnreadableFilesReportAnError) {
    for (const Fixture which : {Fixture::notAVideo, Fixture::zeroByte, Fixture::audioOnly}) {
        MediaPlayer player;
        QString reported;
        // Connected before setSource, so an error raised during that call is caught as well.
        QObject::connect(&player, &MediaPlayer::errorOccurred, [&](const QString& message) { reported = message; });
        player.setSource(fixture(which));
        player.play();
        ASSERT_TRUE(processEventsUntil([&] { return !reported.isEmpty(); }));
        EXPECT_EQ(player.errorString(), reported);
        EXPECT_TRUE(player.currentFrame().isNull());
    }
}

TEST(MediaPlayer, DestroyedMidPlayLeavesNoThread) {
    {
        // Qt's audio device service keeps a thread of its own for the process once asked.
        MediaPlayer warmUp;
        warmUp.setSource(fixture(Fixture::landscape25));
        warmUp.play();
        ASSERT_TRUE(processEventsUntil([&] { return warmUp.framesShown() > 2; }));
    }
    // The warm-up player joined its thread as it went; what it left queued is delivered.
    processPostedEvents();
    // Counted only after the warm-up player is gone, so that its own threads do not raise the
    // baseline and hide a leak.
    const int before = threadCount();
    // Repeating lets a leak add up: one thread left behind in each round would end three above the
    // baseline.
    for (int round = 0; round < 3; ++round) {
        auto player = std::make_unique<MediaPlayer>();
        player->setSource(fixture(Fixture::landscape25));
        player->play();
        ASSERT_TRUE(processEventsUntil([&] { return player->framesShown() > 2; }));
        player->setSource(fixture(Fixture::portrait30));  // a second file replaces the first
        ASSERT_TRUE(processEventsUntil([&] { return player->framesShown() > 0; }));
        player.reset();
    }
    // Polled instead of compared once, which gives the count time to settle after the last player
    // is destroyed.
    EXPECT_TRUE(processEventsUntil([&] { return threadCount() == before; }))
        << threadCount() << " threads against " << before << " before";
}

TEST(PlayerDecoder, HandsOutPicturesAndSoundInTimeOrder) {
    PlayerDecoder::Settings settings;
    settings.audio = PlayerDecoder::AudioFormat{};
    settings.startAt = 1.0;
    PlayerDecoder decoder(fixture(Fixture::landscape25), settings);
    EXPECT_TRUE(decoder.hasAudio());
    EXPECT_EQ(decoder.displaySize(), QSize(640, 360));
    int pictures = 0;
    // -1 means no picture yet. It is also below any time expected here, so the first picture
    // passes the order check.
    double firstPicture = -1, lastPicture = -1;
    qsizetype soundBytes = 0;
    for (;;) {
        PlayerDecoder::Item item = decoder.next();
        if (auto* picture = std::get_if<PlayerDecoder::Picture>(&item)) {
            if (firstPicture < 0) firstPicture = picture->time;
            EXPECT_GT(picture->time, lastPicture);
            lastPicture = picture->time;
            ++pictures;
        } else if (auto* sound = std::get_if<PlayerDecoder::Sound>(&item)) {
            soundBytes += sound->samples.size();
        } else {
            // An item that is neither picture nor sound ends the loop. Should that come too early,
            // the picture count below falls short.
            break;
        }
    }
    EXPECT_NEAR(firstPicture, 1.0, 0.001);  // pictures before the start are skipped
    // One second is left from 1.0 on, and at 25 pictures a second that is 1.00, 1.04 and so on up
    // to 1.96.
    EXPECT_EQ(pictures, 25);
    EXPECT_GT(soundBytes, 48000 * 4 / 2);  // at least the second half's sound
}
