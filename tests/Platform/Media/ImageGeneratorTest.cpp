// test-label: media
#include "Platform/Media/ImageGenerator.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/Task.h"
#include "support/DecodedMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

using namespace kivo;
using kivo::test::Fixture;
using kivo::test::fixture;

namespace {

QColor colorAt(const Frame& frame, int x, int y) {
    const std::uint8_t* p = frame.pixel(x, y);
    return QColor(p[2], p[1], p[0]);
}

bool isRed(const QColor& c) { return c.red() > 180 && c.green() < 80 && c.blue() < 80; }

// Which frame (of a clip at `fps`) an upright, unscaled grab shows, read from its time band.
double bandTime(const Frame& frame, double fps, double length) {
    QList<double> times;
    for (int i = 0; i < static_cast<int>(std::round(length * fps)); ++i) times << i / fps;
    const int y = frame.height() - frame.height() / 16;
    return test::nearestFrameTime(colorAt(frame, frame.width() / 2, y), times);
}

ImageGenerator exactGenerator(const QString& path) {
    ImageGenerator generator{MediaAsset(path)};
    generator.requestedTimeToleranceBefore = MediaTime::zero();
    generator.requestedTimeToleranceAfter = MediaTime::zero();
    return generator;
}

}  // namespace

TEST(ImageGeneratorTest, ZeroToleranceGivesTheFrameShownAtEachTimeInAnyOrder) {
    ImageGenerator generator = exactGenerator(fixture(Fixture::landscape25));
    // Forward steps (decoding on), a jump back (a new seek), times between frames, past the end.
    struct Case {
        double requested;
        double shown;
    };
    const Case cases[] = {{0.0, 0.0},  {0.2, 0.2},  {0.23, 0.2}, {0.5, 0.48}, {0.52, 0.52}, {1.96, 1.96},
                          {0.04, 0.04}, {1.0, 1.0}, {1.039, 1.0}, {5.0, 1.96}, {0.6, 0.6}};
    for (const Case& c : cases) {
        MediaTime actual;
        const Frame frame = generator.copyImage(MediaTime::fromSeconds(c.requested), &actual);
        ASSERT_EQ(frame.size(), QSize(640, 360));
        EXPECT_NEAR(bandTime(frame, 25, 2), c.shown, 1e-6) << "requested " << c.requested;
        EXPECT_NEAR(actual.seconds(), c.shown, 1e-6) << "requested " << c.requested;
    }
}

