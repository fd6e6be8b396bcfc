// test-label: media
// Smart Optimize's ffmpeg route run the way the app runs it (through the run helper): its
// progress reaches the GUI thread through the run's own events, so every value arrives before
// the run's end, and none after it, however late the GUI thread gets to them.
#include "Engines/Encode/VideoEncoderRoutes.h"

#include "Platform/Foundation/ModeRun.h"
#include "Platform/Foundation/Task.h"
#include "support/EncodeTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

// A stand-in ffmpeg: reports two times of a 2 s clip and its end, then writes the file it was
// given last.
QString progressingFFmpeg() {
    return test::makeFakeToolFolder(QStringLiteral("ffmpeg"),
                                    QStringLiteral("echo out_time_us=500000; echo out_time_us=1000000; "
                                                   "echo progress=end; for last; do :; done; printf joined > \"$last\"")) +
           QStringLiteral("/ffmpeg");
}

}  // namespace

TEST(OptimizeProgressOrder, TheFFmpegRoutesProgressArrivesBeforeTheEndAndNeverAfter) {
    const QString input = test::copyIntoPrivateFolder(test::fixture(test::Fixture::landscape25));
    const QString output = QFileInfo(input).dir().filePath(QStringLiteral("source optimized.mp4"));
    const QString ffmpeg = progressingFFmpeg();
    const VideoEncoder::OptimizationPlan plan{QSizeF(640, 360), 1'000'000, 25, {}};

    struct Seen {
        std::vector<double> progress;
        int afterEnd = 0;
        std::optional<ModeRun::EndKind> end;
    } seen;
    std::atomic<bool> workReturned{false};
    ModeRun run("optimize progress order");
    ModeRun::Handlers handlers;
    handlers.progress = [&](double value) {
        if (seen.end) ++seen.afterEnd;
        seen.progress.push_back(value);
    };
    ASSERT_TRUE(run.start<QString>(
        [&](const RunEvents& events) {
            const QString written =
                VideoEncoder::ffmpegTranscode(ffmpeg, input, output, plan, events.stage, events.progress);
            workReturned = true;
            return written;
        },
        handlers, [&](ModeRun::End<QString> end) { seen.end = end.kind; }, ModeRun::OutputGuard{input, output}));

    // The GUI thread is busy while the whole call runs: everything the call reported, its end
    // among them, waits for it once the run's task has ended.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!workReturned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(workReturned) << "the call never returned";
    ASSERT_TRUE(Task::waitAll(120s)) << "the run's task never ended";
    ASSERT_TRUE(run.waitForEnd(60s));
    test::processPostedEvents();  // anything posted late would show up now

    ASSERT_EQ(seen.end, ModeRun::EndKind::completed);
    ASSERT_FALSE(seen.progress.empty()) << "the route's progress never reached the GUI thread";
    EXPECT_DOUBLE_EQ(seen.progress.back(), 0.9);  // the fallback's end report
    EXPECT_EQ(seen.afterEnd, 0);
    EXPECT_TRUE(std::is_sorted(seen.progress.begin(), seen.progress.end()));
}
