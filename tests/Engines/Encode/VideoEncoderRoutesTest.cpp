/*
 * Checks the decisions around an encode without encoding any video: route names, the ffmpeg
 * argument list, progress throttling, the wait for a writer's input and the audio settings. The
 * throttle and the first writer test receive their clock, readiness and sleep as callables over
 * local variables, so time passes only when the test says so and exact delays can be compared. The
 * cancellation test instead runs the wait in a real task against a real writer that was never
 * started. The remaining tests are tables that feed values in and compare the results.
 */
#include "Engines/Encode/VideoEncoderRoutes.h"

#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/VideoErrors.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kivo;
using namespace kivo::VideoEncoder;
using namespace std::chrono_literals;

namespace {

// Returns the item that follows the first occurrence of the flag. A flag that is absent or stands
// last gives an empty string, so the same helper can also check that a flag was left out.
QString argumentAfter(const QStringList& arguments, const QString& name) {
    const qsizetype i = arguments.indexOf(name);
    return i >= 0 && i + 1 < arguments.size() ? arguments[i + 1] : QString();
}

}  // namespace

// The raw values are display-style strings, not the enumerator names: "Re-encode" is found, while
// "reencode" is not.
TEST(VideoEncoderRoutesTest, RouteRawValues) {
    EXPECT_EQ(rawValue(OptimizationRoute::passthrough), QStringLiteral("Passthrough"));
    EXPECT_EQ(optimizationRouteFromRawValue(u"Re-encode"), OptimizationRoute::reencode);
    EXPECT_EQ(optimizationRouteFromRawValue(u"reencode"), std::nullopt);
}

