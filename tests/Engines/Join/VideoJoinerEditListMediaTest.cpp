// test-label: media
// Clips whose packets are not what they present: a clip trimmed by stream copy (its edit list
// hides the footage since the key frame before the cut) and a clip with a lead-in (an empty edit
// before its first frame). The join shows each clip as a player does: as long as it presents,
// from its first presented frame, with its sound where it belongs, whatever route it takes.

#include "Engines/Join/VideoJoiner.h"

#include "support/DecodedMedia.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>

using namespace kivo;
using namespace kivo::VideoJoiner;
using test::Fixture;

namespace {

constexpr double kFps = 25;

// One clip as it presents itself.
struct PresentedClip {
    QString path;
    double seconds = 0;       // presented length
    double firstShown = 0;    // presented time of its first frame (after a lead-in)
    double firstFrameAt = 0;  // the band time that frame shows
    double firstBeep = 0;     // presented time of its first beep
};

// Its edit list starts at 3.3 s: 1.7 s presented, the first whole frame the one of 3.32 s.
PresentedClip trimmedByCopy() { return {test::fixture(Fixture::trimmedByCopy), 1.7, 0, 3.32, 0.7}; }
PresentedClip leadIn() { return {test::fixture(Fixture::leadIn), 3.0, 1.0, 0.0, 1.0}; }
PresentedClip plainTicks() {
    test::ClipSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.ticks = true;
    return {test::clip(spec), 2.0, 0, 0.0, 0.0};
}

VideoItem item(const QString& path) {
    const QFileInfo info(path);
    return VideoItem(path, info.completeBaseName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0);
}

double movieLength(const QString& file) {
    const QJsonObject root = QJsonDocument::fromJson(test::ffprobeJson(file)).object();
    return root.value("format").toObject().value("duration").toString().toDouble();
}

// The band time shown at `seconds` of the output.
double bandAt(const test::DecodedVideo& video, double seconds) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < video.times.size(); ++i) {
        if (std::abs(video.times[i] - seconds) < std::abs(video.times[best] - seconds)) best = i;
    }
    const QImage& frame = video.frames[best];
    const int band = frame.height() / 8;
    return test::bandTime(frame, QRect(0, frame.height() - band, frame.width(), band), kFps, 6);
}

// The output time of the first beep at or after `from`.
std::optional<double> firstBeepFrom(const test::DecodedAudio& audio, double from) {
    const int window = std::max(audio.sampleRate / 200, 1);  // 5 ms
    for (double t = std::max(from - audio.startTime, 0.0);
         (t + 0.005) * audio.sampleRate < static_cast<double>(audio.samples.size()); t += 0.005) {
        if (test::peak(audio, t, t + double(window) / audio.sampleRate) > 0.2) return audio.startTime + t;
    }
    return std::nullopt;
}

struct JoinCase {
    const char* name;
    std::vector<PresentedClip (*)()> clips;
};

}  // namespace

TEST(VideoJoinerEditListMediaTest, EachClipShowsWhatItPresentsWithItsSoundInPlace) {
    const std::vector<JoinCase> cases{
        {"two clips trimmed by copy", {trimmedByCopy, trimmedByCopy}},
        {"lead-in first", {leadIn, plainTicks}},
        {"lead-in second", {plainTicks, leadIn}},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PresentedClip> clips;
        std::vector<VideoItem> items;
        for (const auto make : c.clips) {
            clips.push_back(make());
            ASSERT_FALSE(clips.back().path.isEmpty());
            items.push_back(item(test::copyToNewFolder(clips.back().path)));
        }
        test::StageLog log;
        QString output;
        try {
            output = join(items, LayoutMode::automatic, std::nullopt, std::nullopt, std::make_shared<JoinCancellationToken>(),
                          log.callback(), {});
        } catch (const std::exception& error) {
            FAIL() << describeWithCause(error).toStdString() << "\n" << log.joined().toStdString();
        }
        double expected = 0;
        for (const PresentedClip& clip : clips) expected += clip.seconds;
        EXPECT_NEAR(movieLength(output), expected, 0.1) << log.joined().toStdString();

        const test::DecodedVideo video = test::decodeVideo(output);
        const test::DecodedAudio audio = test::decodeAudio(output);
        ASSERT_FALSE(video.frames.empty());
        ASSERT_FALSE(audio.samples.empty());
        double offset = 0;
        for (std::size_t i = 0; i < clips.size(); ++i) {
            const PresentedClip& clip = clips[i];
            SCOPED_TRACE("clip " + std::to_string(i + 1));
            EXPECT_NEAR(bandAt(video, offset + clip.firstShown + 0.01), clip.firstFrameAt, 0.05) << "first frame";
            const std::optional<double> beep = firstBeepFrom(audio, offset);
            ASSERT_TRUE(beep.has_value());
            EXPECT_NEAR(*beep, offset + clip.firstBeep, 0.06) << "sound start";
            offset += clip.seconds;
        }
    }
}

