// test-label: media
// The native transcode when its writer or one of its feeds fails part way through a long source:
// the route ends at once (it does not encode the rest of the source into memory), leaves no
// file, and never hangs.
#include "Engines/Encode/VideoEncoderRoutes.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/VideoErrors.h"
#include "support/EncodeTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>

using namespace kivo;
using namespace kivo::test;

namespace {

constexpr int kFrameRate = 30;
constexpr int kSourceSeconds = 60;

// A minute of 30 fps video, key frames every 2 s, with AAC sound or silent.
QString minuteClip(bool audio = true) {
    ClipSpec spec;
    spec.audio = audio;
    spec.width = 320;
    spec.height = 180;
    spec.frameRate = QStringLiteral("30");
    spec.seconds = kSourceSeconds;
    spec.gop = 2 * kFrameRate;
    return clip(spec);
}

// The process's resident set (VmRSS) or its peak (VmHWM) in KiB; 0 when unreadable.
long statusKiB(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key)) return line.mid(static_cast<int>(qstrlen(key))).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// Starts the peak resident set afresh (Linux: "5" to clear_refs).
void resetPeakResidentSet() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

// Frames the frame loop encoded, and how many of them it encoded after the failure.
struct FrameCount {
    std::atomic<int> encoded{0};
    std::atomic<int> atFailure{-1};
    int afterFailure() const { return atFailure < 0 ? encoded.load() : encoded - atFailure; }
};

struct Outcome {
    bool threw = false;
    QString error;
    long peakGrowthKiB = 0;
    double seconds = 0;
};

Outcome transcode(const QString& input, const OptimizePlanner::Plan& plan) {
    Outcome outcome;
    const long before = statusKiB("VmRSS:");
    resetPeakResidentSet();
    const auto start = std::chrono::steady_clock::now();
    try {
        VideoEncoder::nativeTranscode(input, QString::fromLatin1(VideoEncoder::optimizeSuffixKey), plan, {}, {});
    } catch (const std::exception& error) {
        outcome.threw = true;
        outcome.error = describeWithCause(error);
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.peakGrowthKiB = statusKiB("VmHWM:") - before;
    return outcome;
}

// What the route may hold beyond what it held before it started: the decoder, the encoder and a
// few frames. A sanitizer's shadow memory counts in the resident set, so it gets more room.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kPeakGrowthLimitKiB = 1024 * 1024;
#else
constexpr long kPeakGrowthLimitKiB = 128 * 1024;
#endif

}  // namespace

TEST(NativeTranscodeFailureTest, AFailingFeedStopsTheRouteAtOnce) {
    const QString source = minuteClip();
    ASSERT_FALSE(source.isEmpty());
    struct Case {
        const char* name;
        VideoEncoder::NativeFeed feed;
        int failAfterSample;  // 0: the feed does not start
    };
    // About one second into the source: 30 video samples, 47 AAC frames of 1024 at 48 kHz.
    const Case cases[] = {
        {"video feed after 1 s", VideoEncoder::NativeFeed::video, kFrameRate},
        {"audio feed after 1 s", VideoEncoder::NativeFeed::audio, 47},
        {"audio feed cannot start", VideoEncoder::NativeFeed::audio, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = copyIntoPrivateFolder(source, QStringLiteral("long.mp4"));
        const QString output = VideoEncoder::optimizeOutputURL(input);
        const OptimizePlanner::Plan plan = OptimizePlanner::decide(MediaAsset(input), input);
        FrameCount frames;
        VideoEncoder::setNativeFrameHookForTesting([&frames](int frame) { frames.encoded = frame; });
        VideoEncoder::setNativeFeedHookForTesting([&frames, c](VideoEncoder::NativeFeed feed, int sample) {
            if (feed != c.feed || sample != c.failAfterSample) return;
            frames.atFailure = frames.encoded.load();
            throw VideoProcessingError(VideoProcessingErrorCode::exportFailed);
        });

        const Outcome outcome = transcode(input, plan);
        VideoEncoder::setNativeFeedHookForTesting({});
        VideoEncoder::setNativeFrameHookForTesting({});

        EXPECT_TRUE(outcome.threw);
        EXPECT_GE(frames.atFailure, 0) << "the failure was injected";
        // The frame loop stops within two seconds of source after the failure, not at its end.
        EXPECT_LE(frames.afterFailure(), 2 * kFrameRate) << frames.encoded << " frames encoded";
        EXPECT_LT(outcome.peakGrowthKiB, kPeakGrowthLimitKiB);
        EXPECT_FALSE(QFileInfo::exists(output));
        std::printf("[ figures  ] %s: %d frames encoded, %d after the failure, peak RSS +%ld KiB, %.2f s\n", c.name,
                    frames.encoded.load(), frames.afterFailure(), outcome.peakGrowthKiB, outcome.seconds);
    }
}

TEST(NativeTranscodeFailureTest, AFullDiskEndsTheRouteWithTheWritersError) {
    // Silent, so that what reaches the disk first is the video (the sound of a file can run
    // ahead of its pictures into the file).
    const QString source = minuteClip(false);
    ASSERT_FALSE(source.isEmpty());
    const QString input = copyIntoPrivateFolder(source, QStringLiteral("long.mp4"));
    const QString output = VideoEncoder::optimizeOutputURL(input);
    OptimizePlanner::Plan plan = OptimizePlanner::decide(MediaAsset(input), input);
    plan.videoBitRate = 2'000'000;
    FrameCount frames;
    VideoEncoder::setNativeFrameHookForTesting([&frames](int frame) { frames.encoded = frame; });

    // No file of this process may grow past about a second of the output: the disk is full.
    const rlim_t limit = 256 * 1024;
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full = previous;
    full.rlim_cur = std::min(limit, previous.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    const Outcome outcome = transcode(input, plan);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousSignal);
    VideoEncoder::setNativeFrameHookForTesting({});

    EXPECT_TRUE(outcome.threw);
    EXPECT_TRUE(outcome.error.contains(QStringLiteral("too large"), Qt::CaseInsensitive)) << outcome.error.toStdString();
    // Well before the end of the source (1800 frames): a few seconds at most.
    EXPECT_LT(frames.encoded, 10 * kFrameRate);
    EXPECT_LT(outcome.peakGrowthKiB, kPeakGrowthLimitKiB);
    EXPECT_FALSE(QFileInfo::exists(output));
    std::printf("[ figures  ] full disk: %d frames encoded, peak RSS +%ld KiB, %.2f s\n", frames.encoded.load(),
                outcome.peakGrowthKiB, outcome.seconds);
}
