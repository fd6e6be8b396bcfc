// test-label: media
// Real-world mixes of clips joined end to end: every clip arrives whole (duration and frame
// count), upright (its marked corner where its source shows it), and with its sound in step
// (sound where the clip has sound, silence where it has none).

#include "Engines/Join/VideoJoiner.h"

#include "Platform/Foundation/ChildProcess.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTransform>

#include <gtest/gtest.h>

#include <cmath>

using namespace kivo;
using namespace kivo::VideoJoiner;
using test::Fixture;

namespace {

// Where a clip's marked corner shows, as its source displays it.
enum class Corner { topLeft, bottomLeft, topRight };

struct MixClip {
    QString path;
    double seconds = 2.0;                    // of video
    std::optional<double> loudUntil = 2.0;   // sound from 0 to here; none: no sound at all
    Corner corner = Corner::topLeft;
};

struct Mix {
    const char* name;
    std::vector<MixClip> clips;
    double outputFps;
    bool native = false;   // with the native route switched on
};

QString mpegTsCopy(const QString& source) {
    const QString target = QDir(test::makeTempFolder(QStringLiteral("ts"))).filePath(QStringLiteral("clip.ts"));
    const auto out = ChildProcess::run(test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"),
                                                            QStringLiteral("-i"), source, QStringLiteral("-c"),
                                                            QStringLiteral("copy"), QStringLiteral("-f"),
                                                            QStringLiteral("mpegts"), target});
    EXPECT_TRUE(out.status.success()) << out.standardError.toStdString();
    return target;
}

// The picture as displayed, and where its red marked corner lies within the part of the
// canvas the picture covers (bars excluded).
std::optional<Corner> markedCorner(const QImage& stored, int displayRotation) {
    const QImage image = stored.transformed(QTransform().rotate(-displayRotation));
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    double redX = 0, redY = 0;
    int reds = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (!test::isBlack(c)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
            if (test::isRed(c)) {
                redX += x;
                redY += y;
                ++reds;
            }
        }
    }
    if (reds == 0 || right < left) return std::nullopt;
    const double fx = (redX / reds - left) / double(right - left + 1);
    const double fy = (redY / reds - top) / double(bottom - top + 1);
    if (fx < 0.3 && fy < 0.3) return Corner::topLeft;
    if (fx < 0.3 && fy > 0.7) return Corner::bottomLeft;
    if (fx > 0.7 && fy < 0.3) return Corner::topRight;
    return std::nullopt;
}

const char* cornerName(std::optional<Corner> corner) {
    if (!corner) return "none";
    switch (*corner) {
    case Corner::topLeft: return "top-left";
    case Corner::bottomLeft: return "bottom-left";
    case Corner::topRight: return "top-right";
    }
    return "?";
}

}  // namespace