TEST(ImageGeneratorTest, VariableFrameIntervalsStillGiveTheFrameShownAtTheTime) {
    const QString path = fixture(Fixture::variableFrameRate);
    const auto probe = ChildProcess::run(test::ffprobePath(),
                                         {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                          QStringLiteral("v"), QStringLiteral("-show_entries"), QStringLiteral("packet=pts_time"),
                                          QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
    ASSERT_TRUE(probe.status.success());
    QList<double> frameTimes;
    for (const QByteArray& line : probe.standardOutput.split('\n')) {
        bool ok = false;
        const double t = line.trimmed().toDouble(&ok);
        if (ok) frameTimes << t;
    }
    std::sort(frameTimes.begin(), frameTimes.end());
    ASSERT_GT(frameTimes.size(), 20);

    ImageGenerator generator = exactGenerator(path);
    for (double requested : {0.01, 0.03, 0.099, 0.1, 0.6, 0.33, 1.234, 1.9}) {
        double shown = frameTimes.first();
        for (double t : frameTimes) {
            if (t <= requested + 1e-9) shown = t;
        }
        MediaTime actual;
        const Frame frame = generator.copyImage(MediaTime::fromSeconds(requested, 60000), &actual);
        const QColor band = colorAt(frame, frame.width() / 2, frame.height() - frame.height() / 16);
        EXPECT_NEAR(test::nearestFrameTime(band, frameTimes), shown, 1e-6) << "requested " << requested;
        EXPECT_NEAR(actual.seconds(), shown, 1e-3) << "requested " << requested;
    }
}

TEST(ImageGeneratorTest, NtscRateFramesAndHevcSources) {
    // At 30000/1001 fps frame 30 starts at 1.001 s, so 1.0 s still shows frame 29.
    ImageGenerator ntsc = exactGenerator(fixture(Fixture::landscape2997));
    MediaTime actual;
    const Frame frame = ntsc.copyImage(MediaTime::fromSeconds(1.0), &actual);
    EXPECT_NEAR(actual.seconds(), 29 * 1001 / 30000.0, 1e-6);
    EXPECT_NEAR(bandTime(frame, 30000.0 / 1001, 2), 29 * 1001 / 30000.0, 1e-6);
    ntsc.copyImage(MediaTime::fromSeconds(1.001), &actual);
    EXPECT_NEAR(actual.seconds(), 1.001, 1e-6);

    for (Fixture which : {Fixture::hevcHvc1, Fixture::hevcHev1}) {
        ImageGenerator hevc = exactGenerator(fixture(which));
        const Frame picture = hevc.copyImage(MediaTime::fromSeconds(1.2));
        ASSERT_EQ(picture.size(), QSize(640, 360));
        EXPECT_NEAR(bandTime(picture, 25, 2), 1.2, 1e-6);
        EXPECT_TRUE(isRed(colorAt(picture, 10, 10)));
    }
}

TEST(ImageGeneratorTest, FiniteToleranceStillGivesTheFrameShownAtTheTime) {
    // The tolerance only lets the generator go on decoding; it never settles for an earlier frame.
    ImageGenerator generator{MediaAsset(fixture(Fixture::landscape25))};
    generator.requestedTimeToleranceBefore = MediaTime::fromSeconds(0.5);
    generator.requestedTimeToleranceAfter = MediaTime::fromSeconds(0.5);
    for (const auto& [requested, shown] : {std::pair{1.5, 1.48}, std::pair{1.7, 1.68}, std::pair{0.3, 0.28},
                                           std::pair{1.95, 1.92}}) {
        MediaTime actual;
        const Frame frame = generator.copyImage(MediaTime::fromSeconds(requested), &actual);
        EXPECT_NEAR(actual.seconds(), shown, 1e-6) << "requested " << requested;
        EXPECT_NEAR(bandTime(frame, 25, 2), shown, 1e-6) << "requested " << requested;
    }

    // Unlimited tolerance (the default) takes the first frame after the seek, never a later one.
    ImageGenerator loose{MediaAsset(fixture(Fixture::landscape25))};
    MediaTime actual;
    loose.copyImage(MediaTime::fromSeconds(1.5), &actual);
    EXPECT_LE(actual.seconds(), 1.5 + 1e-6);
}

namespace {

// A 6 s clip at 25 fps with key frames 4 s apart: a frame in the middle of a stretch can only be
// decoded from the key frame before it.
QString sparseKeyFrameClip() {
    test::ClipSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.seconds = 6;
    spec.gop = 100;
    spec.audio = false;
    return test::clip(spec);
}

struct BatchResult {
    int calls = 0;
    std::optional<Frame> frame;
    MediaTime actual;
};

// Runs a batch grab and collects what each time received (the handler runs on several threads).
std::vector<BatchResult> batchGrab(const ImageGenerator& generator, const std::vector<MediaTime>& times) {
    std::vector<BatchResult> results(times.size());
    std::mutex mutex;
    generator.copyImages(times, [&](std::size_t index, std::optional<Frame> frame, MediaTime actual) {
        std::lock_guard lock(mutex);
        BatchResult& result = results.at(index);
        ++result.calls;
        result.frame = std::move(frame);
        result.actual = actual;
    });
    return results;
}

bool samePixels(const Frame& a, const Frame& b) {
    if (a.size() != b.size()) return false;
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.pixel(0, y), b.pixel(0, y), static_cast<std::size_t>(a.width()) * 4) != 0) return false;
    }
    return true;
}

}  // namespace

