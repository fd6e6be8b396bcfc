// test-label: unit
#include "Platform/Tools/WatermarkFFmpegRunner.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/VideoErrors.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <mutex>

using namespace kivo;

namespace {

// Everything the runner reports, in arrival order.
struct Recorder {
    // Guards the lists while callbacks append, whichever thread they arrive on. The tests read the
    // lists without it, after run has returned or thrown.
    std::mutex mutex;
    QStringList events;  // "stage:…", "log:…", "progress:…"
    // Kept as doubles next to the text in events, because QString::number rounds to six
    // significant digits and the values are compared with a tolerance.
    std::vector<double> progress;
    QStringList logs;

    // The callbacks capture this, so the Recorder must outlive the run they are passed to.
    WatermarkFFmpegRunner::StageUpdate stage() {
        return [this](const QString& text) {
            std::lock_guard lock(mutex);
            events << QStringLiteral("stage:") + text;
        };
    }
    WatermarkFFmpegRunner::LogUpdate log() {
        return [this](const QString& text) {
            std::lock_guard lock(mutex);
            events << QStringLiteral("log:") + text;
            logs << text;
        };
    }
    WatermarkFFmpegRunner::Progress progressCallback() {
        return [this](double value) {
            std::lock_guard lock(mutex);
            events << QStringLiteral("progress:") + QString::number(value);
            progress.push_back(value);
        };
    }
};

// The body is shell script text that stands in for ffmpeg, so each test decides exactly what is
// printed and how the process exits.
QString fakeFFmpeg(const QString& body) {
    return test::makeFakeToolFolder(QStringLiteral("ffmpeg"), body) + QStringLiteral("/ffmpeg");
}

// The size assertion returns from this helper alone, which keeps the loop inside both vectors; the
// calling test carries on. A mismatch prints the whole list of reports.
void expectValues(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << "report " << i;
}

}  // namespace