// A stream copy would show what these clips hide (or drop their lead-in): the route decision
// knows it before any route runs, and says why.
TEST(VideoJoinerEditListMediaTest, ClipsACopyWouldNotPresentExactlyAreNotCopied) {
    const std::vector<JoinAssetProfile> profiles =
        loadAssetProfiles({item(trimmedByCopy().path), item(leadIn().path), item(plainTicks().path)});
    ASSERT_EQ(profiles.size(), 3u);
    ASSERT_TRUE(profiles[0].copyMismatch.has_value());
    EXPECT_TRUE(profiles[0].copyMismatch->startsWith(QStringLiteral("edit list hides"))) << profiles[0].copyMismatch->toStdString();
    EXPECT_NEAR(profiles[0].presentedVideoDuration(), 1.7, 0.03);
    ASSERT_TRUE(profiles[1].copyMismatch.has_value());
    EXPECT_NEAR(profiles[1].leadIn, 1.0, 0.01);
    EXPECT_NEAR(profiles[1].presentedVideoDuration(), 3.0, 0.05);
    // The sound's priming hidden by an ordinary file's edit list is no reason.
    EXPECT_FALSE(profiles[2].copyMismatch.has_value()) << profiles[2].copyMismatch->toStdString();
    EXPECT_NEAR(expectedTimelineSeconds(profiles), 1.7 + 3.0 + 2.0, 0.05);

    RouteFacts facts;
    facts.compatible = true;
    facts.aligned = true;
    facts.copyInexact = true;
    EXPECT_EQ(planRoute(facts), (RoutePlan{JoinRoute::composition, true}));
}

// A joined file longer than its clips present (hidden footage shown, a lead-in doubled) fails
// the check, as one that is too short does.
TEST(VideoJoinerEditListMediaTest, ValidationFailsAVideoLongerThanItsClips) {
    const QString file = test::fixture(Fixture::landscape25);
    test::StageLog log;
    EXPECT_THROW(validateJoinedOutput(file, 25, QSizeF(640, 360), log.callback(), 1.5, 0.05), VideoJoinerError);
    EXPECT_TRUE(log.contains(QStringLiteral("Output validate: video too long"))) << log.joined().toStdString();
    test::StageLog passing;
    EXPECT_NO_THROW(validateJoinedOutput(file, 25, QSizeF(640, 360), passing.callback(), 2.0, 0.05))
        << passing.joined().toStdString();
}