TEST(VideoJoinerMixes, EveryClipArrivesWholeUprightAndWithItsSound) {
    const QString sounding = test::fixture(Fixture::landscape25);
    test::ClipSpec earlyEnd;
    earlyEnd.audioSeconds = 1.0;
    test::ClipSpec ntsc;
    ntsc.frameRate = QStringLiteral("30000/1001");
    test::ClipSpec thirty;
    thirty.frameRate = QStringLiteral("30");
    const double ntscSeconds = 60 * 1001 / 30000.0;  // the 2 s clip holds 60 frames

    const Mix mixes[] = {
        {"clip without audio between clips with audio",
         {{sounding}, {test::fixture(Fixture::noAudio), 2.0, std::nullopt}, {sounding}},
         25},
        {"audio ending before the video, first", {{test::clip(earlyEnd), 2.0, 1.0}, {sounding}}, 25},
        {"audio ending before the video, last", {{sounding}, {test::clip(earlyEnd), 2.0, 1.0}}, 25},
        {"29.97 and 30 fps", {{test::clip(ntsc), ntscSeconds}, {test::clip(thirty)}}, 30},
        {"portrait clips turned +90 and -90 by their display matrices",
         {{test::fixture(Fixture::rotated90), 2.0, 2.0, Corner::bottomLeft},
          {test::fixture(Fixture::rotated270), 2.0, 2.0, Corner::topRight}},
         25},
        {"MPEG-TS and MP4 of the same codecs", {{mpegTsCopy(sounding)}, {sounding}}, 25},
        // A clip cut short (its header claims more than its data holds) is refused before any
        // work: VideoJoinerCutShortMediaTest.
        {"native route, first clip without audio",
         {{test::fixture(Fixture::noAudio), 2.0, std::nullopt}, {sounding}},
         25,
         true},
    };

    for (const Mix& mix : mixes) {
        SCOPED_TRACE(mix.name);
        test::ScopedEnv native("KIVOVIDEO_NATIVE_JOIN", mix.native ? "1" : nullptr);
        test::ScopedEnv copy("KIVOVIDEO_NATIVE_AUDIO_COPY", mix.native ? "1" : nullptr);
        std::vector<VideoItem> clips;
        double expected = 0;
        for (const MixClip& c : mix.clips) {
            const QFileInfo info(c.path);
            const int index = static_cast<int>(clips.size());
            clips.emplace_back(info.absoluteFilePath(), info.fileName(), info.absolutePath(), std::nullopt, index,
                               std::vector<std::int64_t>{index}, index);
            expected += c.seconds;
        }
        QStringList stages;
        const QString target = QDir(test::makeTempFolder(QStringLiteral("mix"))).filePath(QStringLiteral("joined.mp4"));
        QString output;
        try {
            output = join(clips, LayoutMode::automatic, std::nullopt, target, std::make_shared<JoinCancellationToken>(),
                          [&](const QString& line) { stages << line; });
        } catch (const std::exception& error) {
            ADD_FAILURE() << "join failed: " << error.what() << "\n" << stages.join('\n').toStdString();
            continue;
        }
        const std::string trace = stages.join('\n').toStdString();
        if (mix.native) {
            EXPECT_TRUE(stages.contains(QStringLiteral("Join route=native writer=single"))) << trace;
        }

        // Every second of every clip: duration within one frame per clip, and the frames.
        const double tolerance = double(mix.clips.size()) / mix.outputFps + 0.02;
        const double videoSeconds = test::streamDuration(output, QStringLiteral("video"));
        EXPECT_NEAR(videoSeconds, expected, tolerance) << trace;
        const test::DecodedVideo video = test::decodeVideo(output);
        EXPECT_NEAR(double(video.frames.size()), expected * mix.outputFps, double(mix.clips.size()) + 0.5) << trace;

        // Sound where the clip has it, silence where it has none, and a track as long as the video.
        const bool anySound = std::any_of(mix.clips.begin(), mix.clips.end(), [](const MixClip& c) { return c.loudUntil; });
        const test::DecodedAudio audio = test::decodeAudio(output);
        EXPECT_EQ(!audio.samples.empty(), anySound) << trace;
        if (anySound && !audio.samples.empty()) {
            // The padded track may run a few AAC frames (about 0.12 s) past the last picture; it never ends early.
            EXPECT_NEAR(double(audio.samples.size()) / audio.sampleRate, videoSeconds, 0.15) << trace;
            double start = 0;
            for (std::size_t i = 0; i < mix.clips.size(); ++i) {
                const MixClip& c = mix.clips[i];
                const double loudEnd = c.loudUntil.value_or(0);
                if (loudEnd > 0.4) {
                    EXPECT_GT(test::peak(audio, start + 0.15, start + loudEnd - 0.15), 0.05) << "clip " << i << "\n" << trace;
                }
                if (c.seconds - loudEnd > 0.4) {
                    EXPECT_LT(test::peak(audio, start + loudEnd + 0.15, start + c.seconds - 0.15), 0.02)
                        << "clip " << i << "\n" << trace;
                }
                start += c.seconds;
            }
        }

        // Upright: each clip's marked corner, half a second into its window.
        const int rotation = test::displayRotation(output);
        double start = 0;
        for (std::size_t i = 0; i < mix.clips.size(); ++i) {
            const double at = start + 0.5;
            std::size_t frame = 0;
            while (frame + 1 < video.times.size() && video.times[frame] < at) ++frame;
            ASSERT_LT(frame, video.frames.size());
            const std::optional<Corner> corner = markedCorner(video.frames[frame], rotation);
            EXPECT_EQ(cornerName(corner), cornerName(mix.clips[i].corner)) << "clip " << i << "\n" << trace;
            start += mix.clips[i].seconds;
        }
    }
}