// Without a mapper, the expected values follow 0.02 + 0.96 * done / total, with the fraction held
// between 0 and 1. With a total of 10, 5000000 is 5 s and gives 0.5, 20 s is capped at 0.98, and
// -4 falls back to 0.02. N/A produces no report. Both out_time_ms and out_time_us are read as
// microseconds.
TEST(WatermarkFFmpegRunnerTest, MapsProgressLinesOfBothStreams) {
    struct Case {
        const char* name;
        QString body;  // the fake ffmpeg's script
        double total;
        std::vector<double> expected;  // reports after the start report 0.02
    };
    const std::vector<Case> cases = {
        {"out_time halfway, past the end, negative, not a number", QStringLiteral(
             "echo out_time_ms=5000000; echo out_time_ms=20000000; echo out_time_us=-4; echo out_time_ms=N/A"),
         10, {0.5, 0.98, 0.02}},
        // Only whole lines count: a value cut by a read boundary is reported once, whole.
        {"line cut by a read", QStringLiteral("printf out_time_us=25; sleep 0.3; printf '00000\\n'"), 10, {0.26}},
        {"end line", QStringLiteral("echo progress=continue; echo frame=12; echo progress=end"), 10, {0.98}},
        {"statistics time", QStringLiteral("printf 'frame=9 time=00:01:02.50 bitrate=1k\\r' >&2; "
                                           "echo 'size=1 time=62.5 x' >&2; echo 'time=N/A' >&2"),
         125, {0.5}},
        {"times ignored without a total", QStringLiteral("echo out_time_us=1000000; echo 'time=00:00:01.00' >&2; "
                                                         "echo progress=end"),
         0, {0.98}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The space in the name checks that the path survives as one argument. The start line logs
        // just the file name, while run returns the full path given as the last argument.
        const QString output = test::makeTempFolder() + QStringLiteral("/clip copy.mp4");
        Recorder recorder;
        const QString result = WatermarkFFmpegRunner::run(fakeFFmpeg(c.body), {QStringLiteral("-y"), output}, c.total,
                                                          recorder.stage(), recorder.log(), recorder.progressCallback(),
                                                          QStringLiteral("Encoding"));
        EXPECT_EQ(result, output);
        ASSERT_GE(recorder.events.size(), 3);
        // The order is fixed: start line, stage, then the first progress value, all ahead of
        // anything the child prints.
        EXPECT_EQ(recorder.events.mid(0, 3), (QStringList{QStringLiteral("log:ffmpeg start: clip copy.mp4"),
                                                          QStringLiteral("stage:Encoding"),
                                                          QStringLiteral("progress:0.02")}));
        std::vector<double> expected{0.02};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        expectValues(recorder.progress, expected);
        // Holds for the statistics case too, which writes three times to standard error: the start
        // line remains the single log entry.
        EXPECT_EQ(recorder.logs.size(), 1) << "standard error is not logged";
    }
}

// The mapper receives the plain fraction from 0 to 1, not the 0.02 to 0.98 range. Here 2 s of 4 is
// 0.5, so the report is 0.5 + 0.25 * 0.5 = 0.625, and the end line maps 1 to 0.75.
TEST(WatermarkFFmpegRunnerTest, MapperPlacesEveryReportInTheCallersSlice) {
    const QString output = test::makeTempFolder() + QStringLiteral("/burst.mp4");
    Recorder recorder;
    WatermarkFFmpegRunner::run(fakeFFmpeg(QStringLiteral("echo out_time_us=2000000; echo progress=end")), {output}, 4,
                               recorder.stage(), recorder.log(), recorder.progressCallback(),
                               QStringLiteral("Encoding burst 2"), [](double r) { return 0.5 + 0.25 * r; });
    EXPECT_TRUE(recorder.events.contains(QStringLiteral("stage:Encoding burst 2")));
    // The start report is the mapper's value for 0, never 0.02.
    expectValues(recorder.progress, {0.5, 0.625, 0.75});
}

// The two failures differ in type: a child that ran and exited with 1 gives VideoProcessingError,
// while one that could not be started gives ChildProcessError.
TEST(WatermarkFFmpegRunnerTest, FailedExitAndLaunchFailure) {
    const QString folder = test::makeTempFolder();
    const QString output = folder + QStringLiteral("/out.mp4");
    {
        Recorder recorder;
        try {
            WatermarkFFmpegRunner::run(fakeFFmpeg(QStringLiteral("echo 'Invalid data' >&2; exit 1")), {output}, 1,
                                       recorder.stage(), recorder.log(), recorder.progressCallback(),
                                       QStringLiteral("Encoding"));
            ADD_FAILURE() << "no error";
        } catch (const VideoProcessingError& error) {
            EXPECT_EQ(error.value(), VideoProcessingErrorCode::exportFailed);
        }
    }
    {
        Recorder recorder;
        // No bin folder was created here, so the launch itself fails.
        const QString missing = folder + QStringLiteral("/bin/ffmpeg");
        EXPECT_THROW(WatermarkFFmpegRunner::run(missing, {output}, 1, recorder.stage(), recorder.log(),
                                                recorder.progressCallback(), QStringLiteral("Encoding")),
                     ChildProcessError);
        // The start line comes before the launch attempt, so it is logged even here, followed by
        // the reason.
        ASSERT_EQ(recorder.logs.size(), 2);
        EXPECT_TRUE(recorder.logs.last().startsWith(QStringLiteral("ffmpeg launch failed: ")));
        // The start report also precedes the launch, so callers see 0.02 before the exception.
        expectValues(recorder.progress, {0.02});
    }
}

// Takes its real 14 s: run apart with ctest -R Watchdog.
TEST(WatermarkFFmpegRunnerWatchdogTest, SilentChildIsStoppedWithTheStaleLine) {
    const QString folder = test::makeTempFolder();
    Recorder recorder;
    try {
        // The script prints nothing and never ends by itself, so the test finishes only because
        // the runner stops it. Its short sleeps keep it alive without any progress.
        WatermarkFFmpegRunner::run(fakeFFmpeg(QStringLiteral("while true; do sleep 0.2; done")),
                                   {folder + QStringLiteral("/out.mp4")}, 10, recorder.stage(), recorder.log(),
                                   recorder.progressCallback(), QStringLiteral("Encoding"));
        ADD_FAILURE() << "no error";
    } catch (const VideoProcessingError& error) {
        EXPECT_EQ(error.value(), VideoProcessingErrorCode::exportFailed);
    }
    // A failed exit carries the same error code, so the second log line is what shows that the
    // watchdog ended the run. The pattern accepts 14.0 to 14.9 s, which leaves room for timer
    // delay.
    ASSERT_EQ(recorder.logs.size(), 2) << recorder.logs.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^ffmpeg watchdog: stale progress 14\\.\\ds$"))
                    .match(recorder.logs.last())
                    .hasMatch())
        << recorder.logs.last().toStdString();
    expectValues(recorder.progress, {0.02});
}
