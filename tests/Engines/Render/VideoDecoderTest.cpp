// test-label: media
#include "Engines/Render/VideoDecoder.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Engines/Render/RenderJob.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kivo;
using kivo::test::Fixture;

// One reader feeds two outputs, drained at the same time: audio on its own thread, video on the
// test's thread.
TEST(VideoDecoderTest, DecodesBgraFramesAndPassesAudioThroughOnSeparateThreads) {
    const QString path = test::fixture(Fixture::landscape25);
    ASSERT_FALSE(path.isEmpty());
    test::LogCapture capture("kivo.render");
    VideoDecoder decoder = VideoDecoder::load(path);
    const std::string printed = capture.take();
    EXPECT_NE(printed.find("decoder video track ok"), std::string::npos);
    EXPECT_NE(printed.find("decoder source size ok 640x360"), std::string::npos);
    EXPECT_NE(printed.find("decoder audio output armed"), std::string::npos);
    EXPECT_EQ(decoder.sourceSize, QSizeF(640, 360));
    ASSERT_NE(decoder.audioOutput, nullptr);
    // Loading only sets up the outputs; no sample can be expected before startReading().
    EXPECT_EQ(decoder.reader->status(), AssetReader::Status::unknown);  // not started
    ASSERT_TRUE(decoder.reader->startReading());

    int audioPackets = 0;
    MediaTime lastAudio = MediaTime::invalid();
    // The counter and the last time are written by this thread alone and read after the join, so
    // they need no lock.
    std::thread audio([&] {
        while (auto sample = decoder.audioOutput->nextSample()) {
            // Passed-through audio stays compressed: a sample carries a packet and its format,
            // never a picture.
            EXPECT_FALSE(sample->hasImageBuffer());
            ASSERT_TRUE(sample->packet && sample->format);
            EXPECT_EQ(sample->format->parameters->codec_id, AV_CODEC_ID_AAC);
            lastAudio = sample->presentationTime;
            ++audioPackets;
        }
    });
    std::vector<MediaSample> frames;
    while (auto sample = decoder.videoOutput->nextSample()) frames.push_back(std::move(*sample));
    audio.join();

    ASSERT_EQ(frames.size(), 50u);
    // 2 s x 48000 / 1024 is 93.75 packets, so the bound leaves room for a few missing at the ends.
    EXPECT_GT(audioPackets, 90);  // 2 s of 1024-sample AAC frames at 48 kHz
    EXPECT_GT(lastAudio.seconds(), 1.9);
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(frames[i].hasImageBuffer());
        EXPECT_EQ(frames[i].imageBuffer.size(), QSize(640, 360));
        EXPECT_NEAR(frames[i].presentationTime.seconds(), static_cast<double>(i) / 25.0, 1e-6);
    }
    // The marked corner is red (B, G, R order), the frame-time band matches the frame's time.
    const std::uint8_t* corner = frames[10].imageBuffer.pixel(20, 20);
    EXPECT_GT(corner[2], 200);
    EXPECT_LT(corner[1], 60);
    EXPECT_LT(corner[0], 60);
    // The expected colour comes from the frame's own timestamp, so a picture paired with the wrong
    // time fails here. The tolerance of 12 allows for lossy coding.
    const QColor band = test::frameTimeColor(frames[10].presentationTime.seconds());
    const std::uint8_t* bandPixel = frames[10].imageBuffer.pixel(320, 350);
    EXPECT_NEAR(bandPixel[2], band.red(), 12);
    EXPECT_NEAR(bandPixel[1], band.green(), 12);
    EXPECT_NEAR(bandPixel[0], band.blue(), 12);
    // Checked after both outputs have run dry, which is when the reader counts as completed.
    EXPECT_EQ(decoder.reader->status(), AssetReader::Status::completed);
}