TEST(ImageGeneratorTest, BatchGrabTakesTheNearestDecodedFrameInsideEachWindow) {
    const QString path = sparseKeyFrameClip();
    ImageGenerator generator{MediaAsset(path)};
    generator.requestedTimeToleranceBefore = MediaTime::fromSeconds(0.3);
    generator.requestedTimeToleranceAfter = MediaTime::fromSeconds(0.3);
    // Unsorted, a repeat, times next to the key frame at 4 s on both sides, the last frame, a
    // time that is not a number.
    const std::vector<MediaTime> times{MediaTime::fromSeconds(2.5), MediaTime::fromSeconds(0.3),
                                       MediaTime::fromSeconds(3.85),  MediaTime::fromSeconds(1.7),
                                       MediaTime::fromSeconds(2.5), MediaTime::fromSeconds(4.1),
                                       MediaTime::fromSeconds(5.5), MediaTime::fromSeconds(5.96),
                                       MediaTime::invalid()};
    const std::vector<BatchResult> results = batchGrab(generator, times);

    ImageGenerator exact = exactGenerator(path);
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
        const double t = times[i].seconds();
        const BatchResult& result = results[i];
        EXPECT_EQ(result.calls, 1) << "time " << t;
        ASSERT_TRUE(result.frame) << "time " << t;
        const double actual = result.actual.seconds();
        EXPECT_LE(std::abs(actual - t), 0.3 + 1e-6) << "time " << t << " got " << actual;
        // The picture is the frame it says, decoded as a grab at that exact time decodes it: the
        // pictures skipped on the way change none of the kept ones.
        EXPECT_NEAR(bandTime(*result.frame, 25, 6), actual, 1e-6) << "time " << t;
        EXPECT_TRUE(samePixels(*result.frame, exact.copyImage(result.actual))) << "time " << t;
    }
    EXPECT_EQ(results[0].actual, results[4].actual) << "the same time, the same frame";
    // 3.85 s lies 1.35 s past the last time read from the first key frame; the key frame at 4 s,
    // inside its window, serves it.
    EXPECT_NEAR(results[2].actual.seconds(), 4.0, 1e-6);
    EXPECT_EQ(results.back().calls, 1);
    EXPECT_FALSE(results.back().frame) << "a time that is not a number gets no frame";
}

TEST(ImageGeneratorTest, BatchGrabWithoutFramesInAWindowGivesTheFrameShownAndTurnsAsCopyImage) {
    // No tolerance: a window between two frames holds none, so each time gets the frame shown at
    // it, as copyImage gives it; turned and scaled the same way.
    for (const QString& path : {sparseKeyFrameClip(), fixture(Fixture::rotated90)}) {
        ImageGenerator generator = exactGenerator(path);
        generator.appliesPreferredTrackTransform = true;
        generator.maximumSize = QSize(200, 200);
        const std::vector<MediaTime> times{MediaTime::fromSeconds(1.01), MediaTime::fromSeconds(0.5),
                                           MediaTime::fromSeconds(1.55)};
        const std::vector<BatchResult> results = batchGrab(generator, times);
        for (std::size_t i = 0; i < times.size(); ++i) {
            MediaTime shown;
            const Frame expected = generator.copyImage(times[i], &shown);
            ASSERT_TRUE(results[i].frame) << path.toStdString() << " time " << times[i].seconds();
            EXPECT_EQ(results[i].actual, shown) << path.toStdString() << " time " << times[i].seconds();
            EXPECT_TRUE(samePixels(*results[i].frame, expected)) << path.toStdString() << " time " << times[i].seconds();
        }
        EXPECT_NEAR(results[0].actual.seconds(), 1.0, 1e-6);
    }
}

