// test-label: media
#include "Platform/Media/AssetWriter.h"
#include "Platform/Foundation/ChildProcess.h"

#include "Platform/Foundation/Task.h"
#include "Platform/Media/AssetReader.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace kivo;
using kivo::test::Fixture;
using HardwareEncoders::VideoCodec;
using namespace std::chrono_literals;

namespace {

// Makes a picture that depends only on its size and index, so runs are repeatable and successive
// frames differ. The casts wrap at 256: x = 319 in frame 49 gives 319 + 196 = 515, stored as 3.
// The fourth byte is 255, fully opaque.
Frame gradient(int width, int height, int index) {
    Frame frame(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = frame.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(x + index * 4);
            p[1] = static_cast<std::uint8_t>(y * 2);
            p[2] = static_cast<std::uint8_t>(index * 5);
            p[3] = 255;
        }
    }
    return frame;
}

// Returns the first stream of the given type, or an empty object when there is none or the JSON
// does not parse. Fields read from an empty object are empty strings and zeros, so the caller's
// expectations fail instead of the test crashing.
QJsonObject streamOf(const QString& file, const QString& type) {
    const QJsonObject root = QJsonDocument::fromJson(test::ffprobeJson(file)).object();
    for (const auto& value : root.value("streams").toArray()) {
        if (value.toObject().value("codec_type").toString() == type) return value.toObject();
    }
    return {};
}

// ffprobe writes the duration as a JSON string, hence the step through toString(). A missing
// duration becomes 0.
double formatDuration(const QString& file) {
    return QJsonDocument::fromJson(test::ffprobeJson(file)).object().value("format").toObject().value("duration").toString().toDouble();
}

// Decodes the whole file; the error text ffmpeg printed (empty when clean).
QString decodeErrors(const QString& file) {
    // The null muxer makes ffmpeg decode everything and discard the result, and the log level
    // leaves only errors on standard error.
    const auto result = ChildProcess::run(test::ffmpegPath(), {"-v", "error", "-i", file, "-f", "null", "-"},
                                          std::chrono::minutes(1));
    // A failed run gives "exit N" even if ffmpeg printed nothing, so an empty string means both a
    // successful exit and no reported errors.
    return result.status.success() ? QString::fromUtf8(result.standardError).trimmed()
                                   : QStringLiteral("exit ") + QString::number(result.status.exitCode);
}

}  // namespace

// Runs one writer per codec from setup to a finished file, checking the input's readiness at each
// stage, then lets ffprobe and ffmpeg judge the result independently of the writer.
TEST(AssetWriterTest, EncodesBgraFramesToH264AndHevc) {
    struct Case {
        VideoCodec codec;
        const char* codecName;
        const char* tag;
    };
    // The sample entry tag is checked beside the codec name because HEVC in MP4 can be tagged
    // either hvc1 or hev1, and ffprobe names the codec hevc for both.
    for (const Case c : {Case{VideoCodec::h264, "h264", "avc1"}, Case{VideoCodec::hevc, "hevc", "hvc1"}}) {
        const QString output = test::makeTempFolder() + QStringLiteral("/out.mp4");
        AssetWriter writer(output);
        AssetWriter::VideoSettings settings;
        settings.codec = c.codec;
        settings.width = 320;
        settings.height = 240;
        settings.averageBitRate = 1000000;
        settings.expectedFrameRate = 25;
        settings.maxKeyFrameInterval = 50;
        auto* input = writer.addVideoInput(settings);
        ASSERT_NE(input, nullptr);
        EXPECT_FALSE(input->isReady());  // not started
        ASSERT_TRUE(writer.startWriting());
        writer.startSession(MediaTime::zero());
        // Frame i is shown at i/25 s. The last starts at 49/25 = 1.96 s and lasts 0.04 s, which
        // makes the 2 s expected below.
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(input->isReady());
            ASSERT_TRUE(input->appendFrame(gradient(320, 240, i), MediaTime(i, 25)));
        }
        input->finish();
        EXPECT_FALSE(input->isReady());
        ASSERT_TRUE(writer.finishWriting()) << writer.errorDescription().toStdString();
        EXPECT_EQ(writer.status(), AssetWriter::Status::completed);

        const QJsonObject video = streamOf(output, "video");
        EXPECT_EQ(video.value("codec_name").toString(), c.codecName);
        EXPECT_EQ(video.value("codec_tag_string").toString(), c.tag);
        EXPECT_EQ(video.value("r_frame_rate").toString(), "25/1");
        EXPECT_EQ(video.value("nb_frames").toString(), "50");
        EXPECT_EQ(video.value("width").toInt(), 320);
        // The tolerance is half a frame. A file one frame short would last 1.96 s and fail.
        EXPECT_NEAR(formatDuration(output), 2.0, 0.02);
        EXPECT_EQ(decodeErrors(output), QString());
    }
}