// Asked for 4:2:0 pictures, the decoder hands out what it decoded when that is 8-bit 4:2:0 in
// limited range, and BGRA otherwise; both show the same picture at the same times.
TEST(VideoDecoderTest, PlanarPicturesWherePossibleAndBgraOtherwise) {
    struct Case {
        const char* pixelFormat;
        bool planar;
    };
    // The second case fails the 4:2:0 condition and the third the limited range one, so each falls
    // back to BGRA for a different reason.
    for (const Case& c : {Case{"yuv420p", true}, Case{"yuv444p", false}, Case{"yuvj420p", false}}) {
        SCOPED_TRACE(c.pixelFormat);
        test::ClipSpec spec;
        spec.seconds = 1;
        spec.audio = false;
        spec.pixelFormat = QString::fromLatin1(c.pixelFormat);
        const QString path = test::clip(spec);
        ASSERT_FALSE(path.isEmpty());
        VideoDecoder planar = VideoDecoder::load(path, AssetReader::PixelFormat::planarWhenPossible);
        VideoDecoder bgra = VideoDecoder::load(path);
        ASSERT_TRUE(planar.reader->startReading());
        ASSERT_TRUE(bgra.reader->startReading());
        int count = 0;
        // Both decoders advance one frame per turn, so every planar sample is compared with the
        // BGRA sample of the same position.
        while (auto sample = planar.videoOutput->nextSample()) {
            auto reference = bgra.videoOutput->nextSample();
            ASSERT_TRUE(reference && reference->hasImageBuffer());
            // A sample holds exactly one kind of picture, so callers must ask which before reading
            // a buffer.
            EXPECT_EQ(sample->hasPlanarBuffer(), c.planar);
            EXPECT_NE(sample->hasImageBuffer(), c.planar);
            EXPECT_EQ(sample->presentationTime, reference->presentationTime);
            // Kind and time are checked on every frame, pixels only on the one with index 12,
            // since the count is compared before it is raised.
            if (count++ != 12) continue;
            const Frame picture = sample->hasPlanarBuffer() ? sample->planarBuffer.toBGRA() : sample->imageBuffer;
            ASSERT_EQ(picture.size(), QSize(640, 360));
            for (const QPoint point : {QPoint(20, 20), QPoint(320, 350), QPoint(500, 100)}) {
                for (int channel = 0; channel < 3; ++channel) {
                    // Both sides decode the same stream, so only rounding in the colour conversion
                    // may differ, hence the tight tolerance of 2.
                    EXPECT_NEAR(picture.pixel(point.x(), point.y())[channel],
                                reference->imageBuffer.pixel(point.x(), point.y())[channel], 2);
                }
            }
        }
        // One second at 25 frames per second; the reference must then be at its end too.
        EXPECT_EQ(count, 25);
        EXPECT_FALSE(bgra.videoOutput->nextSample());
    }
}

TEST(VideoDecoderTest, SourcesWithoutVideoOrAudio) {
    test::LogCapture capture("kivo.render");
    // A try block instead of EXPECT_THROW, because the error's code is checked as well as its
    // type.
    try {
        VideoDecoder::load(test::fixture(Fixture::audioOnly));
        ADD_FAILURE() << "audio-only file loaded";
    } catch (const NativeRenderError& e) {
        EXPECT_EQ(e.value(), NativeRenderErrorCode::missingInput);
    }
    const std::string audioOnlyPrinted = capture.take();
    EXPECT_EQ(audioOnlyPrinted.find("decoder video track ok"), std::string::npos);

    const VideoDecoder silent = VideoDecoder::load(test::fixture(Fixture::noAudio));
    const std::string printed = capture.take();
    // Missing audio is no error, unlike missing video: the output is null, and users of the
    // decoder have to test it.
    EXPECT_EQ(silent.audioOutput, nullptr);
    EXPECT_EQ(printed.find("decoder audio output"), std::string::npos);

    EXPECT_THROW(VideoDecoder::load(test::fixture(Fixture::notAVideo)), Error);
    EXPECT_THROW(VideoDecoder::load(test::fixture(Fixture::zeroByte)), Error);
    const std::string failures = capture.take();
    EXPECT_NE(failures.find("decoder load tracks failed domain="), std::string::npos);
}