// A live recording (a Matroska file without cues) knows only the key frames it has read so far:
// the batch grabs the times past them side by side on several decoders, each seeking by what one
// reader learned of the file, and each time still gets the picture a grab one after another
// gives: the frame shown at it, decoded from the key frame before it.
TEST(ImageGeneratorTest, BatchGrabOfALiveRecordingGivesWhatGrabsOneAfterAnotherGive) {
    test::ClipSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.seconds = 30;
    spec.gop = 50;  // a key frame every 2 s
    const QString live = test::liveRecording(test::LiveRecording::matroska, spec);
    ASSERT_FALSE(live.isEmpty());
    const auto sheetGenerator = [&] {
        ImageGenerator generator{MediaAsset(live)};
        generator.requestedTimeToleranceBefore = MediaTime::fromSeconds(0.5);
        generator.requestedTimeToleranceAfter = MediaTime::fromSeconds(0.5);
        return generator;
    };
    // Past what the index knows on opening; just before key frames (a whole stretch to decode),
    // two times close together, one just after a key frame, the last frame.
    const std::vector<MediaTime> times{MediaTime::fromSeconds(27.5),  MediaTime::fromSeconds(17.98),
                                       MediaTime::fromSeconds(18.3),  MediaTime::fromSeconds(21.99),
                                       MediaTime::fromSeconds(24.01), MediaTime::fromSeconds(19.97),
                                       MediaTime::fromSeconds(29.97)};
    const std::uint64_t beforeBatch = ImageGenerator::decodedPictures();
    const std::vector<BatchResult> results = batchGrab(sheetGenerator(), times);
    const std::uint64_t batchPictures = ImageGenerator::decodedPictures() - beforeBatch;

    std::vector<std::size_t> order(times.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
    ImageGenerator oneByOne = sheetGenerator();
    const std::uint64_t beforeSingles = ImageGenerator::decodedPictures();
    for (std::size_t i : order) {
        const double t = times[i].seconds();
        MediaTime shown;
        const Frame expected = oneByOne.copyImage(times[i], &shown);
        ASSERT_EQ(results[i].calls, 1) << "time " << t;
        ASSERT_TRUE(results[i].frame) << "time " << t;
        EXPECT_EQ(results[i].actual, shown) << "time " << t;
        // The frame shown at the time, not the nearest one in its window.
        EXPECT_LE(results[i].actual.seconds(), t + 1e-6) << "time " << t;
        EXPECT_GT(results[i].actual.seconds(), t - 0.04) << "time " << t;
        EXPECT_TRUE(samePixels(*results[i].frame, expected)) << "time " << t;
    }
    const std::uint64_t singlePictures = ImageGenerator::decodedPictures() - beforeSingles;
    // Each decoder starts at the key frame before its time, as the grabs one after another do.
    EXPECT_LE(batchPictures, singlePictures + 2 * times.size()) << "batch " << batchPictures << ", one by one " << singlePictures;
}

namespace {

// The mean difference of two pictures of one size, per channel value.
double meanDifference(const Frame& frame, const QImage& image) {
    double sum = 0;
    for (int y = 0; y < frame.height(); ++y) {
        const std::uint8_t* ours = frame.pixel(0, y);
        const uchar* theirs = image.constScanLine(y);
        for (int x = 0; x < frame.width() * 4; ++x) {
            if (x % 4 != 3) sum += std::abs(static_cast<int>(ours[x]) - static_cast<int>(theirs[x]));
        }
    }
    return sum / (frame.width() * frame.height() * 3.0);
}

}  // namespace

// A transport stream has no index of key frames (its demuxer's index lists whatever packets a
// seek's search met) and its seek lands on any packet before the time: each time still gets the
// frame shown at it, decoded as a reading of the whole stream from its start decodes it, without
// that reading. Stream times start at 1.4 s; B-frames, a key frame every 2 s, and one row whose
// only key frame is its first picture.
TEST(ImageGeneratorTest, BatchGrabOfATransportStreamGivesTheFrameShownAtEachTime) {
    for (const int gop : {50, 0}) {
        test::ClipSpec spec;
        spec.width = 160;
        spec.height = 96;
        spec.seconds = gop ? 20 : 8;  // the encoder's default interval (250) exceeds 8 s
        spec.gop = gop;
        const QString folder = test::makeTempFolder();
        const QString ts = test::transportStreamCopy(test::clip(spec), folder, QStringLiteral("camera.ts"));
        const test::DecodedVideo whole = test::decodeVideo(ts);
        ASSERT_GT(whole.frames.size(), 100u);

        ImageGenerator generator{MediaAsset(ts)};
        generator.requestedTimeToleranceBefore = MediaTime::fromSeconds(0.5);
        generator.requestedTimeToleranceAfter = MediaTime::fromSeconds(0.5);
        const std::vector<MediaTime> times =
            gop ? std::vector<MediaTime>{MediaTime::fromSeconds(15.99), MediaTime::fromSeconds(3.5), MediaTime::fromSeconds(7.97),
                                         MediaTime::fromSeconds(8.3), MediaTime::fromSeconds(12.03), MediaTime::fromSeconds(19.9)}
                : std::vector<MediaTime>{MediaTime::fromSeconds(6.1), MediaTime::fromSeconds(2.5), MediaTime::fromSeconds(7.9)};
        const std::uint64_t before = ImageGenerator::decodedPictures();
        const std::vector<BatchResult> results = batchGrab(generator, times);
        const std::uint64_t decoded = ImageGenerator::decodedPictures() - before;

        std::optional<double> offset;  // the whole reading's times against the grab's
        for (std::size_t i = 0; i < times.size(); ++i) {
            const double t = times[i].seconds();
            ASSERT_TRUE(results[i].frame) << "gop " << gop << " time " << t;
            const double actual = results[i].actual.seconds();
            EXPECT_LE(actual, t + 1e-6) << "gop " << gop << " time " << t;
            EXPECT_GT(actual, t - 0.04) << "gop " << gop << " time " << t;
            // The picture is the one the whole reading decodes at that time, not a neighbour.
            std::size_t best = 0;
            for (std::size_t k = 1; k < whole.frames.size(); ++k) {
                if (meanDifference(*results[i].frame, whole.frames[k]) < meanDifference(*results[i].frame, whole.frames[best])) best = k;
            }
            EXPECT_LT(meanDifference(*results[i].frame, whole.frames[best]), 2.0) << "gop " << gop << " time " << t;
            if (!offset) offset = whole.times[best] - actual;
            EXPECT_NEAR(whole.times[best] - actual, *offset, 1e-3) << "gop " << gop << " time " << t;
        }
        if (gop) {
            // Each time costs the stretch from its key frame, never the file up to it.
            EXPECT_LT(decoded, whole.frames.size() / 2) << "decoded " << decoded;
        }
    }
}

TEST(ImageGeneratorTest, MaximumSizeFitsTheTurnedPictureNeverEnlarging) {
    struct Case {
        Fixture which;
        bool applyTransform;
        QSize limit;
        QSize expected;
    };
    const Case cases[] = {
        {Fixture::landscape25, false, QSize(480, 480), QSize(480, 270)},
        {Fixture::landscape25, false, QSize(), QSize(640, 360)},
        {Fixture::landscape25, false, QSize(2000, 2000), QSize(640, 360)},
        {Fixture::landscape25, false, QSize(320, 0), QSize(320, 180)},
        {Fixture::portrait30, true, QSize(480, 480), QSize(270, 480)},
        {Fixture::rotated90, true, QSize(480, 480), QSize(270, 480)},
        {Fixture::rotated90, false, QSize(480, 480), QSize(480, 270)},
        {Fixture::rotated90, true, QSize(), QSize(360, 640)},
    };
    for (const Case& c : cases) {
        ImageGenerator generator{MediaAsset(fixture(c.which))};
        generator.appliesPreferredTrackTransform = c.applyTransform;
        generator.maximumSize = c.limit;
        const Frame frame = generator.copyImage(MediaTime(120, 600));
        EXPECT_EQ(frame.size(), c.expected) << static_cast<int>(c.which) << " limit " << c.limit.width() << "x"
                                            << c.limit.height();
    }
}

TEST(ImageGeneratorTest, PicturesWithPixelsThatAreNotSquareComeOutAtTheirShownShape) {
    // 720 x 576 stored: a PAL DVD's picture shown 16:9 (64:45 pixels) or 4:3 (16:15).
    struct Case {
        const char* sampleAspect;
        int rotation;
        QSize limit;
        QSize expected;
    };
    const Case cases[] = {
        {"64/45", 0, QSize(), QSize(1024, 576)},
        {"16/15", 0, QSize(), QSize(768, 576)},
        {"64/45", 0, QSize(512, 512), QSize(512, 288)},
        {"64/45", 90, QSize(), QSize(576, 1024)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sampleAspect) + " turned " + std::to_string(c.rotation));
        test::ClipSpec spec;
        spec.width = 720;
        spec.height = 576;
        spec.seconds = 1;
        spec.audio = false;
        spec.sampleAspect = QString::fromLatin1(c.sampleAspect);
        spec.rotation = c.rotation;
        ImageGenerator generator{MediaAsset(test::clip(spec))};
        generator.appliesPreferredTrackTransform = true;
        generator.maximumSize = c.limit;
        const Frame frame = generator.copyImage(MediaTime(12, 25));
        EXPECT_EQ(frame.size(), c.expected);
        if (c.rotation != 0) continue;
        // The picture is stretched, not padded: its red corner (an eighth of the stored width) is
        // an eighth of the shown width.
        const int edge = frame.width() / 8;
        EXPECT_TRUE(isRed(colorAt(frame, edge - 4, frame.height() / 16)));
        EXPECT_FALSE(isRed(colorAt(frame, edge + 4, frame.height() / 16)));
    }
}

