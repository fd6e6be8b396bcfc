// test-label: media
// The picture every mode writes is the one players play. Phones and downloaders put a cover
// before it: a one-frame JPEG track not flagged default (or an attached picture) ahead of the
// default-flagged H.264 picture. Every mode and every join route writes the moving picture with
// its sound, and sheets show it. A Matroska whose picture starts 1.5 s after its sound (a camera
// that starts the sound first), joined with itself, keeps both clips' sound whole: it is never
// stream-copied, and a joined file that lost such a second fails its check instead of being
// padded with silence.

#include "Engines/ContactSheets/VideoContactSheetExporterBase.h"
#include "Platform/Foundation/ChildProcess.h"
#include "support/DecodedMedia.h"
#include "support/EngineCases.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace kivo;

namespace {

// The cover's colour: nothing in the moving picture (testsrc2) comes near it.
const QColor kCoverColour(0x20, 0xC0, 0xA0);

enum class Cover { track, attachedPicture };

// A 2 s MP4 (320x240 H.264, 25 fps, flagged default, 48 kHz AAC) whose first video stream is a
// 500x500 one-frame JPEG cover: a track not flagged default, or an attached picture.
QString coverClip(Cover cover) {
    const QString folder = test::testTempDir() + QStringLiteral("/cover-track");
    QDir().mkpath(folder);
    const QString path = folder + (cover == Cover::track ? QStringLiteral("/cover-track.mp4") : QStringLiteral("/cover-attached.mp4"));
    if (QFileInfo::exists(path)) return path;
    const QStringList arguments{
        "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x20C0A0:s=500x500:r=25:d=0.04", "-f", "lavfi",
        "-i", "testsrc2=s=320x240:r=25:d=2", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
        "-map", "0", "-map", "1", "-map", "2", "-c:v:0", "mjpeg", "-pix_fmt:v:0", "yuvj420p", "-c:v:1", "libx264",
        "-pix_fmt:v:1", "yuv420p", "-g", "25", "-c:a", "aac", "-ac", "2", "-disposition:v:0",
        cover == Cover::track ? "0" : "attached_pic", "-disposition:v:1", "default", path};
    const auto result = ChildProcess::run(test::ffmpegPath(), arguments, std::chrono::minutes(1));
    EXPECT_TRUE(result.status.success()) << result.standardError.toStdString();
    return path;
}

// A Matroska clip whose picture (2 s, 320x240, 25 fps) starts 1.5 s after its sound (3.5 s of
// 440 Hz at 48 kHz).
QString latePictureClip() {
    const QString folder = test::testTempDir() + QStringLiteral("/late-picture");
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/late-picture.mkv");
    if (QFileInfo::exists(path)) return path;
    const QStringList arguments{"-v", "error", "-y", "-itsoffset", "1.5", "-f", "lavfi",
                                "-i", "testsrc2=s=320x240:r=25:d=2", "-f", "lavfi",
                                "-i", "sine=frequency=440:sample_rate=48000:duration=3.5", "-map", "0", "-map", "1",
                                "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-ac", "2", path};
    const auto result = ChildProcess::run(test::ffmpegPath(), arguments, std::chrono::minutes(1));
    EXPECT_TRUE(result.status.success()) << result.standardError.toStdString();
    return path;
}

QJsonArray streamsOf(const QString& file) {
    return QJsonDocument::fromJson(test::ffprobeJson(file)).object().value("streams").toArray();
}

// ffprobe's video streams of a file that are no attached picture.
std::vector<QJsonObject> videoTracks(const QString& file) {
    std::vector<QJsonObject> tracks;
    for (const QJsonValue& value : streamsOf(file)) {
        const QJsonObject stream = value.toObject();
        if (stream.value("codec_type").toString() != "video") continue;
        if (stream.value("disposition").toObject().value("attached_pic").toInt() != 0) continue;
        tracks.push_back(stream);
    }
    return tracks;
}

double colourDistance(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// The share of an image's pixels in the cover's colour.
double coverShare(const QImage& image) {
    int near = 0;
    int all = 0;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            ++all;
            if (colourDistance(image.pixelColor(x, y), kCoverColour) < 60) ++near;
        }
    }
    return all ? double(near) / all : 0;
}

