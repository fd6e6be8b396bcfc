#include "Platform/Tools/FFmpegRunner.h"
#include "Platform/Tools/WatermarkFFmpegRunner.h"

#include "Platform/Foundation/VideoErrors.h"
#include "Platform/Foundation/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

using namespace kivo;
using namespace std::chrono_literals;

namespace {

// Everything the runner reports, in arrival order.
struct Recorder {
    std::mutex mutex;
    QStringList events;  // "stage:…", "log:…", "progress:…"
    std::vector<double> progress;
    QStringList logs;

    FFmpegRunner::StageUpdate stage() {
        return [this](const QString& text) {
            std::lock_guard lock(mutex);
            events << QStringLiteral("stage:") + text;
        };
    }
    FFmpegRunner::LogUpdate log() {
        return [this](const QString& text) {
            std::lock_guard lock(mutex);
            events << QStringLiteral("log:") + text;
            logs << text;
        };
    }
    FFmpegRunner::Progress progressCallback() {
        return [this](double value) {
            std::lock_guard lock(mutex);
            events << QStringLiteral("progress:") + QString::number(value);
            progress.push_back(value);
        };
    }
};

QString fakeFFmpeg(const QString& body) {
    return test::makeFakeToolFolder(QStringLiteral("ffmpeg"), body) + QStringLiteral("/ffmpeg");
}

bool processExists(qint64 pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); }

qint64 readPid(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return f.readAll().trimmed().toLongLong();
}

void expectValues(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << "report " << i;
}

}  // namespace

TEST(FFmpegRunnerTest, ReportsStageStartLineAndProgressInOrder) {
    const QString output = test::makeTempFolder() + QStringLiteral("/clip-watermarked.mp4");
    const QString ffmpeg = fakeFFmpeg(QStringLiteral(
        "echo out_time_ms=5000000; echo 'frame=1 time=00:00:02.50 x' >&2; sleep 0.2; echo out_time_us=20000000; "
        "sleep 0.2; echo out_time_us=-100; echo out_time_us=N/A; echo progress=end"));
    Recorder recorder;
    const QString result = FFmpegRunner::run(ffmpeg, {QStringLiteral("-progress"), QStringLiteral("pipe:1"), output}, 10,
                                             recorder.stage(), recorder.log(), recorder.progressCallback());
    EXPECT_EQ(result, output);
    ASSERT_GE(recorder.events.size(), 3);
    EXPECT_EQ(recorder.events.mid(0, 3), (QStringList{QStringLiteral("log:ffmpeg start: clip-watermarked.mp4"),
                                                      QStringLiteral("stage:Encoding"), QStringLiteral("progress:0.02")}));
    // stdout and stderr are parsed side by side: compare the stdout reports in order, then the rest.
    std::vector<double> values = recorder.progress;
    ASSERT_EQ(values.size(), 6u) << ::testing::PrintToString(values);
    const auto stderrReport = std::find_if(values.begin() + 1, values.end(),
                                           [](double v) { return std::abs(v - (0.02 + 0.96 * 0.25)) < 1e-9; });
    ASSERT_NE(stderrReport, values.end());
    values.erase(stderrReport);
    expectValues(values, {0.02, 0.5, 0.98, 0.02, 0.98});
    EXPECT_EQ(recorder.logs.size(), 1);
}

TEST(FFmpegRunnerTest, MapperPlacesReportsInTheCallersSlice) {
    const QString output = test::makeTempFolder() + QStringLiteral("/out.mp4");
    const QString ffmpeg = fakeFFmpeg(QStringLiteral("echo out_time_us=2000000; sleep 0.1; echo out_time_us=-5; echo progress=end"));
    Recorder recorder;
    FFmpegRunner::run(ffmpeg, {output}, 4, recorder.stage(), recorder.log(), recorder.progressCallback(),
                      QStringLiteral("Encoding burst 2"), [](double r) { return 0.5 + 0.25 * r; });
    EXPECT_TRUE(recorder.events.contains(QStringLiteral("stage:Encoding burst 2")));
    // The first report stays 0.02; the end is the mapper's value for 1.
    expectValues(recorder.progress, {0.02, 0.625, 0.5, 0.75});
}

TEST(FFmpegRunnerTest, FailuresAndLaunchErrors) {
    const QString folder = test::makeTempFolder();
    const QString output = folder + QStringLiteral("/out.mp4");
    {
        Recorder recorder;
        const QString ffmpeg = fakeFFmpeg(QStringLiteral("echo partial > \"${@: -1}\"; exit 1"));
        try {
            FFmpegRunner::run(ffmpeg, {output}, 1, recorder.stage(), recorder.log(), recorder.progressCallback());
            ADD_FAILURE() << "no error";
        } catch (const VideoProcessingError& error) {
            EXPECT_EQ(error.value(), VideoProcessingErrorCode::exportFailed);
        }
        EXPECT_TRUE(QFile::exists(output)) << "the caller owns its files";
    }
    {
        Recorder recorder;
        const QString missing = folder + QStringLiteral("/bin/ffmpeg");
        EXPECT_THROW(FFmpegRunner::run(missing, {output}, 1, recorder.stage(), recorder.log(), recorder.progressCallback()),
                     ChildProcessError);
        ASSERT_FALSE(recorder.logs.isEmpty());
        EXPECT_TRUE(recorder.logs.last().startsWith(QStringLiteral("ffmpeg launch failed: ")));
        EXPECT_TRUE(recorder.logs.last().contains(missing));
        expectValues(recorder.progress, {0.02});
    }
}

