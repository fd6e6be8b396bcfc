// test-label: media
#include "Engines/Join/VideoJoinerComposition.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/Task.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <atomic>
#include <mutex>

using namespace kivo;
using namespace kivo::test;
using namespace kivo::VideoJoiner;

namespace {

// Only the path is needed. With `duration` left null the item carries no length of its own, so an
// export has to take it from the source; `trimStart` 0 and no `trimEnd` mean the whole clip.
VideoItem makeClip(const QString& path, VideoItem::Rotation rotation = VideoItem::Rotation::none,
                   std::optional<double> duration = std::nullopt, double trimStart = 0,
                   std::optional<double> trimEnd = std::nullopt) {
    const QFileInfo info(path);
    return VideoItem(path, info.fileName(), info.absolutePath(), std::nullopt, std::nullopt, {}, 0, rotation,
                     std::nullopt, duration, trimStart, trimEnd);
}

// The UUID gives each call a fresh path in the temp folder, so a test can take a file found there
// afterwards as written by its own export.
QString outputPath(const QString& name) {
    return QDir(QDir::tempPath()).filePath(name + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces) +
                                           QStringLiteral(".mp4"));
}

// The join's canvas for the 640x360 clips here, landscape or portrait.
const QSizeF kLandscape(640, 360);
const QSizeF kPortrait(360, 640);

// Shorthand for where a placement puts a point of the stored picture on the canvas.
QPointF map(const QTransform& t, double x, double y) { return t.map(QPointF(x, y)); }

}  // namespace

