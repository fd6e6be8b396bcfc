// test-label: media
// The join engine's native attempt end to end: route choice, the rendered file, and the fallback
// to the planned route when the native render fails.
#include "Engines/Join/Native/VideoJoinerNative.h"

#include "Platform/Media/AssetReader.h"
#include "Engines/Join/VideoJoiner.h"
#include "Engines/Join/VideoJoinerInternal.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <sys/stat.h>

using namespace kivo;
using kivo::test::readAll;
using namespace kivo::VideoJoiner;
using kivo::test::Fixture;

namespace {

using kivo::test::ScopedEnv;


VideoItem clipAt(const QString& path, VideoItem::Rotation rotation = VideoItem::Rotation::none) {
    const QFileInfo info(path);
    return VideoItem(path, info.completeBaseName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0, rotation);
}

QStringList withPrefix(const QStringList& lines, const QString& prefix) {
    QStringList found;
    for (const QString& line : lines) {
        if (line.startsWith(prefix)) found << line;
    }
    return found;
}

struct JoinRun {
    QString output;
    QStringList lines;
};

JoinRun joinClips(const std::vector<VideoItem>& clips) {
    JoinRun run;
    const QString target = QDir(test::makeTempFolder()).filePath(QStringLiteral("joined.mp4"));
    run.output = join(clips, LayoutMode::automatic, std::nullopt, target, std::make_shared<JoinCancellationToken>(),
                      [&](const QString& line) { run.lines << line; });
    return run;
}

}  // namespace

TEST(VideoJoinerNative, TwoClipsWithCopiedAudioTakeTheNativeRoute) {
    ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", "1");
    ScopedEnv copy("KIVOVIDEO_NATIVE_AUDIO_COPY", "1");
    const QString clip = test::fixture(Fixture::landscape25);
    const JoinRun run = joinClips({clipAt(clip), clipAt(clip)});
    const QString log = run.lines.join('\n');
    EXPECT_EQ(withPrefix(run.lines, "Join route="), QStringList{"Join route=native writer=single"}) << log.toStdString();
    EXPECT_TRUE(run.lines.contains("Native Join: writer finished")) << log.toStdString();
    EXPECT_TRUE(withPrefix(run.lines, "FFmpeg").isEmpty()) << log.toStdString();
    ASSERT_TRUE(QFileInfo::exists(run.output));

    // The second clip's video and audio both start at 2.0 s.
    const std::vector<MediaSample> frames = readAll(run.output, MediaType::video);
    EXPECT_EQ(frames.size(), 100u);
    const auto at2 = std::find_if(frames.begin(), frames.end(), [](const MediaSample& s) {
        return std::abs(s.presentationTime.seconds() - 2.0) < 0.005;
    });
    ASSERT_NE(at2, frames.end());
    const std::uint8_t* band = at2->imageBuffer.pixel(320, 352);
    EXPECT_DOUBLE_EQ(test::nearestFrameTime(QColor(band[2], band[1], band[0]), {0.0, 0.04, 1.92, 1.96}), 0.0);
    const std::vector<MediaSample> audio = readAll(run.output, MediaType::audio);
    EXPECT_TRUE(std::any_of(audio.begin(), audio.end(), [](const MediaSample& s) {
        return std::abs(s.presentationTime.seconds() - 2.0) < 0.001;
    }));
    // The engine validated it; so does a second look.
    EXPECT_NO_THROW(validateJoinedOutput(run.output, 25, QSizeF(640, 360), {}));
}