// Cancelling after one frame makes both outputs end at once, including the audio one that was
// never read. The status stays distinct from completed, so a caller can tell a cancelled read from
// a full one.
TEST(VideoDecoderTest, CancelledReadingEndsBothOutputs) {
    VideoDecoder decoder = VideoDecoder::load(test::fixture(Fixture::landscape25));
    ASSERT_TRUE(decoder.reader->startReading());
    ASSERT_TRUE(decoder.videoOutput->nextSample());
    decoder.reader->cancelReading();
    EXPECT_FALSE(decoder.videoOutput->nextSample());
    EXPECT_FALSE(decoder.audioOutput->nextSample());
    EXPECT_EQ(decoder.reader->status(), AssetReader::Status::cancelled);
}

TEST(VideoDecoderTest, ReaderTimeRangeLimitsVideoAndAudio) {
    const MediaAsset asset(test::fixture(Fixture::landscape25));
    AssetReader reader(asset);
    auto* video = reader.addDecodingOutput(*asset.firstTrack(MediaType::video));
    auto* audio = reader.addPassthroughOutput(*asset.firstTrack(MediaType::audio));
    // The second value is a duration, not an end: 600/600 is the start at 1.0 s and 300/600 adds
    // 0.5 s. It is set before reading starts.
    reader.setTimeRange({MediaTime(600, 600), MediaTime(300, 600)});  // 1.0 s ... 1.5 s
    ASSERT_TRUE(reader.startReading());
    std::vector<double> times;
    while (auto s = video->nextSample()) times.push_back(s->presentationTime.seconds());
    // Frames 25 to 37 lie in the range; frame 38, at 1.52 s, is past its end.
    ASSERT_EQ(times.size(), 13u);  // 1.00, 1.04, ... 1.48
    EXPECT_NEAR(times.front(), 1.0, 1e-6);
    EXPECT_NEAR(times.back(), 1.48, 1e-6);
    double firstAudio = -1, lastAudio = -1;
    while (auto s = audio->nextSample()) {
        if (firstAudio < 0) firstAudio = s->presentationTime.seconds();
        lastAudio = s->presentationTime.seconds();
    }
    // Packets are not cut, so the first may begin before the range to cover its start. One packet
    // lasts 1024 / 48000 s, about 0.021 s, which puts the earliest start near 0.979. With no audio
    // at all, the initial -1 fails here.
    EXPECT_GT(firstAudio, 0.97);
    EXPECT_LE(firstAudio, 1.0);
    EXPECT_LT(lastAudio, 1.5);
}

// The two numbers are the band's start and its width. Time 5 of 10 gives 0.05 + 0.85 x 0.5 =
// 0.475. Time 12 is clamped to the full band, 0.9, and time -1 to its start, 0.05.
TEST(RenderProgressTrackerTest, MapsTimeIntoTheBand) {
    std::vector<double> reported;
    RenderProgressTracker tracker{10, [&](double v) { reported.push_back(v); }};
    tracker.update(MediaTime(5, 1), 0.05, 0.85);
    tracker.update(MediaTime(12, 1), 0.05, 0.85);
    tracker.update(MediaTime(-1, 1), 0.05, 0.85);
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_DOUBLE_EQ(reported[0], 0.475);
    EXPECT_DOUBLE_EQ(reported[1], 0.9);
    EXPECT_DOUBLE_EQ(reported[2], 0.05);
    // With a duration of zero there is no fraction to compute, so nothing is reported and the
    // count stays at three.
    RenderProgressTracker{0, [&](double v) { reported.push_back(v); }}.update(MediaTime(1, 1));
    EXPECT_EQ(reported.size(), 3u);
}