TEST(ImageGeneratorTest, RotatedFrameMatchesWhatFfmpegShows) {
    for (Fixture which : {Fixture::rotated90, Fixture::rotated270}) {
        const QString path = fixture(which);
        ImageGenerator generator = exactGenerator(path);
        generator.appliesPreferredTrackTransform = true;
        const Frame ours = generator.copyImage(MediaTime::fromSeconds(1.0));
        ASSERT_EQ(ours.size(), QSize(360, 640));

        // ffmpeg turns the picture upright by itself (autorotate) when it decodes.
        const auto reference = ChildProcess::run(
            test::ffmpegPath(), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-ss"), QStringLiteral("1.0"),
                                 QStringLiteral("-i"), path, QStringLiteral("-frames:v"), QStringLiteral("1"),
                                 QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                                 QStringLiteral("bgra"), QStringLiteral("-")});
        ASSERT_TRUE(reference.status.success()) << reference.standardError.toStdString();
        ASSERT_EQ(reference.standardOutput.size(), 360 * 640 * 4);
        const auto* theirs = reinterpret_cast<const std::uint8_t*>(reference.standardOutput.constData());

        // The marked corner lands where ffmpeg puts it, and the whole picture agrees closely.
        const bool redBottomLeft = isRed(colorAt(ours, 10, 630));
        const bool redTopRight = isRed(colorAt(ours, 350, 10));
        EXPECT_FALSE(isRed(colorAt(ours, 10, 10)));
        EXPECT_TRUE(redBottomLeft != redTopRight);
        const std::uint8_t* cornerTheirs = theirs + (630 * 360 + 10) * 4;
        EXPECT_EQ(redBottomLeft, isRed(QColor(cornerTheirs[2], cornerTheirs[1], cornerTheirs[0])));
        double difference = 0;
        for (int y = 0; y < 640; ++y) {
            for (int x = 0; x < 360; ++x) {
                for (int channel = 0; channel < 3; ++channel) {
                    difference += std::abs(int(ours.pixel(x, y)[channel]) - int(theirs[(y * 360 + x) * 4 + channel]));
                }
            }
        }
        EXPECT_LT(difference / (360.0 * 640 * 3), 3.0) << "mean difference per channel";
    }
}