// The plan's numbers pass through limits on their way to the arguments. A planned 500000 bits per
// second becomes 800000, and the buffer is twice the resulting rate, 1600000. The key frame
// interval follows the frame rate but does not go below 30: 25 frames per second gives 30, while
// 50 gives 50. A zero duration becomes 0.001. AAC audio is copied; other codecs, or no known
// codec, select the aac encoder.
TEST(VideoEncoderRoutesTest, FFmpegValuesAndArguments) {
    struct Case {
        const char* name;
        double duration;
        std::optional<float> nominalRate;
        std::optional<FourCC> audio;
        std::int64_t planBitRate;
        double planRate;
        QString bitRate, bufSize, rate, gop, audioCodec;
        double expectedDuration;
    };
    const Case cases[] = {
        {"low bit rate raised", 10, 25.f, Codec::aac, 500000, 25, "800000", "1600000", "25", "30", "copy", 10},
        {"bit rate kept", 10, 23.976f, Codec::alac, 6000000, 24, "6000000", "12000000", "24", "30", "aac", 10},
        {"fast source capped", 10, 59.94f, Codec::opus, 6000000, 30, "6000000", "12000000", "30", "30", "aac", 10},
        {"unknown rate takes the plan's", 0, 0.f, std::nullopt, 6000000, 25, "6000000", "12000000", "25", "30", "aac",
         0.001},
        {"no video track takes the plan's", 10, std::nullopt, std::nullopt, 6000000, 50, "6000000", "12000000", "50",
         "50", "aac", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FFmpegEncodeValues values =
            ffmpegEncodeValues(c.duration, c.nominalRate, c.audio, OptimizationPlan{{}, c.planBitRate, c.planRate, {}});
        EXPECT_DOUBLE_EQ(values.duration, c.expectedDuration);
        const QStringList arguments = ffmpegTranscodeArguments(QStringLiteral("/in/a b.mov"), QStringLiteral("/in/o.mp4"), values);
        EXPECT_EQ(argumentAfter(arguments, "-b:v"), c.bitRate);
        EXPECT_EQ(argumentAfter(arguments, "-maxrate"), c.bitRate);
        EXPECT_EQ(argumentAfter(arguments, "-bufsize"), c.bufSize);
        EXPECT_EQ(argumentAfter(arguments, "-r"), c.rate);
        EXPECT_EQ(argumentAfter(arguments, "-g"), c.gop);
        EXPECT_EQ(argumentAfter(arguments, "-keyint_min"), c.gop);
        EXPECT_EQ(argumentAfter(arguments, "-c:a"), c.audioCodec);
        // A copied stream has no bit rate to set, so the flag must be missing in that case.
        EXPECT_EQ(argumentAfter(arguments, "-b:a"), c.audioCodec == "aac" ? QStringLiteral("128k") : QString());
        // The path contains a space and must still be one list item, without quotes or escapes.
        EXPECT_EQ(argumentAfter(arguments, "-i"), QStringLiteral("/in/a b.mov"));
        // ffmpeg takes its output path as the last argument, and pipe:1 sends the progress report
        // to standard output.
        EXPECT_EQ(arguments.mid(arguments.size() - 4),
                  (QStringList{"+faststart", "-progress", "pipe:1", "/in/o.mp4"}));
        EXPECT_EQ(argumentAfter(arguments, "-tag:v"), QStringLiteral("hvc1"));
    }
}

TEST(VideoEncoderRoutesTest, ThrottlePassesChangesAndRepeatsAfterAPause) {
    // The throttle reads this variable by reference through its clock callable, so adding to it
    // below moves the throttle's time without sleeping.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    ProgressThrottle throttle([&] { return now; });
    std::vector<double> passed;
    const Progress action = [&](double value) { passed.push_back(value); };
    throttle.emitProgress(0.5, action);                                        // first: passes
    // The dropped value must not become the new reference: 0.505 is 0.005 away from the passed 0.5
    // but only 0.003 away from 0.502, and it has to pass.
    throttle.emitProgress(0.502, action);                                      // too close, too soon
    throttle.emitProgress(0.505, action);                                      // a change of 0.005
    throttle.emitProgress(std::numeric_limits<double>::quiet_NaN(), action);   // never
    throttle.emitProgress(std::numeric_limits<double>::infinity(), action);    // never
    now += 79ms;
    throttle.emitProgress(0.505, action);  // same value, 79 ms later: dropped
    now += 1ms;
    throttle.emitProgress(0.505, action);  // 80 ms: passes again
    // No time has passed since the last accepted value; the large change alone lets this one
    // through.
    throttle.emitProgress(1.0, action);
    EXPECT_EQ(passed, (std::vector<double>{0.5, 0.505, 0.505, 1.0}));
}

TEST(VideoEncoderRoutesTest, WriterWaitBacksOffAndGivesUpOnAStoppedWriter) {
    int triesUntilReady = 45;
    bool stopped = false;
    std::vector<std::chrono::nanoseconds> sleeps;
    QStringList lines;
    WriterReadiness readiness;
    // The count drops on every call, so starting from 45 the first 45 checks say "not ready" and
    // the 46th says "ready".
    readiness.isReady = [&] { return triesUntilReady-- <= 0; };
    readiness.writerStopped = [&] { return stopped; };
    // Recording the delay instead of sleeping makes the whole wait finish at once and keeps the
    // exact sequence for comparison.
    readiness.wait = [&](std::chrono::nanoseconds delay) { sleeps.push_back(delay); };
    readiness.log = [&](const QString& line) { lines << line; };

    waitForWriterInputReady(readiness);
    ASSERT_GE(sleeps.size(), 6u);
    // The delay doubles from 1 ms up to 16 ms; the next doubling would be 32 ms, so it is held at
    // 20 ms from there on.
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(sleeps.begin(), sleeps.begin() + 7),
              (std::vector<std::chrono::nanoseconds>{1ms, 2ms, 4ms, 8ms, 16ms, 20ms, 20ms}));
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("native writer backoff ready=0 delay=1000000"));
    // The second line already reports 20 ms although the second sleep was 2 ms: the log skips the
    // steps in between and does not get a line for each sleep.
    EXPECT_EQ(lines[1], QStringLiteral("native writer backoff ready=0 delay=20000000"));

    // An input that is ready at once never sleeps.
    sleeps.clear();
    triesUntilReady = 0;
    waitForWriterInputReady(readiness);
    EXPECT_TRUE(sleeps.empty());

    // A writer that failed or was cancelled ends the wait with an error instead of spinning.
    triesUntilReady = std::numeric_limits<int>::max();
    // With the input practically never ready and a wait that returns at once, the stopped check is
    // what has to end this loop.
    stopped = true;
    try {
        waitForWriterInputReady(readiness);
        ADD_FAILURE() << "the wait did not end";
    } catch (const VideoProcessingError& error) {
        EXPECT_EQ(error.value(), VideoProcessingErrorCode::exportFailed);
    }
}