// A placement takes stored pixel coordinates to canvas coordinates. Following two opposite corners
// is enough to tell the turn, the scale and the offset apart. For 1080x1920 on 1920x1080 the scale
// is 1080/1920 = 0.5625, so the picture is 607.5 wide and starts at (1920 - 607.5) / 2 = 656.25,
// ending at 1263.75.
TEST(VideoJoinerCompositionTest, PlacementTurnsLeftCounterClockwiseAndFitsTheCanvas) {
    struct Case {
        const char* name;
        QSizeF natural;
        QTransform preferred;
        VideoItem::Rotation rotation;
        QSizeF canvas;
        QPointF topLeftLandsAt;       // where the stored top-left corner lands
        QPointF bottomRightLandsAt;   // where the stored bottom-right corner lands
        PixelShape pixelAspect = {};
    };
    // Qt maps x' = 360 - y and y' = x here, so the stored corner (0, 0) goes to (360, 0) and (640,
    // 360) goes to (0, 640). The offset of 360 keeps the turned picture at coordinates that are
    // not negative.
    const QTransform quarterClockwise(0, 1, -1, 0, 360, 0);  // a 640x360 picture that displays 360x640
    // The corners are those of the stored picture, so a left turn sends the top-left one to the
    // bottom-left of the canvas. Pixel shapes widen the picture before it is fitted: 720 x 64/45 =
    // 1024 fills the canvas, while 720 x 16/15 = 768 leaves 256, a bar of 128 on either side.
    const Case cases[] = {
        {"portrait on landscape", {1080, 1920}, {}, VideoItem::Rotation::none, {1920, 1080}, {656.25, 0}, {1263.75, 1080}},
        {"left fills portrait", {1920, 1080}, {}, VideoItem::Rotation::left, {1080, 1920}, {0, 1920}, {1080, 0}},
        {"right fills portrait", {1920, 1080}, {}, VideoItem::Rotation::right, {1080, 1920}, {1080, 0}, {0, 1920}},
        {"metadata quarter turn", {640, 360}, quarterClockwise, VideoItem::Rotation::none, {360, 640}, {360, 0}, {0, 640}},
        {"metadata turn undone by left", {640, 360}, quarterClockwise, VideoItem::Rotation::left, {640, 360}, {0, 0},
         {640, 360}},
        {"same size", {640, 360}, {}, VideoItem::Rotation::none, {640, 360}, {0, 0}, {640, 360}},
        // Pixels that are not square land at the picture's shown shape.
        {"PAL 16:9 fills its canvas", {720, 576}, {}, VideoItem::Rotation::none, {1024, 576}, {0, 0}, {1024, 576},
         PixelShape(64, 45)},
        {"PAL 4:3 between bars on 16:9", {720, 576}, {}, VideoItem::Rotation::none, {1024, 576}, {128, 0}, {896, 576},
         PixelShape(16, 15)},
        {"PAL 16:9 turned by its metadata", {720, 576}, QTransform(0, 1, -1, 0, 576, 0), VideoItem::Rotation::none,
         {576, 1024}, {576, 0}, {0, 1024}, PixelShape(64, 45)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QTransform placement = compositionPlacement(c.natural, c.preferred, c.rotation, c.canvas, c.pixelAspect);
        const QPointF topLeft = map(placement, 0, 0);
        // The far corner is taken from the stored size, not the shown one: the placement itself
        // has to account for the turn and the pixel shape.
        const QPointF bottomRight = map(placement, c.natural.width(), c.natural.height());
        EXPECT_NEAR(topLeft.x(), c.topLeftLandsAt.x(), 1e-6);
        EXPECT_NEAR(topLeft.y(), c.topLeftLandsAt.y(), 1e-6);
        EXPECT_NEAR(bottomRight.x(), c.bottomRightLandsAt.x(), 1e-6);
        EXPECT_NEAR(bottomRight.y(), c.bottomRightLandsAt.y(), 1e-6);
    }
    // A picture without an extent is only turned.
    EXPECT_EQ(compositionPlacement({0, 0}, {}, VideoItem::Rotation::none, {640, 360}), QTransform());
}

// A window is a start and a length in seconds, cut to what the source holds. Trims that leave
// nothing still give 1/600 s: a start of 12 in a 10 s clip is pulled back to 5999/600, just before
// the end, and an end of 1 before a start of 3 keeps the start. An end of 30 is cut to 10, so 4 to
// 30 gives a length of 6.
TEST(VideoJoinerCompositionTest, WindowsFollowTrimsAndFallBackToTheSourceDuration) {
    struct Case {
        const char* name;
        std::optional<double> duration;
        double trimStart;
        std::optional<double> trimEnd;
        // The length of the source itself, passed beside the item's own `duration`. It decides the
        // window when the item has neither a duration nor an end: 10 - 2 = 8.
        double assetDuration;
        double start;
        double length;
    };
    const Case cases[] = {
        {"trimmed 2-5", 10.0, 2, 5.0, 10, 2, 3},
        {"start beyond the end", 10.0, 12, std::nullopt, 10, 5999.0 / 600, 1.0 / 600},
        {"end before start", 10.0, 3, 1.0, 10, 3, 1.0 / 600},
        {"whole clip", 10.0, 0, std::nullopt, 10, 0, 10},
        {"end past the source", 10.0, 4, 30.0, 10, 4, 6},
        {"no end and no duration: the source's own", std::nullopt, 2, std::nullopt, 10, 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is only a name for the item; the source's length comes in as a number, so no
        // media is made for these cases.
        const ClipWindow window =
            compositionWindow(makeClip(QStringLiteral("/x.mp4"), VideoItem::Rotation::none, c.duration, c.trimStart,
                                       c.trimEnd),
                              c.assetDuration);
        EXPECT_NEAR(window.start, c.start, 1e-9);
        EXPECT_NEAR(window.length, c.length, 1e-9);
    }
}

// The silent clip sits in the middle so that a track which merely appended the sound there is
// would show it: the third clip's sound would then start at 2 s instead of 4 s.
TEST(VideoJoinerCompositionTest, ThreeClipsReportTheProgressSequenceAndKeepSoundInSyncAcrossASilentClip) {
    const QString withAudio = fixture(Fixture::landscape25);
    const QString silent = fixture(Fixture::noAudio);
    ASSERT_FALSE(withAudio.isEmpty());
    ASSERT_FALSE(silent.isEmpty());
    const std::vector<VideoItem> clips{makeClip(withAudio), makeClip(silent), makeClip(withAudio)};
    std::vector<double> progress;
    std::vector<QString> stages;
    std::mutex mutex;
    const QString output = outputPath(QStringLiteral("three"));
    // No item has a duration, so the lengths come from the sources. `true` asks for the
    // composition rather than the passthrough, as the stage line checked below shows.
    const QString result = exportWithComposition(
        clips, output, kLandscape, true, 25,
        [&](const QString& line) { stages.push_back(line); },
        [&](double value) {
            // The lock covers progress that arrives on a thread other than the caller's. The
            // values are read without it further down, after the export has returned.
            std::lock_guard lock(mutex);
            progress.push_back(value);
        });
    EXPECT_EQ(result, output);
    EXPECT_EQ(stages, std::vector<QString>{QStringLiteral("AVFoundation export: composition")});
    // Four fixed reports come before the export's own, so at least five are needed for both loops
    // below to have something to check; the assert also keeps the indexing in range.
    ASSERT_GE(progress.size(), 5u);
    // 0.02 is reported at the start, then the three clips move it on by 0.18 each, up to 0.60.
    const std::vector<double> expected{0.02, 0.24, 0.42, 0.60};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(progress[i], expected[i], 1e-9) << i;
    // The rest belongs to the export, which fills 0.72 to 1.0 and may repeat a value but not go
    // back. Its first report has no earlier one of its phase to be compared with.
    for (size_t i = expected.size(); i < progress.size(); ++i) {
        EXPECT_GE(progress[i], 0.72);
        EXPECT_LE(progress[i], 1.0);
        if (i > expected.size()) {
            EXPECT_GE(progress[i], progress[i - 1]);
        }
    }

    const QJsonObject video = firstStreamJson(output, QStringLiteral("video"));
    EXPECT_EQ(video.value(QStringLiteral("width")).toInt(), 640);
    EXPECT_EQ(video.value(QStringLiteral("height")).toInt(), 360);
    EXPECT_EQ(video.value(QStringLiteral("avg_frame_rate")).toString(), QStringLiteral("25/1"));
    // Three clips of 2 s. The sound must run the full 6 s although the middle clip has none.
    EXPECT_NEAR(streamDuration(output, QStringLiteral("audio")), 6.0, 0.03);
    const DecodedAudio audio = decodeAudio(output);
    // The spans stay 0.05 to 0.1 s inside the cuts, so that what the lossy sound encoder smears
    // across a cut counts neither as sound nor as silence.
    EXPECT_GT(peak(audio, 0.1, 1.9), 0.05);
    EXPECT_LT(peak(audio, 2.05, 3.95), 1e-3);
    EXPECT_GT(peak(audio, 4.1, 5.9), 0.05);
    // Starts inside the silent clip and walks to the first sample that can be heard. It must lie
    // at the cut at 4 s, give or take one AAC frame of 1024 samples. If no sound follows, the walk
    // stops at the end of the samples and the check fails.
    size_t first = static_cast<size_t>(3.5 * audio.sampleRate);
    while (first < audio.samples.size() && std::abs(audio.samples[first]) < 1e-3) ++first;
    EXPECT_NEAR(audio.startTime + static_cast<double>(first) / audio.sampleRate, 4.0, 1024.0 / audio.sampleRate);
}

// Seconds 2 to 5 at 25 frames per second make 75 frames. The count alone would not show a window
// taken from the wrong place, so the first frame's own time is read as well.
TEST(VideoJoinerCompositionTest, TrimmedClipContributesItsWindowFromItsFirstFrame) {
    ClipSpec spec;
    spec.seconds = 10;
    spec.gop = 50;
    const QString source = clip(spec);
    ASSERT_FALSE(source.isEmpty());
    const QString output = outputPath(QStringLiteral("trim"));
    exportWithComposition({makeClip(source, VideoItem::Rotation::none, 10.0, 2, 5.0)}, output,
                           kLandscape, true, 25, {}, {});
    const DecodedVideo video = decodeVideo(output);
    ASSERT_FALSE(video.frames.empty());
    EXPECT_NEAR(static_cast<double>(video.frames.size()), 75, 1);
    EXPECT_NEAR(streamDuration(output, QStringLiteral("video")), 3.0, 1.0 / 25 + 1e-3);
    // Rows 336 to 339 of the 360, the strip from which the source's time is read back. The first
    // exported frame must show 2.0 s, the trim's start, not the start of the source.
    const QRect band(0, 360 - 360 / 16 - 2, 640, 4);
    EXPECT_NEAR(bandTime(video.frames.front(), band, 25, 10), 2.0, 1e-6);
}

// Here the turn is checked in decoded pixels, with the red box in the stored picture's top-left
// corner as the mark. Looking at the opposite corner too rules out a picture that is red in both
// places.
TEST(VideoJoinerCompositionTest, TurnedAndRotatedClipsLandAsTheyAreShown) {
    struct Case {
        const char* name;
        QString source;
        VideoItem::Rotation rotation;
        QPoint red;      // inside the marked corner as shown
        QPoint notRed;   // the opposite corner
    };
    const Case cases[] = {
        // The top-left box of a landscape clip turned left ends bottom-left.
        {"turned left", fixture(Fixture::landscape25), VideoItem::Rotation::left, {10, 630}, {350, 10}},
        // Stored landscape shown a quarter turn by its display matrix: the box lands where a
        // player shows it (ffprobe's rotation counts counter-clockwise).
        displayRotation(fixture(Fixture::rotated90)) == 90
            ? Case{"rotated by metadata", fixture(Fixture::rotated90), VideoItem::Rotation::none, {10, 630}, {350, 10}}
            : Case{"rotated by metadata", fixture(Fixture::rotated90), VideoItem::Rotation::none, {350, 10}, {10, 630}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.source.isEmpty());
        const QString output = outputPath(QStringLiteral("turn"));
        // The item is 2 s long but trimmed to 0.4 s: one decoded frame is enough to judge the
        // turn, so the export is kept short.
        exportWithComposition({makeClip(c.source, c.rotation, 2.0, 0, 0.4)}, output,
                               kPortrait, true, 25, {}, {});
        const DecodedVideo video = decodeVideo(output, 1);
        ASSERT_EQ(video.frames.size(), 1u);
        const QImage& picture = video.frames.front();
        ASSERT_EQ(picture.size(), QSize(360, 640));  // filled: no bars
        // The turn is in the pixels now. A display rotation left in the file would make a player
        // turn the picture a second time.
        EXPECT_EQ(displayRotation(output), 0);
        EXPECT_TRUE(isRed(picture.pixelColor(c.red))) << picture.pixelColor(c.red).name().toStdString();
        EXPECT_FALSE(isRed(picture.pixelColor(c.notRed)));
        // The whole canvas is picture: the corners and edge middles are not bars.
        int blackCorners = 0;
        // Bars lie on two opposite sides and so would blacken all four corners together. Fewer
        // black corners can be the picture's own content and are let through.
        for (QPoint p : {QPoint(2, 2), QPoint(357, 2), QPoint(2, 637), QPoint(357, 637)}) {
            blackCorners += isBlack(picture.pixelColor(p)) ? 1 : 0;
        }
        EXPECT_LT(blackCorners, 4);
    }
}

TEST(VideoJoinerCompositionTest, PassthroughCopiesCompatibleClipsAndKeepsTheirOrientation) {
    const QString rotated = fixture(Fixture::rotated90);
    ASSERT_FALSE(rotated.isEmpty());
    // The user's quarter turn is not applied by a copy.
    const std::vector<VideoItem> clips{makeClip(rotated, VideoItem::Rotation::right, 2.0), makeClip(rotated, {}, 2.0)};
    std::vector<QString> stages;
    double last = 0;
    const QString output = outputPath(QStringLiteral("pass"));
    // `false` selects the passthrough, which the stage line confirms. The canvas and frame rate
    // are still passed, though the packets are copied.
    exportWithComposition(clips, output, kPortrait, false, 25,
                           [&](const QString& line) { stages.push_back(line); }, [&](double p) { last = p; });
    EXPECT_EQ(stages, std::vector<QString>{QStringLiteral("AVFoundation export: passthrough")});
    EXPECT_GE(last, 0.66);
    EXPECT_EQ(displayRotation(output), displayRotation(rotated));
    const QJsonObject source = firstStreamJson(rotated, QStringLiteral("video"));
    const QJsonObject copy = firstStreamJson(output, QStringLiteral("video"));
    // ffprobe writes the frame count and bit rate as strings, hence the detour through `toString`.
    // Twice the frames at nearly the same bit rate, within a tenth, is what a copy gives; the
    // width stays the stored one, not the turned one.
    EXPECT_EQ(copy.value(QStringLiteral("nb_frames")).toString().toInt(),
              2 * source.value(QStringLiteral("nb_frames")).toString().toInt());
    EXPECT_EQ(copy.value(QStringLiteral("width")), source.value(QStringLiteral("width")));
    EXPECT_NEAR(copy.value(QStringLiteral("bit_rate")).toString().toDouble(),
                source.value(QStringLiteral("bit_rate")).toString().toDouble(),
                0.1 * source.value(QStringLiteral("bit_rate")).toString().toDouble());
}

// Cancels at two moments: from the progress callback while the composition is still being built,
// and from the test's thread once the export is running. Both must end in CancellationError with
// no file left at the output path.
TEST(VideoJoinerCompositionTest, CancellingThroughTheTokenLeavesNoOutput) {
    ClipSpec spec;
    spec.seconds = 10;
    spec.gop = 50;
    const QString source = clip(spec);
    ASSERT_FALSE(source.isEmpty());
    for (bool beforeExport : {false, true}) {
        SCOPED_TRACE(beforeExport);
        const QString output = outputPath(QStringLiteral("cancel"));
        auto token = std::make_shared<JoinCancellationToken>();
        // Set on the task's thread and read on the test's, hence atomic.
        std::atomic<bool> exporting{false};
        auto handle = Task::run([&] {
            // The token is not an argument of the export; it is found through this task-local
            // binding, which therefore has to be made inside the task and last until the export
            // returns.
            TaskLocal<std::shared_ptr<JoinCancellationToken>>::Binding bind(JoinCancellationContext::token, token);
            exportWithComposition({makeClip(source, {}, 10.0)}, output, kLandscape,
                                   true, 25, {}, [&](double p) {
                                       // With a single clip the build ends at 0.6 and the export's
                                       // share begins at 0.72, so this cancels between the two.
                                       // The 1e-9 allows for rounding in the reported value.
                                       if (beforeExport && p >= 0.6 - 1e-9) token->cancel();
                                       // One twentieth into the export's share: 0.72 + 0.28 x 0.05
                                       // = 0.734. By then the export is under way.
                                       if (p >= 0.72 + 0.28 * 0.05) exporting = true;
                                   });
        });
        if (!beforeExport) {
            // Also ends when the task finishes by itself, so an export that fails early shows up
            // at `result()` below instead of leaving the test waiting forever.
            while (!exporting && !handle.waitFor(std::chrono::milliseconds(10))) {
            }
            token->cancel();
        }
        EXPECT_THROW(handle.result(), CancellationError);
        EXPECT_FALSE(QFile::exists(output));
    }
}

TEST(VideoJoinerCompositionTest, RefusesAnOutputThatIsOneOfTheClips) {
    const QString source = clip(ClipSpec{});
    ASSERT_FALSE(source.isEmpty());
    // The bytes are kept from before the call, since the refusal has to come before the clip is
    // opened for writing; an error thrown after that would leave a damaged source.
    const QByteArray before = [&] {
        QFile file(source);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    EXPECT_THROW(exportWithComposition({makeClip(source)}, source, kLandscape, true, 25,
                                        {}, {}),
                 VideoJoinerError);
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
}