// Feeds one writer from two sources: sound packets passed through from a reader, and generated
// pictures. All the sound is appended before the first picture, so the writer has to accept one
// input running far ahead of the other. No session start is given here, unlike in the test above.
TEST(AssetWriterTest, CopiesAndEncodesAudioBesideVideo) {
    struct Case {
        const char* name;
        Fixture source;
        bool copy;
        int expectedRate;
        int expectedChannels;
    };
    // The copy case must keep the source's rate and channel count. The last case has to convert
    // both, from 44100 Hz mono to 48000 Hz stereo, while the middle one only encodes.
    const Case cases[] = {
        {"copy", Fixture::landscape25, true, 48000, 2},
        {"encode mono 44.1 kHz", Fixture::monoAudio44100, false, 44100, 1},
        {"encode to stereo 48 kHz", Fixture::monoAudio44100, false, 48000, 2},
    };
    for (const auto& c : cases) {
        const MediaAsset asset(test::fixture(c.source));
        AssetReader reader(asset);
        auto* audioOut = reader.addPassthroughOutput(*asset.firstTrack(MediaType::audio));
        ASSERT_NE(audioOut, nullptr);
        ASSERT_TRUE(reader.startReading());

        const QString output = test::makeTempFolder() + QStringLiteral("/out.mp4");
        AssetWriter writer(output);
        AssetWriter::VideoSettings settings;
        settings.width = 160;
        settings.height = 90;
        settings.expectedFrameRate = 25;
        auto* video = writer.addVideoInput(settings);
        std::optional<AssetWriter::AudioSettings> audioSettings;
        // Leaving the settings empty is what asks addAudioInput for a copy. With settings present
        // the sound is encoded to the given channels and rate.
        if (!c.copy) audioSettings = AssetWriter::AudioSettings{c.expectedChannels, c.expectedRate, 96000};
        // The hint is the first sample's format, as the reader reports it.
        auto first = audioOut->nextSample();
        // The first sample has to be pulled early: its format is needed to add the input, and
        // inputs are added before writing starts. It is therefore appended by hand ahead of the
        // loop, or the output would lack its first packet.
        ASSERT_TRUE(first);
        auto* audio = writer.addAudioInput(audioSettings, first->format);
        ASSERT_NE(audio, nullptr) << c.name;
        ASSERT_TRUE(writer.startWriting());
        ASSERT_TRUE(audio->appendSample(*first));
        while (auto sample = audioOut->nextSample()) ASSERT_TRUE(audio->appendSample(*sample)) << c.name;
        audio->finish();
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(video->appendFrame(gradient(160, 90, i), MediaTime(i, 25)));
        video->finish();
        ASSERT_TRUE(writer.finishWriting()) << writer.errorDescription().toStdString();

        const QJsonObject stream = streamOf(output, "audio");
        EXPECT_EQ(stream.value("codec_name").toString(), "aac") << c.name;
        EXPECT_EQ(stream.value("sample_rate").toString().toInt(), c.expectedRate) << c.name;
        EXPECT_EQ(stream.value("channels").toInt(), c.expectedChannels) << c.name;
        // AAC packs 1024 samples per packet, about 23 ms at 44100 Hz, so the duration can be off
        // by whole packets. The 0.06 s leaves room for two of them.
        EXPECT_NEAR(stream.value("duration").toString().toDouble(), 2.0, 0.06) << c.name;
        EXPECT_EQ(decodeErrors(output), QString()) << c.name;
    }
}

