// test-label: media
// The sound tracks a join writes: a route that copies or re-encodes through ffmpeg keeps every
// track of its clips with its language and default flag; a route that writes one track keeps the
// one players play (the default-flagged one) with its language and says so; and every kept track
// is heard, each with its own sound, over the whole joined file. A trimmed AVI whose PCM sound
// the container gives no times for is heard from its trim's start too.

#include "Engines/Join/VideoJoiner.h"

#include "Platform/Foundation/ChildProcess.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

struct Trim {
    double start = 0;
    std::optional<double> end;
};

VideoItem item(const QString& path, int index, Trim trim = {}) {
    const QFileInfo info(path);
    return VideoItem(info.absoluteFilePath(), info.fileName(), info.absolutePath(), std::nullopt, index,
                     std::vector<std::int64_t>{index}, index, VideoItem::Rotation::none, std::nullopt, std::nullopt,
                     trim.start, trim.end);
}

struct Joined {
    QString path;
    QString trace;
};

// Joins the clips on the route the join picks (the native one when asked); none when it failed.
std::optional<Joined> joinClips(const std::vector<VideoItem>& clips, bool native) {
    test::ScopedEnv nativeJoin("KIVOVIDEO_NATIVE_JOIN", native ? "1" : nullptr);
    test::ScopedEnv copy("KIVOVIDEO_NATIVE_AUDIO_COPY", native ? "1" : nullptr);
    QStringList stages;
    const QString target = QDir(test::makeTempFolder(QStringLiteral("sound"))).filePath(QStringLiteral("joined.mp4"));
    try {
        const QString output = join(clips, LayoutMode::automatic, std::nullopt, target,
                                    std::make_shared<JoinCancellationToken>(), [&](const QString& line) { stages << line; });
        return Joined{output, stages.join('\n')};
    } catch (const std::exception& error) {
        ADD_FAILURE() << "join failed: " << error.what() << "\n" << stages.join('\n').toStdString();
        return std::nullopt;
    }
}

// Expects the track to play `hertz` over the whole file, half a second at a time.
void expectHeardThroughout(const QString& path, int track, double hertz, double seconds, const std::string& trace) {
    for (double from = 0.05; from + 0.3 < seconds - 0.05; from += 0.5) {
        const double to = std::min(from + 0.5, seconds - 0.1);
        const test::Tone tone = test::toneOf(path, track, from, to);
        EXPECT_GT(tone.peak, 0.05) << "track " << track << " silent over " << from << "-" << to << " s\n" << trace;
        EXPECT_NEAR(tone.frequency, hertz, 0.08 * hertz)
            << "track " << track << " over " << from << "-" << to << " s\n" << trace;
    }
}

struct KeptTrack {
    const char* language;
    bool isDefault;
    double hertz;
};

struct SoundRoute {
    const char* name;
    bool secondAt44100;  // the second clip's sound at another rate: the grouped chunks
    Trim trim;           // of both clips: the composition export
    bool native;
    const char* routeLine;  // a stage line that shows the route ran
    std::vector<KeptTrack> tracks;
    bool namesKeptTrack;  // the trace tells which of the two tracks was kept
};

}  // namespace

