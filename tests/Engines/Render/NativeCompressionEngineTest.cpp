// test-label: media
#include "Engines/Render/NativeCompressionEngine.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/SystemLog.h"
#include "Platform/Media/AssetWriter.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <mutex>
#include <thread>

using namespace kivo;

namespace {

// A moving test picture. Values wrap modulo 256 in the cast, so x = 100 in frame 2 gives 300 + 16
// = 316, stored as 60. Channels 0 and 2 depend on the index, so consecutive frames differ and the
// encoder has real change to code.
Frame picture(int width, int height, int index) {
    Frame frame(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(x * 3 + index * 8);
            p[1] = static_cast<std::uint8_t>(y * 3);
            p[2] = static_cast<std::uint8_t>(index * 6);
            p[3] = 255;
        }
    }
    return frame;
}

// The first stream is the video because the test writes a single track. Output that does not parse
// gives an empty object, so the comparisons fail instead of crashing.
QJsonObject videoStream(const QString& file) {
    const QJsonObject root = QJsonDocument::fromJson(test::ffprobeJson(file)).object();
    return root.value("streams").toArray().first().toObject();
}

}  // namespace

TEST(NativeCompressionEngineTest, OneFrameInOneSampleOutInOrderAndTheSamplesMux) {
    struct Case {
        FourCC codec;
        std::int64_t frameRate;
        const char* codecName;
        const char* profile;
    };
    const Case cases[] = {
        {Codec::avc1, 30, "h264", "Constrained Baseline"},
        {Codec::hvc1, 30, "hevc", "Main"},
        {Codec::avc1, 0, "h264", "Constrained Baseline"},  // frame rate 0: every frame a key frame
    };
    for (const auto& c : cases) {
        QStringList log;
        std::mutex logMutex;
        // Installed before the engine is built, because the lines about the chosen encoder are
        // logged during construction. It is removed again before the log is read without the lock
        // and before the captured locals go out of scope.
        SystemLog::setCaptureForTesting([&](const QString& line) {
            std::lock_guard lock(logMutex);
            log << line;
        });
        NativeCompressionEngine engine({192, 108, c.frameRate, 400000, 30, 1.0, c.codec});
        SystemLog::setCaptureForTesting({});
        // The hardware attempt fails cleanly and the software encoder takes over, visibly.
        EXPECT_TRUE(log.join('\n').contains("hardware encoder unavailable")) << log.join('\n').toStdString();
        EXPECT_TRUE(log.join('\n').contains(c.codec == Codec::hvc1 ? "libx265" : "libx264"));

        const QString output = test::makeTempFolder() + "/samples.mp4";
        AssetWriter writer(output);
        // The track is described by the engine's format before any picture is encoded, so that
        // format has to be complete as soon as the constructor returns.
        auto* input = writer.addVideoPassthroughInput(engine.format());
        ASSERT_NE(input, nullptr);
        ASSERT_TRUE(writer.startWriting());
        int keyFrames = 0;
        for (int i = 0; i < 30; ++i) {
            const MediaTime pts(i, 30);
            const MediaSample sample = engine.encode(picture(192, 108, i), pts, i == 0);
            // Equal times show that encode() returns the sample of the picture just passed in,
            // with no delay and no reordering.
            EXPECT_EQ(sample.presentationTime, pts) << "frame " << i;
            keyFrames += sample.isKeyFrame ? 1 : 0;
            ASSERT_TRUE(input->appendSample(sample));
        }
        engine.finish();
        ASSERT_TRUE(writer.finishWriting()) << writer.errorDescription().toStdString();
        // The same 30 pictures give 30 key frames at frame rate 0 and a single one at 30, so the
        // rate given to the engine decides this, not the timestamps.
        if (c.frameRate == 0) EXPECT_EQ(keyFrames, 30);
        else EXPECT_EQ(keyFrames, 1);
        const QJsonObject stream = videoStream(output);
        EXPECT_EQ(stream.value("codec_name").toString(), c.codecName);
        EXPECT_EQ(stream.value("profile").toString(), c.profile);
        EXPECT_EQ(stream.value("nb_frames").toString(), "30");
        // ffprobe names the codec hevc under either the hvc1 or the hev1 tag, so the tag needs its
        // own check.
        if (c.codec == Codec::hvc1) {
            EXPECT_EQ(stream.value("codec_tag_string").toString(), "hvc1");
        }
    }
}

// Both finish() and a failed encode() are final: a valid picture passed in afterwards throws as
// well.
TEST(NativeCompressionEngineTest, FinishAndFailuresEndEveryLaterEncode) {
    {
        NativeCompressionEngine engine({64, 64, 25, 200000, 10, 0.4, Codec::avc1});
        engine.encode(picture(64, 64, 0), MediaTime(0, 25));
        engine.finish();
        EXPECT_THROW(engine.encode(picture(64, 64, 1), MediaTime(1, 25)), VideoProcessingError);
    }
    {
        NativeCompressionEngine engine({64, 64, 25, 200000, 10, 0.4, Codec::avc1});
        EXPECT_THROW(engine.encode(Frame(), MediaTime(0, 25)), VideoProcessingError);  // refused submission
        EXPECT_THROW(engine.encode(picture(64, 64, 1), MediaTime(1, 25)), VideoProcessingError);
    }
    // A zero width is refused by the constructor itself, before any picture is submitted.
    EXPECT_THROW(NativeCompressionEngine({0, 64, 25, 1, 1, 1, Codec::avc1}), VideoProcessingError);
}

TEST(NativeCompressionEngineTest, OutputQueueMatchesSamplesToWaitersAndWakesThemAtTheEnd) {
    detail::CompressionOutputQueue queue;
    MediaSample early;
    early.presentationTime = MediaTime(1, 30);
    queue.push(early);  // arrives before anyone waits
    // The sample was queued with nobody waiting, so next() hands it over without blocking.
    EXPECT_EQ(queue.next()->presentationTime, MediaTime(1, 30));

    // A pending waiter gets none when the queue finishes.
    std::optional<MediaSample> got = MediaSample{};
    // The optional starts out holding a sample, so finding it empty later proves that next()
    // returned nothing, not that it never ran.
    std::thread waiter([&] { got = queue.next(); });
    // Waits until the thread is really blocked in next(). Otherwise finish() could come first and
    // only the already finished case would be tested.
    ASSERT_TRUE(test::processEventsUntil([&] { return queue.waitingCount() == 1; }));
    queue.finish();
    waiter.join();
    EXPECT_FALSE(got.has_value());
    // Once finished, the queue answers at once with nothing, so a late caller does not hang.
    EXPECT_FALSE(queue.next().has_value());

    // A failure reaches a pending waiter and every later wait.
    detail::CompressionOutputQueue failing;
    bool threw = false;
    // The exception is caught inside the thread, since one leaving a thread function ends the
    // process. The plain flag is read only after the join.
    std::thread second([&] {
        try {
            failing.next();
        } catch (const VideoProcessingError&) {
            threw = true;
        }
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return failing.waitingCount() == 1; }));
    failing.fail(std::make_exception_ptr(VideoProcessingError(VideoProcessingErrorCode::exportFailed)));
    second.join();
    EXPECT_TRUE(threw);
    // A sample pushed after the failure does not hide it: the next wait still throws.
    failing.push(MediaSample{});
    EXPECT_THROW(failing.next(), VideoProcessingError);
}