// A transport stream's clock starts at 1.4 s: the native route counts its times from there, so
// the stream and the MP4 after it both arrive whole, and from private clips comes a private file.
TEST(VideoJoinerNative, TransportStreamStartingLateThenMp4JoinWholeAndPrivate) {
    ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", "1");
    ScopedEnv copy("KIVOVIDEO_NATIVE_AUDIO_COPY", "1");
    test::ClipSpec small;
    small.width = 320;
    small.height = 180;
    small.seconds = 2;
    const QString folder = test::makeTempFolder(QStringLiteral("late-start"));
    const QString ts = test::transportStreamCopy(test::clip(small), folder, QStringLiteral("camera.ts"));
    const QString mp4 = test::copyInto(folder, QStringLiteral("phone.mp4"), test::clip(small));
    for (const QString& clip : {ts, mp4}) QFile::setPermissions(clip, QFile::ReadOwner | QFile::WriteOwner);
    const JoinRun run = joinClips({clipAt(ts), clipAt(mp4)});
    const std::string log = run.lines.join('\n').toStdString();
    EXPECT_EQ(withPrefix(run.lines, "Join route="), QStringList{"Join route=native writer=single"}) << log;
    test::expectWholeJoin(run.output, {2.0, 2.0}, 25, /*sound=*/true);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(run.output).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(VideoJoinerNative, AudioWithoutCopyingStaysOnThePlannedRoute) {
    ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", "1");
    ScopedEnv copy("KIVOVIDEO_NATIVE_AUDIO_COPY", nullptr);
    const QString clip = test::fixture(Fixture::landscape25);
    const JoinRun run = joinClips({clipAt(clip), clipAt(clip)});
    const QString log = run.lines.join('\n');
    EXPECT_EQ(withPrefix(run.lines, "Join route="), QStringList{"Join route=ffmpeg reason=native-audio-route-disabled"})
        << log.toStdString();
    EXPECT_TRUE(withPrefix(run.lines, "Native Join:").isEmpty()) << log.toStdString();
    EXPECT_EQ(readAll(run.output, MediaType::video).size(), 100u);
    EXPECT_FALSE(readAll(run.output, MediaType::audio).empty());
}

TEST(VideoJoinerNative, FailedNativeRenderFallsBackAndRewritesTheOutput) {
    // The planner keeps clips with mono audio off the native route; here the renderer is handed a
    // mono first clip anyway, as if a profile had misread it, to show the render's own refusal and
    // the engine's fallback.
    ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", "1");
    ScopedEnv copy("KIVOVIDEO_NATIVE_AUDIO_COPY", "1");
    const QString mono = test::fixture(Fixture::monoAudio44100);
    bool outputWrittenByNative = false;
    setNativeRenderer([&](const std::vector<VideoItem>& clips, const QString& output, QSizeF size, std::int64_t rate,
                          bool copyAudio, const StageCallback& stage, const ProgressCallback& progress) {
        std::vector<VideoItem> swapped = clips;
        swapped.front().url = mono;
        try {
            return renderNativeJoin(swapped, output, size, rate, copyAudio, stage, progress);
        } catch (...) {
            outputWrittenByNative = QFileInfo::exists(output);
            // What a failed render may leave behind: the engine must delete it.
            QFile partial(output);
            if (partial.open(QIODevice::WriteOnly)) partial.write("partial");
            throw;
        }
    });
    const QString clip = test::fixture(Fixture::landscape25);
    JoinRun run;
    EXPECT_NO_THROW(run = joinClips({clipAt(clip), clipAt(clip)}));
    setNativeRenderer(renderNativeJoin);
    const QString log = run.lines.join('\n');
    EXPECT_FALSE(outputWrittenByNative);
    EXPECT_TRUE(run.lines.contains("Native Join: audio format id=1633772320 channels=1 rate=44100.0 copy=false"))
        << log.toStdString();
    const QStringList routes = withPrefix(run.lines, "Join route=");
    ASSERT_EQ(routes.size(), 2) << log.toStdString();
    EXPECT_EQ(routes[0], "Join route=native writer=single");
    // The reason names the clip, its stream and what the route expected.
    EXPECT_EQ(routes[1], "Join route=native failed, fallback=ffmpeg reason=The operation couldn’t be completed. "
                         "(KivoVideo.VideoJoinerError error 1.) (clip 1 “" +
                             QFileInfo(mono).fileName() +
                             "”, audio stream 1: aac mono 44100 Hz; only AAC stereo 48 kHz sound can be copied)");
    // Written anew by the planned route.
    EXPECT_EQ(readAll(run.output, MediaType::video).size(), 100u);
    EXPECT_NO_THROW(validateJoinedOutput(run.output, 25, QSizeF(640, 360), {}));
}

TEST(VideoJoinerNative, TurnedClipsAsTheirThumbnailsShow) {
    // A silent clip turned left by the user: counter-clockwise, the marked corner bottom-left. The
    // canvas follows the clips as their files display them, so the turned picture stands upright
    // in the middle of a landscape canvas.
    ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", "1");
    ScopedEnv copy("KIVOVIDEO_NATIVE_AUDIO_COPY", nullptr);
    const JoinRun run = joinClips({clipAt(test::fixture(Fixture::noAudio), VideoItem::Rotation::left)});
    const QString log = run.lines.join('\n');
    EXPECT_EQ(withPrefix(run.lines, "Join route="), QStringList{"Join route=native writer=single"}) << log.toStdString();
    const std::vector<MediaSample> frames = readAll(run.output, MediaType::video);
    ASSERT_FALSE(frames.empty());
    const Frame& first = frames.front().imageBuffer;
    ASSERT_EQ(first.size(), QSize(640, 360));
    // 360x640 fitted into 640x360: 202.5 x 360, from x = 218.75.
    const auto red = [&](int x, int y) {
        const std::uint8_t* p = first.pixel(x, y);
        return p[2] > 180 && p[1] < 80 && p[0] < 80;
    };
    const auto black = [&](int x, int y) {
        const std::uint8_t* p = first.pixel(x, y);
        return p[2] < 16 && p[1] < 16 && p[0] < 16;
    };
    EXPECT_TRUE(black(100, 180));
    EXPECT_TRUE(black(540, 180));
    EXPECT_TRUE(red(230, 340));
    EXPECT_FALSE(red(230, 20));
    EXPECT_FALSE(red(410, 20));
    EXPECT_FALSE(red(410, 340));
}