TEST(ImageGeneratorTest, UnusableSourcesGiveClearErrors) {
    for (Fixture which : {Fixture::audioOnly, Fixture::zeroByte, Fixture::notAVideo}) {
        ImageGenerator generator{MediaAsset(fixture(which))};
        try {
            generator.copyImage(MediaTime::zero());
            ADD_FAILURE() << "no error for fixture " << static_cast<int>(which);
        } catch (const Error& error) {
            EXPECT_FALSE(describe(error).isEmpty());
        }
    }
    ImageGenerator generator{MediaAsset(fixture(Fixture::audioOnly))};
    try {
        generator.copyImage(MediaTime::zero());
    } catch (const Error& error) {
        EXPECT_TRUE(describe(error).contains(QStringLiteral("no video track"))) << describe(error).toStdString();
    }
}

TEST(ImageGeneratorTest, TruncatedFileGivesFramesBeforeTheCutAndAnErrorOrLastFrameAfter) {
    ImageGenerator generator = exactGenerator(fixture(Fixture::truncated));
    EXPECT_FALSE(generator.copyImage(MediaTime::fromSeconds(0.5)).isNull());
    // Past the cut: never a crash; either the last frame that survived or a clear error.
    try {
        const Frame late = generator.copyImage(MediaTime::fromSeconds(9.0));
        EXPECT_FALSE(late.isNull());
    } catch (const Error& error) {
        EXPECT_FALSE(describe(error).isEmpty());
    }
}

TEST(ImageGeneratorTest, CancelledTaskStopsTheGrab) {
    const MediaAsset asset(fixture(Fixture::landscape25));
    asset.load();
    auto handle = Task::run([asset] {
        ImageGenerator generator(asset);
        generator.copyImage(MediaTime::fromSeconds(0.5));  // opens the file
        Task::currentCancellation()->cancel();
        return generator.copyImage(MediaTime::fromSeconds(1.5));
    });
    EXPECT_THROW(handle.result(), CancellationError);
}