double meanDifference(const QImage& a, const QImage& b) {
    double sum = 0;
    int count = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); y += 2) {
        for (int x = 0; x < std::min(a.width(), b.width()); x += 2) {
            sum += colourDistance(a.pixelColor(x, y), b.pixelColor(x, y)) / 3.0;
            ++count;
        }
    }
    return count ? sum / count : 0;
}

// The movie holds the moving picture for `seconds` and its sound as long: one video track of
// the picture's size, many frames that change, nothing of the cover.
void expectMovingPicture(const QString& output, double seconds) {
    const std::vector<QJsonObject> tracks = videoTracks(output);
    ASSERT_EQ(tracks.size(), 1u) << "one picture, no cover track";
    EXPECT_EQ(tracks.front().value("width").toInt(), 320);
    EXPECT_EQ(tracks.front().value("height").toInt(), 240);
    EXPECT_NEAR(test::streamDuration(output, QStringLiteral("video")), seconds, 0.15) << "picture length";
    EXPECT_NEAR(test::streamDuration(output, QStringLiteral("audio")), seconds, 0.15) << "sound length";
    const test::DecodedVideo video = test::decodeVideo(output, 40);
    ASSERT_GE(video.frames.size(), 30u) << "a still";
    EXPECT_GT(meanDifference(video.frames.front(), video.frames[25]), 3.0) << "the picture does not move";
    EXPECT_LT(coverShare(video.frames[5]), 0.05) << "the cover is shown";
    EXPECT_GT(test::toneOf(output, 0, 0.3, seconds - 0.3).peak, 0.1) << "the sound is silent";
}

// A sheet of the moving picture: no cell shows the cover.
void expectSheetOfMovingPicture(const QString& output) {
    const QImage sheet(output);
    ASSERT_FALSE(sheet.isNull());
    EXPECT_LT(coverShare(sheet), 0.02) << "a sheet of the cover";
}

VideoItem clipItem(const QString& path, double seconds, double trimStart = 0) {
    const QFileInfo info(path);
    VideoItem item(path, info.fileName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0);
    item.duration = seconds;
    item.trimStart = trimStart;
    return item;
}

// How a join is made to run a route: the clips (a copy of the source, another clip before it or
// itself again), a trim, a copy stopped, the native join asked for.
struct JoinRow {
    const char* name;
    bool otherClipFirst;  // a generated clip of the same picture size before the source
    int otherSampleRate;  // its sound's rate (another than the source's: grouped chunks)
    double trimStart;     // of the second clip (a trim: the composition export)
    bool stopCopy;        // the copy stopped by the route hook: the pass-through export
    bool native;
    VideoJoiner::JoinRoute route;  // the route that must write the file
    bool renderWithComposition;
};

const std::vector<JoinRow>& joinRows() {
    using VideoJoiner::JoinRoute;
    static const std::vector<JoinRow> rows{
        {"self-join, concat copy", false, 0, 0, false, false, JoinRoute::concatCopy, false},
        {"self-join, passthrough export", false, 0, 0, true, false, JoinRoute::composition, false},
        {"self-join trimmed, composition export", false, 0, 0.5, false, false, JoinRoute::composition, true},
        {"after another clip, grouped chunks", true, 44100, 0, false, false, JoinRoute::groupedChunks, true},
        {"after another clip, native", true, 48000, 0, false, true, JoinRoute::composition, true},
    };
    return rows;
}

struct JoinRun {
    QString output;
    std::vector<std::pair<VideoJoiner::JoinRoute, bool>> routes;  // as started
    QString trace;
};