TEST(FFmpegRunnerTest, StopTokenEndsTheRun) {
    const QString folder = test::makeTempFolder();
    const QString output = folder + QStringLiteral("/out.mp4");
    const QString pidFile = folder + QStringLiteral("/pid");
    const QString marker = folder + QStringLiteral("/ran");

    auto cancelled = std::make_shared<CancellationState>();
    cancelled->cancel();
    EXPECT_THROW(FFmpegRunner::run(fakeFFmpeg(QStringLiteral("touch '") + marker + QStringLiteral("'")), {output}, 1, {}, {},
                                   {}, QStringLiteral("Encoding"), std::nullopt, cancelled),
                 CancellationError);
    EXPECT_FALSE(QFile::exists(marker));

    // A child that ignores SIGTERM is killed after the grace; the caller is not stuck behind it.
    auto token = std::make_shared<CancellationState>();
    const QString stubborn = fakeFFmpeg(QStringLiteral("trap '' TERM; echo $$ > '") + pidFile +
                                        QStringLiteral("'; while true; do sleep 0.2; done"));
    auto handle = Task::run([&] {
        return FFmpegRunner::run(stubborn, {output}, 1, {}, {}, {}, QStringLiteral("Encoding"), std::nullopt, token);
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return readPid(pidFile) > 0; }));
    token->cancel();
    ASSERT_TRUE(handle.waitFor(20s));
    EXPECT_THROW(handle.result(), CancellationError);
    EXPECT_FALSE(processExists(readPid(pidFile)));
}

// What a stopped ffmpeg prints on its way out (a time of zero, "progress=end") does not reach a
// cancelled run's progress: no jump back to the start, no leap to the end.
TEST(FFmpegRunnerTest, NothingIsReportedOnceStopped) {
    using Run = std::function<QString(const QString& ffmpeg, const QString& output, const FFmpegRunner::Progress& progress,
                                      const std::shared_ptr<CancellationState>& token)>;
    struct Case {
        const char* name;
        Run run;
    };
    const Case cases[] = {
        {"encode runner",
         [](const QString& ffmpeg, const QString& output, const FFmpegRunner::Progress& progress,
            const std::shared_ptr<CancellationState>& token) {
             return FFmpegRunner::run(ffmpeg, {output}, 10, {}, {}, progress, QStringLiteral("Encoding"), std::nullopt, token);
         }},
        {"watermark runner",
         [](const QString& ffmpeg, const QString& output, const FFmpegRunner::Progress& progress,
            const std::shared_ptr<CancellationState>& token) {
             return WatermarkFFmpegRunner::run(ffmpeg, {output}, 10, {}, {}, progress, QStringLiteral("Encoding"), {}, token);
         }},
    };
    const QString ffmpeg = fakeFFmpeg(QStringLiteral(
        "trap 'echo out_time_us=0; echo progress=end; exit 255' TERM; "
        "while true; do echo out_time_us=1000000; sleep 0.1; done"));
    const QString output = test::makeTempFolder() + QStringLiteral("/out.mp4");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        const auto reports = [&recorder] {
            std::lock_guard lock(recorder.mutex);
            return recorder.progress;
        };
        auto token = std::make_shared<CancellationState>();
        auto handle = Task::run([&] { return c.run(ffmpeg, output, recorder.progressCallback(), token); });
        ASSERT_TRUE(test::processEventsUntil([&] { return reports().size() >= 2; }));
        token->cancel();
        ASSERT_TRUE(handle.waitFor(20s));
        EXPECT_THROW(handle.result(), CancellationError);
        const std::vector<double> values = reports();
        for (std::size_t i = 1; i < values.size(); ++i) {
            EXPECT_NEAR(values[i], 0.02 + 0.96 * 0.1, 1e-9) << "report " << i << ": " << ::testing::PrintToString(values);
        }
    }
}

// Takes its real 14 s (plus the kill grace): run apart with ctest -R Watchdog.
TEST(FFmpegRunnerWatchdogTest, SilentChildIgnoringSigtermIsStoppedAndFails) {
    const QString folder = test::makeTempFolder();
    const QString pidFile = folder + QStringLiteral("/pid");
    const QString ffmpeg = fakeFFmpeg(QStringLiteral("trap '' TERM; echo $$ > '") + pidFile +
                                      QStringLiteral("'; while true; do sleep 0.2; done"));
    Recorder recorder;
    try {
        FFmpegRunner::run(ffmpeg, {folder + QStringLiteral("/out.mp4")}, 10, recorder.stage(), recorder.log(),
                          recorder.progressCallback());
        ADD_FAILURE() << "no error";
    } catch (const VideoProcessingError& error) {
        EXPECT_EQ(error.value(), VideoProcessingErrorCode::exportFailed);
    }
    ASSERT_EQ(recorder.logs.size(), 2) << recorder.logs.join(QLatin1Char('|')).toStdString();
    // The check 14 s after the start finds a stall of about 14 s.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^ffmpeg watchdog: stale progress 14\\.\\ds$"))
                    .match(recorder.logs.last())
                    .hasMatch())
        << recorder.logs.last().toStdString();
    expectValues(recorder.progress, {0.02});
    EXPECT_FALSE(processExists(readPid(pidFile)));
}