// A clip whose sound runs on after its picture (phones and screen recorders end their sound
// late) presents as long as its sound: every route keeps that sound, holds the clip's last
// picture until it ends, and starts the next clip's first picture with the next clip's first
// sound. Trims cut the clip's presented time, sound included.
TEST(VideoJoinerEditListMediaTest, SoundRunningPastThePictureJoinsWholeOnEveryRoute) {
    test::ClipSpec tiny;
    tiny.width = 160;
    tiny.height = 90;
    tiny.seconds = 1;
    tiny.ticks = true;  // a beep at every whole second
    test::ClipSpec longSound = tiny;
    longSound.audioSeconds = 2;
    test::ClipSpec otherRate = tiny;  // not copy-compatible with the first: grouped chunks
    otherRate.sampleRate = 44100;

    struct RouteCase {
        const char* name;
        test::ClipSpec second;
        double trimStart;  // of the first clip
        std::vector<std::pair<JoinRoute, bool>> routes;  // as started; the hook fails all but the last
    };
    const RouteCase cases[] = {
        {"concat copy", tiny, 0, {{JoinRoute::concatCopy, false}}},
        {"passthrough export", tiny, 0, {{JoinRoute::concatCopy, false}, {JoinRoute::composition, false}}},
        {"composition export, first clip trimmed", tiny, 0.5, {{JoinRoute::composition, true}}},
        {"grouped chunks", otherRate, 0, {{JoinRoute::groupedChunks, true}}},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        VideoItem first = item(test::copyToNewFolder(test::clip(longSound)));
        first.duration = 2;
        first.trimStart = c.trimStart;
        VideoItem second = item(test::copyToNewFolder(test::clip(c.second)));
        second.duration = 1;

        std::vector<std::pair<JoinRoute, bool>> started;
        setRouteHookForTesting([&](JoinRoute route, bool render) {
            started.emplace_back(route, render);
            if (started.size() < c.routes.size()) throw std::runtime_error("route stopped by test");
        });
        test::StageLog log;
        QString output;
        try {
            output = join({first, second}, LayoutMode::automatic, std::nullopt, std::nullopt,
                          std::make_shared<JoinCancellationToken>(), log.callback(), {});
        } catch (const std::exception& error) {
            setRouteHookForTesting({});
            ADD_FAILURE() << describeWithCause(error).toStdString() << "\n" << log.joined().toStdString();
            continue;
        }
        setRouteHookForTesting({});
        const std::string trace = log.joined().toStdString();
        EXPECT_EQ(started, c.routes) << trace;

        // The first clip presents its sound's length from the trim on, the second its second.
        // (The ffmpeg routes start the picture up to a few frames late, the encoders' delay.)
        const double firstSeconds = 2 - c.trimStart;
        const double total = firstSeconds + 1;
        EXPECT_NEAR(movieLength(output), total, 0.15) << trace;
        EXPECT_NEAR(test::streamDuration(output, QStringLiteral("video")), total, 0.1) << trace;
        EXPECT_NEAR(test::streamDuration(output, QStringLiteral("audio")), total, 0.1) << trace;

        const test::DecodedVideo video = test::decodeVideo(output);
        const test::DecodedAudio audio = test::decodeAudio(output);
        ASSERT_FALSE(video.frames.empty()) << trace;
        ASSERT_FALSE(audio.samples.empty()) << trace;
        // The first clip's beep of its second second, after its picture ended, where it was.
        const std::optional<double> lateBeep = firstBeepFrom(audio, 1 - c.trimStart - 0.3);
        ASSERT_TRUE(lateBeep.has_value()) << trace;
        EXPECT_NEAR(*lateBeep, 1 - c.trimStart, 0.12) << "the first clip's late sound\n" << trace;
        // Its last picture stays up (no black) until its sound ends.
        EXPECT_NEAR(bandAt(video, firstSeconds - 0.3), 0.96, 0.05) << "held last picture\n" << trace;
        // Then the second clip's first picture and its first beep come together (as closely as
        // the routes stitch any two clips: the chunks' stitch starts a chunk's sound a little
        // after its picture).
        std::optional<double> secondPicture;
        for (std::size_t i = 0; i < video.times.size() && !secondPicture; ++i) {
            if (video.times[i] > firstSeconds - 0.3 && bandAt(video, video.times[i]) < 0.02) secondPicture = video.times[i];
        }
        const std::optional<double> secondBeep = firstBeepFrom(audio, firstSeconds - 0.3);
        ASSERT_TRUE(secondPicture.has_value()) << trace;
        ASSERT_TRUE(secondBeep.has_value()) << trace;
        EXPECT_NEAR(*secondPicture, firstSeconds, 0.2) << "the second clip's first picture\n" << trace;
        EXPECT_NEAR(*secondBeep, *secondPicture, 0.15) << "the second clip's first sound\n" << trace;
    }
}