// Joins `source` (copied into a new folder) as `row` asks; a failure is the test's.
JoinRun joinAsRow(const QString& source, const JoinRow& row, double sourceSeconds) {
    JoinRun run;
    const QString folder = test::makeTempFolder(QStringLiteral("picture-join"));
    const QString suffix = QFileInfo(source).suffix();
    const QString first = QDir(folder).filePath(QStringLiteral("first.") + suffix);
    const QString second = QDir(folder).filePath(QStringLiteral("second.") + suffix);
    EXPECT_TRUE(QFile::copy(source, second));
    std::vector<VideoItem> clips;
    if (row.otherClipFirst) {
        test::ClipSpec spec;
        spec.width = 320;
        spec.height = 240;
        spec.seconds = 2;
        spec.sampleRate = row.otherSampleRate;
        const QString other = QDir(folder).filePath(QStringLiteral("other.mp4"));
        EXPECT_TRUE(QFile::copy(test::clip(spec), other));
        clips.push_back(clipItem(other, 2));
    } else {
        EXPECT_TRUE(QFile::copy(source, first));
        clips.push_back(clipItem(first, sourceSeconds));
    }
    clips.push_back(clipItem(second, sourceSeconds, row.trimStart));

    test::ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", row.native ? "1" : nullptr);
    test::ScopedEnv nativeCopy("KIVOVIDEO_NATIVE_AUDIO_COPY", row.native ? "1" : nullptr);
    VideoJoiner::setRouteHookForTesting([&](VideoJoiner::JoinRoute started, bool composition) {
        run.routes.emplace_back(started, composition);
        if (row.stopCopy && started == VideoJoiner::JoinRoute::concatCopy) throw std::runtime_error("copy stopped by test");
    });
    test::StageLog log;
    try {
        run.output = VideoJoiner::join(clips, VideoJoiner::LayoutMode::automatic, std::nullopt, std::nullopt,
                                       std::make_shared<JoinCancellationToken>(), log.callback(), {});
    } catch (const std::exception& error) {
        ADD_FAILURE() << "join failed: " << describeWithCause(error).toStdString() << "\n" << log.joined().toStdString();
    }
    VideoJoiner::setRouteHookForTesting({});
    run.trace = log.joined();
    return run;
}

// The route that wrote the file: the last one started (a stopped copy goes on to the next), with
// no fallback after it; the native join ran and passed.
void expectRoute(const JoinRun& run, const JoinRow& row) {
    const std::string trace = run.trace.toStdString();
    if (row.native) {
        EXPECT_TRUE(run.trace.contains(QStringLiteral("Join route=native writer="))) << trace;
        EXPECT_FALSE(run.trace.contains(QStringLiteral("Join route=native failed"))) << trace;
        EXPECT_FALSE(run.trace.contains(QStringLiteral("Join route=ffmpeg"))) << trace;
        return;
    }
    ASSERT_FALSE(run.routes.empty()) << trace;
    EXPECT_EQ(run.routes.back().first, row.route) << trace;
    EXPECT_EQ(run.routes.back().second, row.renderWithComposition) << trace;
    const qsizetype fallbacks = run.trace.count(QStringLiteral("Join fallback:"));
    EXPECT_EQ(fallbacks, row.stopCopy ? 1 : 0) << trace;
    EXPECT_FALSE(run.trace.contains(QStringLiteral("CFR repair"))) << trace;
}

}  // namespace