// The clip: 1.5 s with two sound tracks, English (not default, 440 Hz) then German (default,
// 880 Hz), joined with a copy of itself on each route.
TEST(VideoJoinerSoundTracks, EachRouteKeepsTheTracksItCanWithLanguageAndDefaultFlag) {
    const std::vector<KeptTrack> both{{"eng", false, 440}, {"deu", true, 880}};
    const std::vector<KeptTrack> german{{"deu", true, 880}};
    const SoundRoute routes[] = {
        {"concat copy", false, {}, false, "FFmpeg concat copy: ", both, false},
        {"grouped chunks", true, {}, false, "Final concat: ", both, false},
        {"composition export", false, {0.3, std::nullopt}, false, "AVFoundation export: composition", german, true},
        {"native", false, {}, true, "Join route=native writer=single", german, true},
    };
    test::ClipSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.seconds = 1.5;
    spec.twoSoundTracks = true;
    const QString first = test::clip(spec);
    spec.sampleRate = 44100;
    const QString at44100 = test::clip(spec);
    ASSERT_FALSE(first.isEmpty());

    for (const SoundRoute& route : routes) {
        SCOPED_TRACE(route.name);
        const std::vector<VideoItem> clips{item(first, 0, route.trim),
                                           item(route.secondAt44100 ? at44100 : first, 1, route.trim)};
        const std::optional<Joined> joined = joinClips(clips, route.native);
        if (!joined) continue;
        const std::string trace = joined->trace.toStdString();
        EXPECT_TRUE(joined->trace.contains(QLatin1String(route.routeLine))) << trace;
        EXPECT_EQ(joined->trace.contains(QStringLiteral("has 2 sound tracks, kept track 2 (deu, default)")),
                  route.namesKeptTrack)
            << trace;

        const std::vector<test::SoundTrackFacts> tracks = test::soundTracks(joined->path);
        ASSERT_EQ(tracks.size(), route.tracks.size()) << trace;
        const double seconds = test::streamDuration(joined->path, QStringLiteral("video"));
        EXPECT_NEAR(seconds, 2 * (1.5 - route.trim.start), 0.1) << trace;
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            SCOPED_TRACE("track " + std::to_string(k));
            EXPECT_EQ(tracks[k].language.toStdString(), route.tracks[k].language) << trace;
            EXPECT_EQ(tracks[k].isDefault, route.tracks[k].isDefault) << trace;
            expectHeardThroughout(joined->path, int(k), route.tracks[k].hertz, seconds, trace);
        }
    }
}

namespace {

// An AVI as GStreamer's avimux writes it: MJPEG pictures and PCM sound (a 440 Hz tone) whose
// chunks carry no times, so that its sound has no duration and cannot be sought by time. Made
// here when GStreamer's tools are installed; else the copy kept beside this test (made with
// tests/Engines/Join/avimux-pcm.avi.txt's command).
QString avimuxClip() {
    const QString made = QDir(test::makeTempFolder(QStringLiteral("avimux"))).filePath(QStringLiteral("avimux.avi"));
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    if (!launcher.isEmpty()) {
        const QStringList pipeline = QStringLiteral(
            "-q avimux name=m ! filesink location=%1 "
            "videotestsrc num-buffers=50 ! video/x-raw,width=64,height=48,framerate=25/1 ! jpegenc ! m. "
            "audiotestsrc freq=440 samplesperbuffer=1920 num-buffers=50 ! "
            "audio/x-raw,format=S16LE,rate=48000,channels=2 ! m.")
                                         .arg(made)
                                         .split(QLatin1Char(' '));
        const auto run = ChildProcess::run(launcher, pipeline, std::chrono::minutes(1));
        if (run.status.success() && QFileInfo(made).size() > 0) return made;
    }
    // The kept copy, found from this file's place (a compiler run in the build folder may name it
    // relative to that).
    const QString kept =
        QFileInfo(QDir(QStringLiteral(KIVO_TEST_BINARY_DIR)).absoluteFilePath(QStringLiteral(__FILE__)))
            .dir()
            .filePath(QStringLiteral("avimux-pcm.avi"));
    return QFile::exists(kept) ? kept : QString();
}

}  // namespace

TEST(VideoJoinerSoundTracks, TrimmedAviWithUntimedPcmSoundIsHeardFromItsTrim) {
    const QString avi = avimuxClip();
    ASSERT_FALSE(avi.isEmpty()) << "no GStreamer avimux and no kept AVI";
    // Its sound has no duration: the fault shows only with such a file.
    EXPECT_LE(test::streamDuration(avi, QStringLiteral("audio")), 0.0);

    const std::vector<VideoItem> clips{item(avi, 0, {0.4, 1.4}), item(avi, 1, {0.6, 1.8})};
    const std::optional<Joined> joined = joinClips(clips, false);
    ASSERT_TRUE(joined);
    const std::string trace = joined->trace.toStdString();
    const double seconds = test::streamDuration(joined->path, QStringLiteral("video"));
    EXPECT_NEAR(seconds, 2.2, 0.15) << trace;
    ASSERT_EQ(test::soundTracks(joined->path).size(), 1u) << trace;
    expectHeardThroughout(joined->path, 0, 440, seconds, trace);
}
