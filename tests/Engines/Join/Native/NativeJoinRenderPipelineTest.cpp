// test-label: media
#include "Engines/Join/Native/NativeJoinRenderPipeline.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/FileOps.h"
#include "Platform/Media/AssetReader.h"
#include "Platform/Media/AssetWriter.h"
#include "Engines/Join/Native/NativeAudioWriter.h"
#include "Engines/Join/Native/NativeJoinSegmentReader.h"
#include "Engines/Join/VideoJoinerInternal.h"
#include "Engines/Join/Native/VideoJoinerNative.h"
#include "Models/VideoJoinerTypes.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

using namespace kivo;
using kivo::test::readAll;
using kivo::test::Fixture;

namespace {

// Asks for a temporary folder on each call, so a test keeps the returned path instead of calling
// again for the same file.
QString outputPath(const QString& name) { return QDir(test::makeTempFolder()).filePath(name); }

// Trim times are seconds in the clip; the offset is where the segment starts on the joined
// timeline. Without a trim end the segment runs to the end of the clip.
NativeJoinSegmentReader::Configuration segment(const QString& url, double trimStart = 0,
                                               std::optional<double> trimEnd = std::nullopt,
                                               MediaTime offset = MediaTime::zero()) {
    NativeJoinSegmentReader::Configuration configuration;
    configuration.url = url;
    configuration.trimStart = trimStart;
    configuration.trimEnd = trimEnd;
    configuration.timelineOffset = offset;
    return configuration;
}

// Passes only for the joiner's own error type with the expected code. Another exception derived
// from std::exception, or none at all, is recorded as a failure, so a wrong kind of error cannot
// pass for the right one.
template <typename Code, typename Fn>
void expectEnumError(Fn&& fn, Code code) {
    try {
        fn();
        ADD_FAILURE() << "no error thrown";
    } catch (const EnumError<VideoJoinerError, VideoJoinerErrorCode>& error) {
        EXPECT_EQ(error.value(), code);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
    }
}

// Where the red marked corner of a picture shows inside its non-black area: "top-left",
// "top-right", "bottom-left", "bottom-right" or "none".
QString markedCorner(const Frame& frame) {
    // The box starts inside out, so the first non-black pixel sets all four sides. If there is
    // none, right stays at -1, which the check below the loops relies on.
    int left = frame.width(), top = frame.height(), right = -1, bottom = -1;
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            const std::uint8_t* p = frame.pixel(x, y);
            // Compression leaves black slightly off zero, so values below 16 in all three colour
            // bytes still count as the bars around the picture.
            if (p[0] < 16 && p[1] < 16 && p[2] < 16) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) return QStringLiteral("none");
    // Samples a point given as a fraction of the box. The bytes are in blue, green, red order, so
    // p[2] is red; the wide limits allow for colour shifts from scaling and encoding.
    const auto red = [&](double fx, double fy) {
        const std::uint8_t* p = frame.pixel(left + static_cast<int>(fx * (right - left)),
                                            top + static_cast<int>(fy * (bottom - top)));
        return p[2] > 180 && p[1] < 80 && p[0] < 80;
    };
    // 5% in from the edges avoids blended border pixels and still falls well inside the mark,
    // which covers a quarter of each side.
    const double a = 0.05, b = 0.95;
    if (red(a, a)) return QStringLiteral("top-left");
    if (red(b, a)) return QStringLiteral("top-right");
    if (red(a, b)) return QStringLiteral("bottom-left");
    if (red(b, b)) return QStringLiteral("bottom-right");
    return QStringLiteral("none");
}

// A frame with a red quarter in its top-left corner on gray.
Frame markedFrame(int width, int height) {
    Frame frame(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = frame.pixel(x, y);
            // Whole-number division: a 96x54 frame gets a mark of 24x13 pixels. The gray around it
            // is bright enough for markedCorner to count it as picture, so the box spans the whole
            // frame and not just the mark.
            const bool mark = x < width / 4 && y < height / 4;
            p[0] = mark ? 0 : 128;
            p[1] = mark ? 0 : 128;
            p[2] = mark ? 255 : 128;
            p[3] = 255;
        }
    }
    return frame;
}

// Stricter than the limit in markedCorner, as it is used on frames that were drawn but not
// encoded. The alpha check makes sure the bars are opaque black and not unpainted transparent
// pixels.
bool isBlack(const Frame& frame, int x, int y) {
    const std::uint8_t* p = frame.pixel(x, y);
    return p[0] < 8 && p[1] < 8 && p[2] < 8 && p[3] == 255;
}

// A 25 fps join into `output` on a canvas of that size.
NativeJoinRenderPipeline::Configuration configurationFor(const QString& output, QSizeF renderSize,
                                                         bool copyCompatibleAudio = true) {
    // The clips are left empty for the test to fill; rendering without any is an error.
    NativeJoinRenderPipeline::Configuration configuration;
    configuration.outputURL = output;
    configuration.renderSize = renderSize;
    configuration.frameRate = 25;
    configuration.copyCompatibleAudio = copyCompatibleAudio;
    return configuration;
}

}  // namespace