TEST(PictureTrackMediaTest, EveryModeAndJoinRouteWritesTheMovingPictureBehindACover) {
    test::EngineSetup setup;
    setup.logo = test::solidLogo({40, 20}, QColor(255, 0, 255));
    setup.introOutroSeconds = 0.5;
    for (const Cover cover : {Cover::track, Cover::attachedPicture}) {
        const QString source = coverClip(cover);
        // As the fixture means it: the cover first (a one-frame track not flagged default, or an
        // attached picture), the default-flagged picture after it.
        const QJsonArray streams = streamsOf(source);
        ASSERT_EQ(streams.size(), 3);
        const bool coverFirst = cover == Cover::track;
        const QJsonObject coverStream = streams.at(coverFirst ? 0 : 2).toObject();
        ASSERT_EQ(coverStream.value("width").toInt(), 500);
        ASSERT_EQ(coverStream.value("disposition").toObject().value("default").toInt(), 0);
        ASSERT_EQ(coverStream.value("disposition").toObject().value("attached_pic").toInt(), coverFirst ? 0 : 1);
        if (coverFirst) {
            ASSERT_EQ(coverStream.value("nb_frames").toString(), QStringLiteral("1"));
        }
        const QJsonObject picture = streams.at(coverFirst ? 1 : 0).toObject();
        ASSERT_EQ(picture.value("codec_name").toString(), QStringLiteral("h264"));
        ASSERT_EQ(picture.value("disposition").toObject().value("default").toInt(), 1);
        const std::string fixture = coverFirst ? "cover track" : "attached picture";

        for (const test::EngineCase& engine : test::engineCases(setup)) {
            SCOPED_TRACE(engine.name.toStdString() + " on the " + fixture);
            test::EngineLog log;
            QString output;
            try {
                output = engine.run(test::copyToNewFolder(source, QStringLiteral("phone.mp4")), log.events());
            } catch (const std::exception& error) {
                ADD_FAILURE() << "failed: " << describeWithCause(error).toStdString() << "\n" << log.tail().toStdString();
                continue;
            }
            ASSERT_TRUE(QFileInfo(output).isFile());
            if (engine.output == test::EngineOutput::movie) {
                expectMovingPicture(output, 2.0);
            } else {
                expectSheetOfMovingPicture(output);
            }
        }
        for (const JoinRow& row : joinRows()) {
            SCOPED_TRACE(std::string(row.name) + " on the " + fixture);
            const JoinRun run = joinAsRow(source, row, 2.0);
            if (run.output.isEmpty()) continue;
            expectRoute(run, row);
            expectMovingPicture(run.output, 4.0 - row.trimStart);
        }
    }
}

// Joined with itself, the late picture is never copied: it is re-encoded from its presented time
// (the trace says why), and both clips' sound is whole, the second's first 1.5 s included; on
// the native route too.
TEST(PictureTrackMediaTest, ALatePictureJoinedWithItselfKeepsBothClipsSound) {
    const QString source = latePictureClip();
    const QJsonArray streams = streamsOf(source);
    ASSERT_EQ(streams.size(), 2);
    ASSERT_NEAR(streams.at(0).toObject().value("start_time").toString().toDouble(), 1.5, 0.1) << "the picture starts late";
    ASSERT_NEAR(streams.at(1).toObject().value("start_time").toString().toDouble(), 0.0, 0.01) << "the sound starts first";
    const JoinRow rows[] = {
        {"self-join", false, 0, 0, false, false, VideoJoiner::JoinRoute::composition, true},
        {"self-join, native", false, 0, 0, false, true, VideoJoiner::JoinRoute::composition, true},
    };
    for (const JoinRow& row : rows) {
        SCOPED_TRACE(row.name);
        const JoinRun run = joinAsRow(source, row, 3.5);
        if (run.output.isEmpty()) continue;
        if (row.native) {
            // The native writer does not place a lead-in: its file fails the check, which the
            // re-encoding export then passes.
            EXPECT_TRUE(run.trace.contains(QStringLiteral("Join route=native writer="))) << run.trace.toStdString();
            EXPECT_TRUE(run.trace.contains(QStringLiteral("AVFoundation export: composition"))) << run.trace.toStdString();
        } else {
            expectRoute(run, row);
            EXPECT_TRUE(run.trace.contains(QStringLiteral("Join copy not exact: second.mkv (picture starts 1.5")))
                << run.trace.toStdString();
        }
        EXPECT_FALSE(run.trace.contains(QStringLiteral("CFR repair"))) << run.trace.toStdString();
        EXPECT_NEAR(test::streamDuration(run.output, QStringLiteral("video")), 7.0, 0.15);
        EXPECT_NEAR(test::streamDuration(run.output, QStringLiteral("audio")), 7.0, 0.15);
        // Each clip's sound, its lead-in's included, where it was.
        for (const auto& [from, to] : {std::pair{0.2, 1.3}, std::pair{2.0, 3.3}, std::pair{3.7, 4.8}, std::pair{5.5, 6.8}}) {
            const test::Tone tone = test::toneOf(run.output, 0, from, to);
            EXPECT_NEAR(tone.frequency, 440, 20) << from << "-" << to << " s";
            EXPECT_GT(tone.peak, 0.1) << from << "-" << to << " s";
        }
    }
}