// Covers three ways of not finishing: a start that fails, an explicit cancel, and a writer
// destroyed while still writing.
TEST(AssetWriterTest, FailedOrAbandonedWritersLeaveNoFile) {
    AssetWriter::VideoSettings settings;
    settings.width = 64;
    settings.height = 64;

    // The output's folder does not exist: start fails, nothing is created.
    const QString missing = test::makeTempFolder() + QStringLiteral("/no/such/folder/out.mp4");
    AssetWriter broken(missing);
    // Adding an input succeeds even for a path that cannot be written. The failure shows only when
    // writing starts.
    ASSERT_NE(broken.addVideoInput(settings), nullptr);
    EXPECT_FALSE(broken.startWriting());
    EXPECT_EQ(broken.status(), AssetWriter::Status::failed);
    EXPECT_NE(broken.errorDescription(), QStringLiteral("nil"));

    for (const bool cancel : {true, false}) {
        const QString output = test::makeTempFolder() + QStringLiteral("/partial.mp4");
        {
            AssetWriter writer(output);
            auto* input = writer.addVideoInput(settings);
            ASSERT_TRUE(writer.startWriting());
            // The file is there once writing has started, so its absence at the end means it was
            // removed, not that it was never created.
            EXPECT_TRUE(QFileInfo::exists(output));
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(input->appendFrame(gradient(64, 64, i), MediaTime(i, 25)));
            if (cancel) {
                writer.cancelWriting();
                EXPECT_EQ(writer.status(), AssetWriter::Status::cancelled);
                EXPECT_FALSE(input->isReady());
                // After a cancel an append is refused through its return value, so a producer
                // still running can notice and stop.
                EXPECT_FALSE(input->appendFrame(gradient(64, 64, 6), MediaTime(6, 25)));
            }
        }  // destroyed without finishing
        // Checked after the scope has closed, so the destructor has run in both rounds. In the
        // abandoned round nothing but the destructor could have cleaned up.
        EXPECT_FALSE(QFileInfo::exists(output)) << (cancel ? "cancelled" : "abandoned");
    }

    // A copy input needs to know what it copies.
    AssetWriter writer(test::makeTempFolder() + QStringLiteral("/x.mp4"));
    EXPECT_EQ(writer.addAudioInput(std::nullopt, nullptr), nullptr);
}