// ---- segment reader ---------------------------------------------------------------------------

TEST(NativeJoinSegmentReader, ClampsTheWindowAtTimescale600) {
    const QString clip = test::fixture(Fixture::landscape25);  // 2 s
    struct Case {
        double trimStart;
        std::optional<double> trimEnd;
        MediaTime start;
        MediaTime duration;
    };
    // The clip has 1200 ticks. A start of -3 becomes 0, and a start of 5 falls back to 1.999 s
    // with 0.001 s left. An end before the start also gives 0.001 s, so the length stays positive.
    // One third of a second is tick 200, leaving 600 - 200 = 400 up to 1.0, and an end of 9 is cut
    // to 2 s: 1200 - 300 = 900.
    const Case cases[] = {
        {-3, std::nullopt, MediaTime(0, 600), MediaTime(1200, 600)},
        {5, std::nullopt, MediaTime::fromSeconds(1.999), MediaTime::fromSeconds(0.001)},
        {1.5, 0.5, MediaTime(900, 600), MediaTime::fromSeconds(0.001)},
        {1.0 / 3.0, 1.0, MediaTime(200, 600), MediaTime(400, 600)},
        {0.5, 9.0, MediaTime(300, 600), MediaTime(900, 600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trimStart);
        const auto reader = NativeJoinSegmentReader::make(segment(clip, c.trimStart, c.trimEnd));
        EXPECT_EQ(reader->sourceStart(), c.start);
        // At 600 ticks a second a 25 fps frame is exactly 24 ticks, so offsets built from whole
        // frames add up without rounding.
        EXPECT_EQ(reader->sourceStart().timescale, 600);
        EXPECT_EQ(reader->duration(), c.duration);
        EXPECT_EQ(reader->duration().timescale, 600);
    }
}

TEST(NativeJoinSegmentReader, MovesVideoAndAudioOntoTheJoinedTimeline) {
    const auto reader = NativeJoinSegmentReader::make(
        segment(test::fixture(Fixture::landscape25), 1.0, std::nullopt, MediaTime(3000, 600)));  // at 5 s
    ASSERT_NE(reader->audioReaderOutput(), nullptr);
    // The reader has to be started before samples are asked for.
    reader->start();
    const auto first = reader->nextVideoSampleBuffer();
    ASSERT_TRUE(first && first->hasImageBuffer());
    // The sample at 1.0 s in the clip lands at the offset, 3000 / 600 = 5 s: the trim start is
    // taken off and the offset added.
    EXPECT_NEAR(first->presentationTime.seconds(), 5.0, 1e-6);
    // The picture is the clip's frame at 1.0 s.
    const std::uint8_t* band = first->imageBuffer.pixel(320, 350);
    // The fixture's band colour encodes the frame's time, so it proves which picture was read even
    // though the time was rewritten. The tolerance of 12 allows for lossy encoding.
    const QColor expected = test::frameTimeColor(1.0);
    EXPECT_NEAR(band[2], expected.red(), 12);
    EXPECT_NEAR(band[1], expected.green(), 12);
    int frames = 1;
    MediaTime last = first->presentationTime;
    while (auto sample = reader->nextVideoSampleBuffer()) {
        ++frames;
        last = sample->presentationTime;
    }
    // 1 s is left of the 2 s clip, at 25 fps: 25 frames, the first one included, all before 5 + 1
    // = 6 s.
    EXPECT_EQ(frames, 25);
    EXPECT_LT(last.seconds(), 6.0);

    const auto audio = reader->nextAudioSampleBuffer();
    ASSERT_TRUE(audio && audio->packet);
    // An AAC packet of 1024 samples at 48 kHz lasts about 21.3 ms, so the first one may start up
    // to that much away from the cut.
    EXPECT_NEAR(audio->presentationTime.seconds(), 5.0, 0.025);
    // A sample may come without a decode time. When it has one, it must have been moved by the
    // same offset as the presentation time.
    if (audio->decodeTime.isValid()) {
        EXPECT_NEAR(audio->decodeTime.seconds(), audio->presentationTime.seconds(), 0.05);
    }
}

// A transport stream's clock starts at 1.4 s and its only key frame is its first picture: the
// segment counts from the stream's own start, reads from there (a seek could pass the key frame)
// and hands out every picture, and its sound as an MP4 holds it (no ADTS header).
TEST(NativeJoinSegmentReader, ReadsATransportStreamFromItsOwnStart) {
    test::ClipSpec small;
    small.width = 320;
    small.height = 180;
    small.seconds = 2;
    // Uses the same encoded clip in another container, so what differs is the stream's start time
    // and the form of its audio.
    const QString ts = test::transportStreamCopy(test::clip(small), test::makeTempFolder(), QStringLiteral("late.ts"));
    const auto reader = NativeJoinSegmentReader::make(segment(ts, 0, std::nullopt, MediaTime(600, 600)));  // at 1 s
    reader->start();
    const auto first = reader->nextVideoSampleBuffer();
    ASSERT_TRUE(first && first->hasImageBuffer());
    // The picture leads the clip by as much as it does in the stream (under a frame).
    EXPECT_GE(first->presentationTime.seconds(), 1.0);
    // One frame at 25 fps lasts 0.04 s, which bounds the lead to less than a frame after the 1 s
    // offset.
    EXPECT_LT(first->presentationTime.seconds(), 1.04);
    int frames = 1;
    while (reader->nextVideoSampleBuffer()) ++frames;
    // 2 s at 25 fps. Losing the key frame at the start would leave the pictures that depend on it
    // undecodable, and the count would drop.
    EXPECT_EQ(frames, 50);

    const auto audio = reader->nextAudioSampleBuffer();
    ASSERT_TRUE(audio && audio->packet && audio->packet->size > 2);
    EXPECT_NEAR(audio->presentationTime.seconds(), 1.0, 0.001);
    // An ADTS header begins with a sync word whose first byte is 0xFF. An MP4 holds bare AAC
    // packets, so a header left in place would end up as sound data.
    EXPECT_NE(audio->packet->data[0], 0xFF) << "an ADTS header is left";
    // The header that went away carried the codec setup, so the format has to carry it as
    // extradata instead, or a decoder could not be configured.
    const auto format = NativeJoinSegmentReader::bareAacFormat(audio->format);
    ASSERT_TRUE(format && format->parameters);
    // AAC LC, 48 kHz, stereo.
    ASSERT_EQ(format->parameters->extradata_size, 2);
    // The two bytes 0x11 0x90 are the bits 00010 0011 0010 000: object type 2 (LC), rate index 3
    // (48000 Hz) and 2 channels, then three zero bits.
    EXPECT_EQ(format->parameters->extradata[0], 0x11);
    EXPECT_EQ(format->parameters->extradata[1], 0x90);
}

TEST(NativeJoinSegmentReader, ClipWithoutAudioAndRetimingKeepsInvalidDecodeTimes) {
    // A clip without sound is no error: the output is null, the track is unset and asking for
    // audio samples gives none, so callers have to check the output before using it.
    const auto reader = NativeJoinSegmentReader::make(segment(test::fixture(Fixture::noAudio)));
    EXPECT_EQ(reader->audioReaderOutput(), nullptr);
    EXPECT_FALSE(reader->sourceAudioTrack().has_value());
    reader->start();
    EXPECT_FALSE(reader->nextAudioSampleBuffer().has_value());

    MediaSample sample;
    sample.presentationTime = MediaTime(10, 600);
    sample.duration = MediaTime(24, 600);
    // The offset is added to the presentation time, 10 + 1200 = 1210, and the duration stays. The
    // sample's decode time was not set, and it must remain invalid instead of turning into a
    // made-up time.
    const MediaSample moved = NativeJoinSegmentReader::retimed(sample, MediaTime(1200, 600));
    EXPECT_EQ(moved.presentationTime, MediaTime(1210, 600));
    EXPECT_FALSE(moved.decodeTime.isValid());
    EXPECT_EQ(moved.duration, MediaTime(24, 600));
}

TEST(NativeJoinSegmentReader, Failures) {
    // No video track, and no positive length: missingTrack. Not media: the loading error itself.
    expectEnumError([] { NativeJoinSegmentReader::make(segment(test::fixture(Fixture::audioOnly))); },
                    VideoJoinerErrorCode::missingTrack);
    // The narrower VideoJoinerError is tried first: wrapping the loading error in it would be a
    // failure, while another Error is the expected result and needs no check.
    try {
        NativeJoinSegmentReader::make(segment(test::fixture(Fixture::notAVideo)));
        ADD_FAILURE() << "no error";
    } catch (const VideoJoinerError&) {
        ADD_FAILURE() << "a loading error should pass unchanged";
    } catch (const Error&) {
    }
}

// ---- frame drawing ----------------------------------------------------------------------------

TEST(NativeJoinRenderPipeline, DrawsFramesFittedAndTurned) {
    struct Case {
        const char* name;
        QSize source;
        QSizeF canvas;
        // Degrees counter-clockwise, applied after the display matrix; -90 is a clockwise turn.
        int rotation;
        // The file's own display matrix. The one used below maps (x, y) to (36 - y, x), so the
        // stored top-left corner lands at (36, 0), the top right. A further user turn of 90 brings
        // it back to the top left.
        QTransform preferred;
        QString corner;
        int blackRows;     // black bands above and below (0: none)
        int blackColumns;  // black bands left and right
        // The shape of one pixel, taken into account before fitting. With 64:45 a 90x72 picture is
        // 90 x 64 / 45 = 128 wide and fills 128x72. With 16:15 it is 96 wide, leaving (128 - 96) /
        // 2 = 16 black columns on each side.
        PixelShape pixelAspect = {};
    };
    // A 1920x1080 picture on a 1080x1920 canvas, scaled down 20 times: 96x54 on 54x96 becomes
    // 54x30.375 with 32.8 rows of black above and below.
    const Case cases[] = {
        {"fit landscape on portrait", {96, 54}, {54, 96}, 0, {}, "top-left", 32, 0},
        {"quarter turn fills the canvas", {96, 54}, {54, 96}, 90, {}, "bottom-left", 0, 0},
        {"left is counter-clockwise", {64, 36}, {64, 36}, 90, {}, "bottom-left", 0, 21},
        {"right is clockwise", {64, 36}, {64, 36}, -90, {}, "top-right", 0, 21},
        {"half turn", {64, 36}, {64, 36}, 180, {}, "bottom-right", 0, 0},
        {"small frame enlarged", {16, 9}, {64, 36}, 0, {}, "top-left", 0, 0},
        // Stored sideways, displayed turned a quarter clockwise.
        {"display matrix first", {64, 36}, {36, 64}, 0, QTransform(0, 1, -1, 0, 36, 0), "top-right", 0, 0},
        {"display matrix then the user's turn", {64, 36}, {64, 36}, 90, QTransform(0, 1, -1, 0, 36, 0),
         "top-left", 0, 0},
        // A PAL DVD picture (720x576, here an eighth of it) drawn at its shown shape.
        {"16:9 pixels fill a 16:9 canvas", {90, 72}, {128, 72}, 0, {}, "top-left", 0, 0, PixelShape(64, 45)},
        {"4:3 pixels between bars on 16:9", {90, 72}, {128, 72}, 0, {}, "top-left", 0, 16, PixelShape(16, 15)},
        {"16:9 pixels turned fill a 9:16 canvas", {90, 72}, {72, 128}, 90, {}, "bottom-left", 0, 0,
         PixelShape(64, 45)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Frame drawn = NativeJoinRenderPipeline::renderBuffer(markedFrame(c.source.width(), c.source.height()),
                                                                   c.canvas, c.rotation, c.preferred, c.pixelAspect);
        // The result has the canvas size whatever the source's shape; the picture is fitted inside
        // and the rest is black.
        ASSERT_EQ(drawn.size(), c.canvas.toSize());
        EXPECT_EQ(markedCorner(drawn), c.corner);
        // Rows are sampled a little away from the edge, where picture and bar blend. For 32 rows
        // on a height of 96 the probes are row 30 and row 65 (the picture ends near 63.2), and row
        // 34 must show picture.
        if (c.blackRows > 0) {
            EXPECT_TRUE(isBlack(drawn, drawn.width() / 2, c.blackRows - 2));
            EXPECT_TRUE(isBlack(drawn, drawn.width() / 2, drawn.height() - c.blackRows + 1));
            EXPECT_FALSE(isBlack(drawn, drawn.width() / 2, c.blackRows + 2));
        } else if (c.blackColumns > 0) {
            // The turned 64x36 picture shrinks to 20.25x36, so its bars are (64 - 20.25) / 2 =
            // 21.875 columns wide. The table holds the whole number, and the probes at 19, 44 and
            // 23 keep clear of the blended edge.
            EXPECT_TRUE(isBlack(drawn, c.blackColumns - 2, drawn.height() / 2));
            EXPECT_TRUE(isBlack(drawn, drawn.width() - c.blackColumns + 1, drawn.height() / 2));
            EXPECT_FALSE(isBlack(drawn, c.blackColumns + 2, drawn.height() / 2));
        } else {
            // No bars expected: two opposite corners showing picture mean it reaches all four
            // sides.
            EXPECT_FALSE(isBlack(drawn, 0, 0));
            EXPECT_FALSE(isBlack(drawn, drawn.width() - 1, drawn.height() - 1));
        }
    }
}

// ---- render -----------------------------------------------------------------------------------

TEST(NativeJoinRenderPipeline, JoinsTwoClipsWithCopiedAudioAbutting) {
    const QString clip = test::fixture(Fixture::landscape25);
    const QString output = outputPath("joined.mp4");
    NativeJoinRenderPipeline::Configuration configuration = configurationFor(output, QSizeF(640, 360));
    // makeNativeSegments advances this by each clip's length, so afterwards it holds the total
    // length of the join.
    MediaTime offset = MediaTime::zero();
    configuration.clips = VideoJoiner::makeNativeSegments(
        {VideoItem(clip, "a", QFileInfo(clip).path(), std::nullopt, std::nullopt, {}, 0),
         VideoItem(clip, "b", QFileInfo(clip).path(), std::nullopt, std::nullopt, {}, 1)},
        offset);
    ASSERT_EQ(configuration.clips.size(), 2u);
    // Neither a trim end nor a loaded duration: the file's own length.
    EXPECT_EQ(configuration.clips[1].timelineOffset, MediaTime(1200, 600));
    // Two clips of 1200 ticks each, so the second starts where the first ends and the total is 4
    // s.
    EXPECT_EQ(offset, MediaTime(2400, 600));

    QStringList lines;
    std::vector<double> fractions;
    EXPECT_EQ(NativeJoinRenderPipeline().render(
                  configuration, [&](double f) { fractions.push_back(f); },
                  [&](const QString& line) { lines << line; }),
              output);
    // The whole log is compared, which fixes the order of the stages: readers are created before
    // the writer, the inputs are configured before it starts, and both video segments are drained
    // before it finishes.
    EXPECT_EQ(lines, QStringList({"Native Join: readers created count=2", "Native Join: reader started",
                                  "Native Join: create writer",
                                  "Native Join: audio format id=1633772320 channels=2 rate=48000.0 copy=true",
                                  "Native Join: audio format id=1633772320 channels=2 rate=48000.0 copy=true",
                                  "Native Join: writer inputs configured audio=true", "Native Join: writer started",
                                  "Native Join: video segment 1/2 drained", "Native Join: video segment 2/2 drained",
                                  "Native Join: writer finished"}));
    ASSERT_FALSE(fractions.empty());
    // Progress may repeat a value but must not step back, and it ends at exactly 1.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    // Video: 100 frames; the frame at 2.0 s is the second clip's first frame.
    const std::vector<MediaSample> frames = readAll(output, MediaType::video);
    // Two clips of 2 s at 25 fps; a frame lost or doubled at the seam would change the count.
    ASSERT_EQ(frames.size(), 100u);
    // The last frame of the first clip and the first two of the second, where a wrong offset would
    // show.
    for (const double t : {1.96, 2.0, 2.04}) {
        SCOPED_TRACE(t);
        const auto it = std::find_if(frames.begin(), frames.end(), [&](const MediaSample& s) {
            // The window of 5 ms is far below the 40 ms frame distance, so at most one frame can
            // match.
            return std::abs(s.presentationTime.seconds() - t) < 0.005;
        });
        ASSERT_NE(it, frames.end());
        const std::uint8_t* band = it->imageBuffer.pixel(320, 352);
        const QColor color(band[2], band[1], band[0]);
        // The colour is matched against frame times from both ends of the clip, so a frame from
        // the wrong side of the seam is recognised. At 2.04 the expected source time is 0.04.
        EXPECT_NEAR(test::nearestFrameTime(color, {t >= 2.0 ? t - 2.0 : t, 1.92, 1.96, 0.0, 0.04, 0.08}),
                    t >= 2.0 ? t - 2.0 : t, 1e-9);
    }

    // Audio: copied AAC, a packet starting at 2.0 s, as long as the video.
    const std::vector<MediaSample> audio = readAll(output, MediaType::audio);
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio.front().format->parameters->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(audio.front().format->parameters->sample_rate, 48000);
    // The second clip's first packet must start at its offset. A gap or an overlap carried over
    // from the first clip's last packet would move it.
    EXPECT_TRUE(std::any_of(audio.begin(), audio.end(), [](const MediaSample& s) {
        return std::abs(s.presentationTime.seconds() - 2.0) < 0.001;
    }));
    // The last packet starts one packet length before the end: 4 - 0.0213 is about 3.98 s.
    EXPECT_NEAR(audio.back().presentationTime.seconds(), 3.98, 0.03);

    // The join engine's checks accept it.
    QStringList checks;
    // The validator reports by throwing; its lines are collected so that a failure can show what
    // it checked.
    EXPECT_NO_THROW(VideoJoiner::validateJoinedOutput(output, 25, QSizeF(640, 360),
                                                      [&](const QString& line) { checks << line; }))
        << checks.join('\n').toStdString();
}

TEST(NativeJoinRenderPipeline, AudioDecidedOnTheFirstClip) {
    struct Case {
        const char* name;
        Fixture first;
        bool copy;
        // The copy= value in the line describes the clip's format, not the setting: the row with
        // copying off still expects copy=true.
        QString audioLine;  // empty: none expected
        bool fails;
        bool outputHasAudio;
    };
    // Sound is either copied or the join fails: the mono 44.1 kHz first clip and the switched-off
    // copying both end in exportFailed. A first clip without sound does not, as long as a later
    // clip has some.
    const Case cases[] = {
        {"mono 44.1 kHz first clip", Fixture::monoAudio44100, true,
         "Native Join: audio format id=1633772320 channels=1 rate=44100.0 copy=false", true, false},
        {"copying off", Fixture::landscape25, false,
         "Native Join: audio format id=1633772320 channels=2 rate=48000.0 copy=true", true, false},
        // A silent first clip no longer drops the sound of the others: it gets silence.
        {"silent first clip", Fixture::noAudio, true, {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString output = outputPath("audio.mp4");
        NativeJoinRenderPipeline::Configuration configuration = configurationFor(output, QSizeF(320, 180), c.copy);
        // One second from each clip, the second placed at 600 / 600 = 1 s.
        configuration.clips = {segment(test::fixture(c.first), 0, 1.0),
                               segment(test::fixture(Fixture::landscape25), 0, 1.0, MediaTime(600, 600))};
        QStringList lines;
        const auto run = [&] { NativeJoinRenderPipeline().render(configuration, {}, [&](const QString& l) { lines << l; }); };
        if (c.fails) {
            expectEnumError(run, VideoJoinerErrorCode::exportFailed);
            // The failure must not leave a file behind that could be mistaken for a finished join.
            EXPECT_FALSE(QFileInfo::exists(output));
        } else {
            run();
            EXPECT_TRUE(lines.contains(c.outputHasAudio ? "Native Join: writer inputs configured audio=true"
                                                        : "Native Join: writer inputs configured audio=false"));
            EXPECT_EQ(readAll(output, MediaType::audio).empty(), !c.outputHasAudio);
            // Two segments of 1 s at 25 fps give 50 frames, whether or not the first brought
            // sound.
            EXPECT_EQ(readAll(output, MediaType::video).size(), 50u);
        }
        if (!c.audioLine.isEmpty()) {
            ASSERT_FALSE(lines.isEmpty());
            // An audio format line is the last one logged, so the failing cases stop before the
            // writer's inputs are configured.
            EXPECT_EQ(lines.last(), c.audioLine);
        }
    }
}

TEST(NativeJoinRenderPipeline, EmptyListLeavesTheOutputAlone) {
    const QString output = outputPath("existing.mp4");
    // A file already at the output path shows whether render removes or replaces it before
    // checking its input.
    FileOps::writeFileAtomically(output, "keep");
    NativeJoinRenderPipeline::Configuration configuration;
    configuration.outputURL = output;
    configuration.renderSize = QSizeF(640, 360);
    // Progress and log callbacks may be left out.
    expectEnumError([&] { NativeJoinRenderPipeline().render(configuration); }, VideoJoinerErrorCode::missingTrack);
    QFile file(output);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("keep"));
}

// The frames are drawn as 8-bit SDR pictures: an HDR clip (PQ or HLG), first or later, is refused
// naming it before anything is written, whoever calls the renderer (the join's route, the smoke
// runner), instead of writing its code values untagged as SDR ones.
TEST(NativeJoinRenderPipeline, RefusesHdrClipsBeforeWriting) {
    const QString sdr = test::barsClip(test::ColourKind::sdr);
    const QString pq = test::barsClip(test::ColourKind::pq);
    const QString hlg = test::barsClip(test::ColourKind::hlg);
    const struct {
        const char* name;
        QStringList clips;
        // Clips are counted from 1 in the message, and the second case puts the HDR clip last to
        // show that later clips are checked as well.
        QString refused;  // the cause's start
    } cases[] = {
        {"PQ then SDR", {pq, sdr}, QStringLiteral("clip 1 \u201c") + QFileInfo(pq).fileName() + QStringLiteral("\u201d: an HDR picture (PQ ")},
        {"SDR then HLG", {sdr, hlg}, QStringLiteral("clip 2 \u201c") + QFileInfo(hlg).fileName() + QStringLiteral("\u201d: an HDR picture (HLG ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString output = outputPath("hdr.mp4");
        // An older file at the output path must survive the refusal with its content unchanged.
        FileOps::writeFileAtomically(output, "keep");
        NativeJoinRenderPipeline::Configuration configuration = configurationFor(output, QSizeF(288, 144));
        MediaTime offset = MediaTime::zero();
        for (const QString& clip : c.clips) {
            configuration.clips.push_back(segment(clip, 0, std::nullopt, offset));
            offset += MediaTime(600, 600);
        }
        QStringList lines;
        try {
            NativeJoinRenderPipeline().render(configuration, {}, [&](const QString& line) { lines << line; });
            ADD_FAILURE() << "an HDR clip was drawn as SDR";
        } catch (const VideoJoinerError& error) {
            EXPECT_EQ(error.value(), VideoJoinerErrorCode::exportFailed);
            // Only the beginning is compared: the clip's number, its name and the kind of HDR. The
            // wording after that is free to change.
            EXPECT_TRUE(error.cause().startsWith(c.refused)) << error.cause().toStdString();
        }
        // No log line at all means the refusal comes even before the readers are reported as
        // created.
        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        QFile file(output);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("keep"));
        // Hidden files are listed too, so a temporary file left beside the output would be
        // noticed.
        EXPECT_EQ(QDir(QFileInfo(output).path()).entryList(QDir::Files | QDir::Hidden), QStringList{"hdr.mp4"});
    }
}

TEST(NativeJoinRenderPipeline, RotatedClipsComeOutAsTheirThumbnailsShow) {
    // rotate=90 shows the marked corner bottom-left, rotate=270 top-right; the user's left turn
    // is a quarter counter-clockwise, right a quarter clockwise.
    struct Case {
        const char* name;
        Fixture clip;
        VideoItem::Rotation rotation;
        // The size of the picture as shown: a landscape clip turned by a quarter needs a portrait
        // canvas, and two quarter turns bring it back to landscape.
        QSizeF canvas;
        QString corner;
    };
    const Case cases[] = {
        {"metadata 90", Fixture::rotated90, VideoItem::Rotation::none, {360, 640}, "bottom-left"},
        {"metadata 270", Fixture::rotated270, VideoItem::Rotation::none, {360, 640}, "top-right"},
        {"user left", Fixture::landscape25, VideoItem::Rotation::left, {360, 640}, "bottom-left"},
        {"user right", Fixture::landscape25, VideoItem::Rotation::right, {360, 640}, "top-right"},
        {"metadata 90 then user right", Fixture::rotated90, VideoItem::Rotation::right, {640, 360}, "top-left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString clip = test::fixture(c.clip);
        // The last two arguments trim the clip to 0 to 0.4 s, ten frames at 25 fps, which is
        // enough to see the orientation.
        VideoItem item(clip, "clip", QFileInfo(clip).path(), std::nullopt, std::nullopt, {}, 0, c.rotation,
                       std::nullopt, std::nullopt, 0, 0.4);
        const QString output = outputPath("turned.mp4");
        QStringList lines;
        // Goes through the join engine's own entry point, so the mapping from the user's left and
        // right to signed angles is covered together with the file's metadata.
        VideoJoiner::renderNativeJoin({item}, output, c.canvas, 25, true, [&](const QString& l) { lines << l; }, {});
        EXPECT_TRUE(lines.contains("Native Join: readers created count=1"));
        const std::vector<MediaSample> frames = readAll(output, MediaType::video);
        ASSERT_FALSE(frames.empty());
        // The turn is drawn into the pixels: the stored frame already has the displayed size, and
        // the corner is checked on it as decoded.
        EXPECT_EQ(frames.front().imageBuffer.size(), c.canvas.toSize());
        EXPECT_EQ(markedCorner(frames.front().imageBuffer), c.corner);
    }
}

TEST(NativeJoinRenderPipeline, FailureAfterWritingStartedLeavesNoFile) {
    // The second clip cannot be started: the render fails and no partial file stays.
    const QString broken = outputPath("broken.mp4");
    // The second clip is a private copy, because the test deletes it and other tests share the
    // fixture.
    QFile::copy(test::fixture(Fixture::landscape25), broken);
    const QString output = outputPath("partial.mp4");
    NativeJoinRenderPipeline::Configuration configuration = configurationFor(output, QSizeF(320, 180));
    configuration.clips = {segment(test::fixture(Fixture::landscape25)), segment(broken, 0, std::nullopt, MediaTime(1200, 600))};
    NativeJoinRenderPipeline pipeline;
    // Readers are made first; the file vanishes before the second is started.
    bool removed = false;
    EXPECT_ANY_THROW(pipeline.render(configuration, {}, [&](const QString& line) {
        // The log callback runs inside render, between the start of the first reader and that of
        // the second. The flag keeps a later "reader started" line from trying the removal again.
        // Changing this log text would stop the file from being removed.
        if (line == "Native Join: reader started" && !removed) removed = QFile::remove(broken);
    }));
    // Confirms that the failure was really provoked; an error from somewhere else would otherwise
    // satisfy the check above.
    EXPECT_TRUE(removed);
    EXPECT_FALSE(QFileInfo::exists(output));
}

// ---- audio writer -----------------------------------------------------------------------------

TEST(NativeAudioWriter, InputsAndMultiSourcePump) {
    const QString clip = test::fixture(Fixture::landscape25);
    const MediaAsset asset(clip);
    const MediaTrack track = *asset.firstTrack(MediaType::audio);
    const auto hint = AssetReader::formatOf(asset, track);

    {
        AssetWriter writer(outputPath("encode.mp4"));
        // The last field turns copying on. With false the input encodes to AAC, and with true
        // below it has no encoder and takes packets as they are.
        AssetWriter::Input* input = NativeAudioWriter::makeInput(writer, {track, hint, false});
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->encoderName(), "aac");
        ASSERT_TRUE(writer.startWriting());
        // Started: the writer refuses further inputs, which is no failure.
        EXPECT_EQ(NativeAudioWriter::makeInput(writer, {track, hint, true}), nullptr);
        writer.cancelWriting();
    }

    // Three sources, the second empty: the first's packets then the third's, in that order.
    const QString output = outputPath("pump.mp4");
    AssetWriter writer(output);
    AssetWriter::Input* input = NativeAudioWriter::makeInput(writer, {track, hint, true});
    ASSERT_NE(input, nullptr);
    EXPECT_TRUE(input->encoderName().isEmpty());
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime::zero());
    auto a = NativeJoinSegmentReader::make(segment(clip, 0, 1.0));
    // Placed at 1 s, right behind the first source, so the times handed to the writer keep rising
    // from one source to the next.
    auto b = NativeJoinSegmentReader::make(segment(clip, 0, 1.0, MediaTime(600, 600)));
    a->start();
    b->start();
    int pulledA = 0, pulledB = 0;
    // The sources capture the readers and counters by reference, so these must outlive the append
    // call. An empty optional ends a source, and the pump then moves on to the next.
    std::vector<NativeAudioWriter::SampleSource> sources = {
        [&] {
            auto s = a->nextAudioSampleBuffer();
            pulledA += s ? 1 : 0;
            return s;
        },
        [] { return std::optional<MediaSample>(); },
        [&] {
            EXPECT_GT(pulledA, 0);  // strictly after the first source
            auto s = b->nextAudioSampleBuffer();
            pulledB += s ? 1 : 0;
            return s;
        }};
    // Drains the sources one after the other and then marks the input finished, so nothing can be
    // added to it afterwards. finishWriting is still the caller's task.
    NativeAudioWriter::append(sources, *input, writer);
    EXPECT_FALSE(input->isReady());  // marked finished
    ASSERT_TRUE(writer.finishWriting());
    const std::vector<MediaSample> written = readAll(output, MediaType::audio);
    // Copying writes one packet for each sample pulled; re-encoding would not have to keep the
    // count.
    EXPECT_EQ(static_cast<int>(written.size()), pulledA + pulledB);
    EXPECT_NEAR(written.back().presentationTime.seconds(), 1.98, 0.03);

    // A source that fails ends the pump with its error; the input stays unfinished.
    AssetWriter second(outputPath("fail.mp4"));
    AssetWriter::Input* secondInput = NativeAudioWriter::makeInput(second, {track, hint, true});
    ASSERT_TRUE(second.startWriting());
    // The source's own error comes out of append unchanged.
    EXPECT_THROW(NativeAudioWriter::append(
                     {[]() -> std::optional<MediaSample> { throw VideoJoinerError(VideoJoinerErrorCode::exportFailed); }},
                     *secondInput, second),
                 VideoJoinerError);
    // The input is still open after the failure, so the caller decides what happens to the writer;
    // here it cancels the writing.
    EXPECT_TRUE(secondInput->isReady());
    second.cancelWriting();
}

TEST(NativeJoinRenderPipeline, CancelledJoinEndsWithNoFile) {
    const QString output = outputPath("cancelled.mp4");
    NativeJoinRenderPipeline::Configuration configuration = configurationFor(output, QSizeF(320, 180));
    configuration.clips = {segment(test::fixture(Fixture::landscape25)),
                           segment(test::fixture(Fixture::landscape25), 0, std::nullopt, MediaTime(1200, 600))};
    auto token = std::make_shared<JoinCancellationToken>();
    // Makes the token the current one for this scope, which is how render finds it without a
    // parameter. The binding has to stay alive for as long as render runs.
    TaskLocal<std::shared_ptr<JoinCancellationToken>>::Binding bind(JoinCancellationContext::token, token);
    EXPECT_THROW(NativeJoinRenderPipeline().render(configuration,
                                                   [&](double fraction) {
                                                       // Cancelling from the progress callback beyond 30%
                                                       // makes sure the render is under way, which a token
                                                       // cancelled beforehand would not show.
                                                       if (fraction > 0.3) token->cancel();
                                                   }),
                 CancellationError);
    // A cancelled render cleans up after itself just like a failed one.
    EXPECT_FALSE(QFileInfo::exists(output));
}

TEST(NativeJoinRenderPipeline, TrimmedSegmentsAbutWithRisingTimes) {
    // Windows that start and end between audio packets and video frames: the packet and frame
    // reaching into a window from before it must not step back behind the previous segment.
    const QString clip = test::fixture(Fixture::landscape25);
    const QString output = outputPath("trimmed.mp4");
    NativeJoinRenderPipeline::Configuration configuration = configurationFor(output, QSizeF(640, 360));
    MediaTime offset = MediaTime::zero();
    // Trimmed to 0.51 to 1.27 s. Frames lie at multiples of 0.04 s, so the start falls between the
    // ones at 0.48 and 0.52.
    VideoItem a(clip, "a", QFileInfo(clip).path(), std::nullopt, std::nullopt, {}, 0, VideoItem::Rotation::none,
                std::nullopt, 2.0, 0.51, 1.27);
    VideoItem b(clip, "b", QFileInfo(clip).path(), std::nullopt, std::nullopt, {}, 1, VideoItem::Rotation::none,
                std::nullopt, 2.0, 0.33, 1.49);
    configuration.clips = VideoJoiner::makeNativeSegments({a, b}, offset);
    // The second segment starts after the first window's length, 1.27 - 0.51 = 0.76 s, not at a
    // length rounded to whole frames or audio packets.
    EXPECT_NEAR(configuration.clips[1].timelineOffset.seconds(), 0.76, 1e-9);
    EXPECT_NO_THROW(NativeJoinRenderPipeline().render(configuration));
    const std::vector<MediaSample> frames = readAll(output, MediaType::video);
    ASSERT_FALSE(frames.empty());
    // Strictly rising: two frames with the same time at the seam would fail as well.
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].presentationTime, frames[i - 1].presentationTime);
    // The total is 0.76 + (1.49 - 0.33) = 1.92 s, and the last frame has to start before it.
    EXPECT_LT(frames.back().presentationTime.seconds(), offset.seconds());
    const std::vector<MediaSample> audio = readAll(output, MediaType::audio);
    ASSERT_FALSE(audio.empty());
    for (std::size_t i = 1; i < audio.size(); ++i) EXPECT_GT(audio[i].presentationTime, audio[i - 1].presentationTime);
    // Sound comes in whole packets of about 21 ms, so its end can only meet the total length
    // within a packet or two.
    EXPECT_NEAR(audio.back().presentationTime.seconds(), offset.seconds(), 0.05);
}