TEST(VideoEncoderRoutesTest, WriterWaitEndsWhenItsTaskIsCancelled) {
    // The input of a writer that has not started is not ready, yet may become so: the wait goes
    // on until something changes, here the cancellation of the waiting task.
    AssetWriter writer(test::makeTempFolder() + QStringLiteral("/out.mp4"));
    AssetWriter::Input* input = writer.addAudioInput(AssetWriter::AudioSettings{}, nullptr);
    ASSERT_NE(input, nullptr);
    QStringList lines;
    // Readiness and the stopped check come from the real input and writer; only the log is
    // replaced, to collect the lines.
    WriterReadiness readiness = writerReadiness(*input, writer);
    readiness.log = [&](const QString& line) { lines << line; };

    // The task uses locals of this test by reference, so it must have ended before the test
    // returns on any path.
    auto waiting = Task::run([&] { waitForWriterInputReady(readiness); });
    ASSERT_FALSE(waiting.waitFor(50ms)) << "the wait ended on an input that may still become ready";
    waiting.cancel();
    if (!waiting.waitFor(60s)) {
        writer.cancelWriting();  // lets the wait end before the test fails
        waiting.wait();
        FAIL() << "the cancelled wait went on";
    }
    // Asking for the result rethrows what ended the task, which must be the cancellation and not
    // an export error. The writer's status stays unknown because cancelling the waiting task does
    // not touch the writer.
    EXPECT_THROW(waiting.result(), CancellationError);
    EXPECT_EQ(writer.status(), AssetWriter::Status::unknown);
    // The task appends to this list from its own thread, so it is read only after the task has
    // ended.
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines[0], QStringLiteral("native writer backoff ready=0 delay=1000000"));
}

TEST(VideoEncoderRoutesTest, AudioSettingsFollowTheSource) {
    // Builds the three shapes a track can have: a full stream description, a format without one,
    // and no format at all, where the description passed in is ignored.
    const auto track = [](std::optional<AudioStreamDescription> description, bool hasFormat) {
        MediaTrack t;
        t.mediaType = MediaType::audio;
        if (hasFormat) t.formatDescriptions.push_back({MediaType::audio, Codec::aac, description});
        return t;
    };
    struct Case {
        const char* name;
        MediaTrack track;
        int channels, sampleRate;
        std::int64_t bitRate;
    };
    // Channels and sample rate follow the source when it is described, otherwise 2 channels at
    // 48000 are used. Mono gets 96000 bits per second, while stereo and 5.1 both get 128000.
    const Case cases[] = {
        {"mono", track(AudioStreamDescription{Codec::aac, 44100, 1}, true), 1, 44100, 96000},
        {"5.1", track(AudioStreamDescription{Codec::aac, 48000, 6}, true), 6, 48000, 128000},
        {"no stream description", track(std::nullopt, true), 2, 48000, 128000},
        {"no format description", track(std::nullopt, false), 2, 48000, 128000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AssetWriter::AudioSettings settings = audioCompressionSettings(c.track);
        EXPECT_EQ(settings.channels, c.channels);
        EXPECT_EQ(settings.sampleRate, c.sampleRate);
        EXPECT_EQ(settings.bitRate, c.bitRate);
    }
}