TEST(AssetWriterTest, ReadinessWaitWakesWhenReadinessChanges) {
    // A thread waits (up to a minute) on the input of a writer that has not started; each change
    // wakes it long before that.
    struct Case {
        const char* name;
        bool outputFolderExists;
        // The change also receives the waiting task's handle, for the case that cancels the task
        // and leaves the writer alone.
        std::function<void(AssetWriter&, AssetWriter::Input&, const TaskHandle<bool>& waiting)> change;
        bool readyAfter;
    };
    // Only a successful start ends the wait with true. The other changes must end it too, but with
    // false, so the waiter learns that readiness is not coming.
    const Case cases[] = {
        {"writing starts", true, [](auto& writer, auto&, auto&) { ASSERT_TRUE(writer.startWriting()); }, true},
        {"start fails", false, [](auto& writer, auto&, auto&) { ASSERT_FALSE(writer.startWriting()); }, false},
        {"input finished", true, [](auto&, auto& input, auto&) { input.finish(); }, false},
        {"writer cancelled", true, [](auto& writer, auto&, auto&) { writer.cancelWriting(); }, false},
        {"task cancelled", true, [](auto&, auto&, auto& waiting) { waiting.cancel(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = test::makeTempFolder();
        AssetWriter writer(folder + QString::fromUtf8(c.outputFolderExists ? "/out.mp4" : "/missing/out.mp4"));
        // With settings given the sound is to be encoded, so no source format is needed. A copying
        // input would be refused here.
        AssetWriter::Input* input = writer.addAudioInput(AssetWriter::AudioSettings{}, nullptr);
        ASSERT_NE(input, nullptr);
        EXPECT_FALSE(input->waitForReadiness(1ms)) << "not started: not ready";

        // The task uses a raw pointer to an input that belongs to the writer, so it has to end
        // before this round's writer is destroyed.
        auto waiting = Task::run([input] { return input->waitForReadiness(120s); });
        // Shows that the task is still blocked before anything changes, so that what ends it is
        // the change and not an immediate return.
        EXPECT_FALSE(waiting.waitFor(50ms)) << "the wait ended with nothing changed";
        c.change(writer, *input, waiting);
        // Allows 60 s, half the wait's own 120 s limit, so a wait that merely timed out cannot
        // pass for one that was woken.
        const bool woke = waiting.waitFor(60s);
        if (!woke) {
            waiting.cancel();  // ends the wait before the writer goes away
            waiting.wait();
        }
        EXPECT_TRUE(woke) << "the wait was not woken";
        EXPECT_EQ(waiting.result(), c.readyAfter);
        EXPECT_EQ(input->isReady(), c.readyAfter);
    }
}

// A reader of an MP4 whose data stops short (its demuxer ends the stream as at the end of the
// file, after a packet cut in two) fails, whatever the decoder's threads: a copying output where
// the data stops, a decoding one at the packet cut in two; a window that ends before the data
// does reads whole.
TEST(AssetWriterTest, AReaderOfASourceWhoseDataStopsFailsThere) {
    // One asset serves all the cases, but each case makes its own reader, so a failure in one does
    // not carry over to the next.
    const MediaAsset asset(test::cutShortClip(test::CutShort::mp4IndexFirst));
    struct Case {
        const char* name;
        MediaType type;
        bool decode;
        std::optional<MediaTimeRange> range;
        AssetReader::Status expected;
        QString says;  // what the failure says
    };
    // The window covers the first half second and must end before the clip's data does. With a
    // longer window these cases would fail like the whole-file ones.
    const MediaTimeRange early{MediaTime::zero(), MediaTime::fromSeconds(0.5)};
    // The expected text tells the two failures apart: a decoding output reports the damaged
    // packet, a copying one reports that the data ended early.
    const Case cases[] = {
        {"decoded picture", MediaType::video, true, std::nullopt, AssetReader::Status::failed, QStringLiteral("Invalid data")},
        {"copied picture", MediaType::video, false, std::nullopt, AssetReader::Status::failed, QStringLiteral("data stops")},
        {"copied sound", MediaType::audio, false, std::nullopt, AssetReader::Status::failed, QStringLiteral("data stops")},
        {"decoded picture, early window", MediaType::video, true, early, AssetReader::Status::completed, {}},
        {"copied sound, early window", MediaType::audio, false, early, AssetReader::Status::completed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssetReader reader(asset);
        const auto track = asset.firstTrack(c.type);
        ASSERT_TRUE(track.has_value());
        AssetReader::TrackOutput* output =
            c.decode ? reader.addDecodingOutput(*track, AssetReader::PixelFormat::planarWhenPossible)
                     : reader.addPassthroughOutput(*track);
        ASSERT_NE(output, nullptr);
        // The window is set before reading starts. Cases without one read on to where the data
        // stops.
        if (c.range) reader.setTimeRange(*c.range);
        ASSERT_TRUE(reader.startReading());
        // The loop ends in the same way at the end of the stream and on a failure, so only the
        // reader's status afterwards tells which it was. The count shows that samples from before
        // the cut were still delivered.
        int samples = 0;
        while (output->nextSample()) ++samples;
        EXPECT_GT(samples, 0);
        EXPECT_EQ(reader.status(), c.expected);
        if (c.expected == AssetReader::Status::failed) {
            ASSERT_TRUE(reader.error());
            // The error is held as an exception pointer, and rethrowing it is the way to reach its
            // message.
            try {
                std::rethrow_exception(reader.error());
            } catch (const std::exception& error) {
                EXPECT_TRUE(describe(error).contains(c.says)) << describe(error).toStdString();
            }
        }
    }
}