// A stream copy of the late picture, then its repair: the copy's picture starts 1.5 s late, and a
// repair cut to the picture's own length loses the second clip's last 1.5 s of sound (the
// re-encoding one pads it with silence). The joined file's check holds the sound to the clips':
// a file that lost it fails, and the copy is not "repaired" into one (the join's next route runs
// instead).
TEST(PictureTrackMediaTest, AJoinedFileThatLostSoundFailsItsCheckUnrepaired) {
    const QString folder = test::makeTempFolder(QStringLiteral("lost-sound"));
    const QString clip = test::copyInto(folder, QStringLiteral("late.mkv"), latePictureClip());
    const std::vector<VideoItem> clips{clipItem(clip, 3.5), clipItem(clip, 3.5)};
    const std::vector<VideoJoiner::JoinAssetProfile> profiles = VideoJoiner::loadAssetProfiles(clips);
    const std::optional<double> sound = VideoJoiner::expectedSoundSeconds(profiles);
    ASSERT_TRUE(sound);
    EXPECT_NEAR(*sound, 7.0, 0.1);

    const QString copied = QDir(folder).filePath(QStringLiteral("copied.mp4"));
    test::StageLog log;
    VideoJoiner::concatCopyJoin(clips, copied, log.callback(), {}, std::nullopt);
    // The remux repair's cut, made by hand: the file holds 1.5 s less sound than the clips.
    const QString cut = QDir(folder).filePath(QStringLiteral("cut.mp4"));
    const auto remuxed = ChildProcess::run(
        test::ffmpegPath(), VideoJoiner::remuxArguments(copied, cut, test::streamDuration(copied, QStringLiteral("video"))),
        std::chrono::minutes(1));
    ASSERT_TRUE(remuxed.status.success()) << remuxed.standardError.toStdString();
    ASSERT_LT(test::streamDuration(cut, QStringLiteral("audio")), *sound - 1.0) << "the cut keeps the sound";
    EXPECT_THROW(VideoJoiner::validateJoinedOutput(cut, 25, QSizeF(320, 240), log.callback(), std::nullopt, 0, false, {},
                                                   {}, /*expectedSoundTracks=*/std::nullopt, sound),
                 VideoJoiner::LostSoundError);
    EXPECT_TRUE(log.contains(QStringLiteral("Output validate: sound lost "))) << log.joined().toStdString();

    const QByteArray before = test::fileChecksum(copied);
    EXPECT_THROW(VideoJoiner::finalizeJoinedOutputIfNeeded(copied, 25, QSizeF(320, 240), log.callback(),
                                                           VideoJoiner::expectedTimelineSeconds(profiles), 0.2, true,
                                                           clips, {}, {}, /*expectedSoundTracks=*/std::nullopt,
                                                           sound),
                 VideoJoiner::LostSoundError) << log.joined().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Output validate: lost sound is not repaired"))) << log.joined().toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Output validate: ok"))) << log.joined().toStdString();
    EXPECT_EQ(test::fileChecksum(copied), before) << "replaced by a repair";
}
