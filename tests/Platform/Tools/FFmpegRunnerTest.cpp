// test-label: unit
// The one ffmpeg runner in each of the engines' modes: progress as each engine reads it, a cancel
// that stops ffmpeg (and hears nothing of its last block), a failure that carries the exit status
// and ffmpeg's last lines, launch failures, the watchdog.

#include "Platform/Tools/FFmpegRunner.h"

#include "Platform/Foundation/ChildProcess.h"
#include "Platform/Foundation/SystemLog.h"
#include "Platform/Foundation/VideoErrors.h"
#include "support/MediaFixtures.h"
#include "support/OutputGate.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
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

    RunEvents callbacks() {
        RunEvents reported;
        reported.stage = [this](const QString& text) {
            std::lock_guard lock(mutex);
            events << QStringLiteral("stage:") + text;
        };
        reported.log = [this](const QString& text) {
            std::lock_guard lock(mutex);
            events << QStringLiteral("log:") + text;
            logs << text;
        };
        reported.progress = [this](double value) {
            std::lock_guard lock(mutex);
            events << QStringLiteral("progress:") + QString::number(value);
            progress.push_back(value);
        };
        return reported;
    }
    std::vector<double> reports() {
        std::lock_guard lock(mutex);
        return progress;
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

// The engines' modes, with the stop token a test hands in.
struct Mode {
    const char* name;
    std::function<FFmpegRunner::Options()> options;
};

const Mode kModes[] = {
    {"standalone", [] { return FFmpegRunner::standalone(); }},
    {"watermark", [] { return FFmpegRunner::watermark(QStringLiteral("Encoding")); }},
    {"intro/outro", [] { return FFmpegRunner::introOutro(); }},
    {"join", [] { return FFmpegRunner::join(); }},
    {"encode fallback", [] { return FFmpegRunner::encodeFallback(); }},
};

FFmpegRunner::Options modeOptions(const char* name) {
    for (const Mode& mode : kModes) {
        if (QLatin1String(mode.name) == QLatin1String(name)) return mode.options();
    }
    ADD_FAILURE() << "no mode " << name;
    return {};
}

}  // namespace

TEST(FFmpegRunnerTest, EachModeReadsProgressAsItsEngineDoes) {
    // Where a case's fake stops ("{pause}" in its script) until the test has seen what came
    // before: a number of reports, or the piece read from standard output. So a line is cut
    // between two reads, or one stream's line comes before the other's, however the threads run.
    struct Gate {
        std::size_t reports = 0;  // that many reports (when above 0)
        bool outputRead = false;  // everything written to standard output read from the pipe
    };
    struct Case {
        const char* mode;
        const char* name;
        QString body;  // the fake ffmpeg's script
        double total;
        QStringList startEvents;       // before the first report from the child
        std::vector<double> expected;  // every report, in order
        std::vector<Gate> gates = {};  // one for each "{pause}", in order
    };
    const QStringList standardStart{QStringLiteral("log:ffmpeg start: clip copy.mp4"), QStringLiteral("stage:Encoding"),
                                    QStringLiteral("progress:0.02")};
    const Gate pieceRead{0, true};
    const std::vector<Case> cases = {
        {"standalone", "out_time halfway, past the end, negative, not a number, end",
         QStringLiteral("echo out_time_ms=5000000; echo out_time_us=20000000; echo out_time_us=-100; "
                        "echo out_time_us=N/A; echo progress=end"),
         10, standardStart, {0.02, 0.5, 0.98, 0.02, 0.98}},
        // The unterminated tail is parsed as it stands and again once whole.
        {"standalone", "line cut by a read", QStringLiteral("printf out_time_us=25; {pause}; printf '00000\\n'"), 10,
         standardStart, {0.02, 0.02 + 0.96 * 0.0000025, 0.26}, {Gate{2}}},
        {"watermark", "out_time lines", QStringLiteral("echo out_time_ms=5000000; echo out_time_ms=20000000; "
                                                       "echo out_time_us=-4; echo out_time_ms=N/A"),
         10, standardStart, {0.02, 0.5, 0.98, 0.02}},
        // Only whole lines count: a value cut by a read boundary is reported once, whole.
        {"watermark", "line cut by a read", QStringLiteral("printf out_time_us=25; {pause}; printf '00000\\n'"), 10,
         standardStart, {0.02, 0.26}, {pieceRead}},
        {"watermark", "statistics time", QStringLiteral("printf 'frame=9 time=00:01:02.50 bitrate=1k\\r' >&2; "
                                                        "echo 'size=1 time=62.5 x' >&2; echo 'time=N/A' >&2"),
         125, standardStart, {0.02, 0.5}},
        {"watermark", "times ignored without a total",
         QStringLiteral("echo out_time_us=1000000; echo 'time=00:00:01.00' >&2; echo progress=end"), 0, standardStart,
         {0.02, 0.98}},
        {"intro/outro", "plain fractions of out_time_ms only",
         QStringLiteral("echo out_time_ms=2500000; echo out_time_us=5000000; echo out_time_ms=40000000; "
                        "echo progress=end"),
         10, {}, {0.25, 1.0}},
        {"intro/outro", "total 0 divides by 0.001", QStringLiteral("echo out_time_ms=1000"), 0, {}, {1.0}},
        {"intro/outro", "unparsable value counts as 0", QStringLiteral("echo out_time_ms=N/A; echo out_time_ms="), 10, {},
         {0.0, 0.0}},
        // No carry-over: the first piece is parsed as it stands, the rest has no key.
        {"intro/outro", "line cut by a read", QStringLiteral("printf out_time_ms=25; {pause}; printf '00000\\n'"), 10,
         {}, {0.0000025}, {Gate{1}}},
        // Each stream's line is reported before the next one is written.
        {"join", "both streams, end", QStringLiteral("echo out_time_us=5000000; {pause}; echo 'time=00:00:07.50' >&2; "
                                                     "{pause}; echo progress=end"),
         10, {QStringLiteral("progress:0.02")}, {0.02, 0.5, 0.02 + 0.96 * 0.75, 0.98}, {Gate{2}, Gate{3}}},
        {"encode fallback", "its own scale, standard output only",
         QStringLiteral("echo frame=12; echo out_time_us=5000000; echo out_time_ms=20000000; echo out_time_us=-100; "
                        "echo out_time_us=N/A; echo 'time=00:00:05.00' >&2; echo progress=end"),
         10, {}, {0.47, 0.9, 0.04, 0.9}},
        {"encode fallback", "a line cut over three reads is parsed once",
         QStringLiteral("printf out_ti; {pause}; printf me_us=2500; {pause}; printf '000\\n'"), 10, {},
         {0.04 + 0.86 * 0.25}, {pieceRead, pieceRead}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + ": " + c.name);
        const QString output = test::makeTempFolder() + QStringLiteral("/clip copy.mp4");
        test::OutputGate gate;
        const QString ffmpeg = fakeFFmpeg(gate.script(c.body));
        Recorder recorder;
        auto run = Task::run([&] {
            return FFmpegRunner::run(ffmpeg, {QStringLiteral("-y"), output}, c.total, recorder.callbacks(),
                                     modeOptions(c.mode));
        });
        for (const Gate& g : c.gates) {
            EXPECT_TRUE(gate.release([&] {
                return (g.reports == 0 || recorder.reports().size() >= g.reports) && (!g.outputRead || gate.outputRead(1));
            }));
        }
        ASSERT_TRUE(run.waitFor(60s));
        EXPECT_EQ(run.result().outputURL, output);
        EXPECT_EQ(recorder.events.mid(0, c.startEvents.size()), c.startEvents);
        expectValues(recorder.progress, c.expected);
        const int logs = QString::fromLatin1(c.mode) == QStringLiteral("standalone") ||
                                 QString::fromLatin1(c.mode) == QStringLiteral("watermark")
                             ? 1
                             : 0;
        EXPECT_EQ(recorder.logs.size(), logs) << "standard error is not logged";
    }
}

// The stopped ffmpeg's last block (a time of zero, "progress=end") reaches no mode's progress: no
// jump back to the start, no leap to the end; the run ends with CancellationError.
TEST(FFmpegRunnerTest, EachModeStopsOnCancelAndReportsNothingMore) {
    const QString ffmpeg = fakeFFmpeg(QStringLiteral(
        "trap 'echo out_time_ms=0; echo out_time_us=0; echo progress=end; exit 255' TERM; "
        "while true; do echo out_time_ms=1000000; sleep 0.1; done"));
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const QString output = test::makeTempFolder() + QStringLiteral("/out.mp4");
        Recorder recorder;
        auto token = std::make_shared<CancellationState>();
        FFmpegRunner::Options options = mode.options();
        options.stopToken = token;
        auto handle = Task::run([&] { return FFmpegRunner::run(ffmpeg, {output}, 10, recorder.callbacks(), options); });
        ASSERT_TRUE(test::processEventsUntil([&] { return recorder.reports().size() >= 3; }));
        token->cancel();
        ASSERT_TRUE(handle.waitFor(60s));
        EXPECT_THROW(handle.result(), CancellationError);
        // Every report after the start one is the running value, never the stopped block's.
        const std::vector<double> values = recorder.reports();
        const double running = options.mapper ? options.mapper(0.1) : 0.1;
        for (std::size_t i = options.startReport ? 1 : 0; i < values.size(); ++i) {
            EXPECT_NEAR(values[i], running, 1e-9) << "report " << i << ": " << ::testing::PrintToString(values);
        }
    }
}

// A failure keeps its cause: the exit status and ffmpeg's last lines reach the error's detail and
// the system log (with the output's name); the user's text stays the engine's own.
TEST(FFmpegRunnerTest, EachModeFailsWithTheExitStatusAndTheLastLines) {
    struct Case {
        const char* mode;
        QString domain;
        int code;
        QString text;
        QString systemPrefix;
    };
    const Case cases[] = {
        {"standalone", "KivoVideo.VideoProcessingError", 1,
         QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.VideoProcessingError error 1.)"),
         "ffmpeg failed: "},
        {"watermark", "KivoVideo.VideoProcessingError", 1,
         QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.VideoProcessingError error 1.)"),
         "ffmpeg failed: "},
        {"intro/outro", "KivoVideo", 1007, QStringLiteral("ffmpeg failed"), "ffmpeg failed: "},
        {"join", "KivoVideo.VideoJoinerError", 1,
         QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.VideoJoinerError error 1.)"),
         "Join ffmpeg failed: "},
        {"encode fallback", "KivoVideo.VideoProcessingError", 1,
         QStringLiteral("The operation couldn\u2019t be completed. (KivoVideo.VideoProcessingError error 1.)"),
         "ffmpeg failed: "},
    };
    QStringList systemLog;
    std::mutex systemMutex;
    SystemLog::setCaptureForTesting([&](const QString& line) {
        std::lock_guard lock(systemMutex);
        systemLog << line;
    });
    const QString ffmpeg = fakeFFmpeg(QStringLiteral("echo partial > \"${@: -1}\"; echo 'Input #0, mov' >&2; "
                                                     "echo 'clip.mov: Invalid data found when processing input' >&2; "
                                                     "exit 1"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const QString output = test::makeTempFolder() + QStringLiteral("/out.mp4");
        {
            std::lock_guard lock(systemMutex);
            systemLog.clear();
        }
        Recorder recorder;
        try {
            FFmpegRunner::run(ffmpeg, {output}, 1, recorder.callbacks(), modeOptions(c.mode));
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), c.domain);
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(describe(error), c.text);
            // The log keeps the status and the last lines that complain (not ffmpeg's description
            // of its input); the window reads ffmpeg's error line.
            EXPECT_EQ(describeDetail(error),
                      QStringLiteral("ffmpeg exited with status 1: clip.mov: Invalid data found when processing input"));
            EXPECT_EQ(describeReason(error), QStringLiteral("clip.mov: Invalid data found when processing input"));
        }
        // Where the engine has log lines, the failure is one of them too.
        const QString failureLine = QStringLiteral("ffmpeg failed: out.mp4: ffmpeg exited with status 1: "
                                                   "clip.mov: Invalid data found when processing input");
        EXPECT_EQ(recorder.logs.contains(failureLine), modeOptions(c.mode).logFailure) << recorder.logs.join(u'|').toStdString();
        std::lock_guard lock(systemMutex);
        ASSERT_EQ(systemLog.size(), 1);
        EXPECT_EQ(systemLog.first(), c.systemPrefix + QStringLiteral("out.mp4: ffmpeg exited with status 1: clip.mov: "
                                                                     "Invalid data found when processing input"));
        EXPECT_TRUE(QFile::exists(output)) << "the caller owns its files";
    }
    SystemLog::setCaptureForTesting({});
}

namespace {

// libx264's and the AAC encoder's closing report, as ffmpeg prints it after every other line.
const QString kEncoderReport = QStringLiteral(
    "[libx264 @ 0x5558e0299c80] frame I:1     Avg QP:20.17  size:  4483\n"
    "[libx264 @ 0x5558e0299c80] frame P:34    Avg QP:26.57  size:  2047\n"
    "[libx264 @ 0x5558e0299c80] frame B:90    Avg QP:31.52  size:  1113\n"
    "[libx264 @ 0x5558e0299c80] consecutive B-frames:  1.6%  4.8%  7.2% 86.4%\n"
    "[libx264 @ 0x5558e0299c80] mb I  I16..4: 38.0% 37.7% 24.3%\n"
    "[libx264 @ 0x5558e0299c80] mb P  I16..4:  2.5%  5.5%  1.4%  P16..4: 14.6% 10.3%  7.2%  0.0%  0.0%    skip:58.4%\n"
    "[libx264 @ 0x5558e0299c80] mb B  I16..4:  0.2%  0.2%  0.1%  B16..8: 20.2%  7.3%  2.0%  direct: 2.6%  skip:67.4%\n"
    "[libx264 @ 0x5558e0299c80] 8x8 transform intra:52.2% inter:30.7%\n"
    "[libx264 @ 0x5558e0299c80] coded y,uvDC,uvAC intra: 10.7% 28.2% 24.8% inter: 5.4% 15.1% 12.5%\n"
    "[libx264 @ 0x5558e0299c80] i16 v,h,dc,p: 73% 22%  5%  0%\n"
    "[libx264 @ 0x5558e0299c80] i8 v,h,dc,ddl,ddr,vr,hd,vl,hu:  7% 11% 82%  0%  0%  0%  0%  0%  0%\n"
    "[libx264 @ 0x5558e0299c80] i4 v,h,dc,ddl,ddr,vr,hd,vl,hu: 40% 22% 32%  1%  1%  1%  1%  1%  1%\n"
    "[libx264 @ 0x5558e0299c80] i8c dc,h,v,p: 53% 16% 30%  1%\n"
    "[libx264 @ 0x5558e0299c80] Weighted P-Frames: Y:0.0% UV:0.0%\n"
    "[libx264 @ 0x5558e0299c80] ref P L0: 57.7%  6.9% 21.2% 14.1%\n"
    "[libx264 @ 0x5558e0299c80] ref B L0: 80.2% 16.2%  3.5%\n"
    "[libx264 @ 0x5558e0299c80] ref B L1: 92.1%  7.9%\n"
    "[libx264 @ 0x5558e0299c80] kb/s:278.72\n"
    "[aac @ 0x5558e029b100] Qavg: 417.655\n");

// A fake ffmpeg that prints `lines` ("$out" is its output path) to standard error and exits.
QString fakeFFmpegPrinting(const QString& lines, int exitCode) {
    return fakeFFmpeg(QStringLiteral("out=\"${@: -1}\"; echo partial > \"$out\"; sed \"s#[$]out#$out#g\" >&2 <<'LINES'\n") +
                      lines + QStringLiteral("LINES\nexit ") + QString::number(exitCode));
}

}  // namespace

// ffmpeg's ways of telling a full disk (as it prints them writing to a full tmpfs), with the
// encoder's closing report after them: every mode fails naming the disk's folder, whether ffmpeg
// exits with 1 or (a trailer it could not write) with 0, and what the user reads holds none of
// the statistics; the logs keep ffmpeg's own lines.
TEST(FFmpegRunnerTest, AFullDiskReadsAsTheDiskBeingFullInEveryMode) {
    struct Shape {
        const char* name;
        QString lines;
        int exitCode;
    };
    const Shape shapes[] = {
        {"a packet write, then the trailer",
         QStringLiteral("frame=  176 fps= 87 q=28.0 size=       1kB time=00:00:04.68 bitrate=   1.0kbits/s speed=2.31x\n"
                        "av_interleaved_write_frame(): No space left on device\n"
                        "    Last message repeated 56 times\n"
                        "Error writing trailer of $out: No space left on device\n"
                        "frame=  180 fps= 79 q=-1.0 Lsize=     200kB time=00:00:07.08 bitrate= 231.4kbits/s speed=3.12x\n"
                        "video:811kB audio:0kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n"
                        "Error closing file $out: No space left on device\n") +
             kEncoderReport + QStringLiteral("Conversion failed!\n"),
         1},
        // Debian's ffmpeg exits with 0 here; twenty lines of statistics follow the failure.
        {"only the trailer, exit status 0",
         QStringLiteral("Error writing trailer of $out: No space left on device\n"
                        "frame=  125 fps=110 q=-1.0 Lsize=       0kB time=00:00:05.01 bitrate=   0.1kbits/s speed=4.43x\n"
                        "video:171kB audio:43kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n"
                        "Error closing file $out: No space left on device\n") +
             kEncoderReport,
         0},
        {"a segment muxer's open", QStringLiteral("[segment @ 0x55d0] Failed to open segment '$out': No space left on device\n"), 1},
    };
    QStringList systemLog;
    std::mutex systemMutex;
    SystemLog::setCaptureForTesting([&](const QString& line) {
        std::lock_guard lock(systemMutex);
        systemLog << line;
    });
    for (const Shape& shape : shapes) {
        const QString ffmpeg = fakeFFmpegPrinting(shape.lines, shape.exitCode);
        for (const Mode& mode : kModes) {
            SCOPED_TRACE(std::string(shape.name) + " / " + mode.name);
            const QString folder = test::makeTempFolder(QStringLiteral("full disk"));
            const QString output = folder + QStringLiteral("/out.mp4");
            const QString diskFull = QStringLiteral("no space left on the disk that holds ") + folder;
            {
                std::lock_guard lock(systemMutex);
                systemLog.clear();
            }
            Recorder recorder;
            try {
                FFmpegRunner::run(ffmpeg, {output}, 10, recorder.callbacks(), mode.options());
                ADD_FAILURE() << "no error";
            } catch (const Error& error) {
                EXPECT_EQ(describeDetail(error), diskFull);
                const QString read = describeWithCause(error);
                for (const char* statistics : {"libx264", "Qavg", "frame=", "muxing overhead"}) {
                    EXPECT_FALSE(read.contains(QLatin1String(statistics))) << read.toStdString();
                }
            }
            std::lock_guard lock(systemMutex);
            ASSERT_EQ(systemLog.size(), 1);
            EXPECT_TRUE(systemLog.first().contains(diskFull)) << systemLog.first().toStdString();
            EXPECT_TRUE(systemLog.first().contains(QStringLiteral("No space left on device")))
                << "the system log keeps ffmpeg's own words";
        }
    }
    SystemLog::setCaptureForTesting({});
}

// The same through the real ffmpeg: a file that cannot be written because its disk is full.
TEST(FFmpegRunnerTest, TheRealFFmpegOnAFullDeviceReadsAsTheDiskBeingFull) {
    if (!QFileInfo(QStringLiteral("/dev/full")).exists()) GTEST_SKIP() << "no full device here";
    const QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-f"),
                                QStringLiteral("lavfi"), QStringLiteral("-i"),
                                QStringLiteral("testsrc2=size=160x120:rate=25:duration=1"), QStringLiteral("-c:v"),
                                QStringLiteral("libx264"), QStringLiteral("-f"), QStringLiteral("matroska"),
                                QStringLiteral("-progress"), QStringLiteral("pipe:1"), QStringLiteral("-y"),
                                QStringLiteral("/dev/full")};
    Recorder recorder;
    try {
        FFmpegRunner::run(test::ffmpegPath(), arguments, 1, recorder.callbacks(),
                          FFmpegRunner::watermark(QStringLiteral("Encoding")));
        ADD_FAILURE() << "no error";
    } catch (const VideoProcessingError& error) {
        EXPECT_EQ(error.value(), VideoProcessingErrorCode::exportFailed);
        EXPECT_EQ(describeDetail(error), QStringLiteral("no space left on the disk that holds /dev"));
    }
}

TEST(FFmpegRunnerTest, LaunchFailuresAreLoggedWhereTheEngineLogsThem) {
    const QString folder = test::makeTempFolder();
    const QString missing = folder + QStringLiteral("/bin/ffmpeg");
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        Recorder recorder;
        const FFmpegRunner::Options options = mode.options();
        EXPECT_THROW(FFmpegRunner::run(missing, {folder + QStringLiteral("/out.mp4")}, 1, recorder.callbacks(), options),
                     ChildProcessError);
        if (options.logLaunchFailure) {
            ASSERT_EQ(recorder.logs.size(), 2);
            EXPECT_TRUE(recorder.logs.last().startsWith(QStringLiteral("ffmpeg launch failed: ")));
            EXPECT_TRUE(recorder.logs.last().contains(missing));
        } else {
            EXPECT_TRUE(recorder.logs.isEmpty());
        }
        expectValues(recorder.progress, options.startReport ? std::vector<double>{*options.startReport}
                                                            : std::vector<double>{});
    }
}

TEST(FFmpegRunnerTest, MappersPlaceReportsInTheCallersSlice) {
    const QString output = test::makeTempFolder() + QStringLiteral("/burst.mp4");
    const QString ffmpeg = fakeFFmpeg(QStringLiteral("echo out_time_us=2000000; echo progress=end"));
    const auto slice = [](double r) { return 0.5 + 0.25 * r; };
    {
        // The stand-alone run's first report stays 0.02; the end is the mapper's value for 1.
        Recorder recorder;
        FFmpegRunner::run(ffmpeg, {output}, 4, recorder.callbacks(),
                          FFmpegRunner::standalone(QStringLiteral("Encoding burst 2"), slice));
        EXPECT_TRUE(recorder.events.contains(QStringLiteral("stage:Encoding burst 2")));
        expectValues(recorder.progress, {0.02, 0.625, 0.75});
    }
    {
        // The watermark run starts at the mapper's value for 0, never 0.02.
        Recorder recorder;
        FFmpegRunner::run(ffmpeg, {output}, 4, recorder.callbacks(),
                          FFmpegRunner::watermark(QStringLiteral("Encoding burst 2"), slice));
        expectValues(recorder.progress, {0.5, 0.625, 0.75});
    }
}

TEST(FFmpegRunnerTest, IntroOutroForwardsStandardErrorAndFlagsTimestampWarnings) {
    const QString output = test::makeTempFolder() + QStringLiteral("/out.mp4");
    Recorder recorder;
    const FFmpegRunner::Result result = FFmpegRunner::run(
        fakeFFmpeg(QStringLiteral("echo 'Input #0, mov' >&2; echo '   Non-monotonic DTS in output stream 0:0  ' >&2; "
                                  "echo '' >&2; echo 'done' >&2")),
        {output}, 1, recorder.callbacks(), FFmpegRunner::introOutro());
    EXPECT_EQ(result, (FFmpegRunner::Result{output, true}));
    EXPECT_EQ(recorder.logs, (QStringList{QStringLiteral("Input #0, mov"),
                                          QStringLiteral("Non-monotonic DTS in output stream 0:0"), QStringLiteral("done")}));
    EXPECT_FALSE(recorder.events.join(u'|').contains(QStringLiteral("stage:"))) << "this run reports no stage";

    for (const char* line : {"non monotonically increasing dts to muxer", "Timestamp DISCONTINUITY 123"}) {
        EXPECT_TRUE(FFmpegRunner::isTimestampWarning(QString::fromLatin1(line))) << line;
    }
    EXPECT_FALSE(FFmpegRunner::isTimestampWarning(u"dts fine"));
}

TEST(FFmpegRunnerTest, AStoppedRunLaunchesNothingAndAStubbornChildIsKilled) {
    const QString folder = test::makeTempFolder();
    const QString output = folder + QStringLiteral("/out.mp4");
    const QString pidFile = folder + QStringLiteral("/pid");
    const QString marker = folder + QStringLiteral("/ran");

    FFmpegRunner::Options options = FFmpegRunner::standalone();
    options.stopToken = std::make_shared<CancellationState>();
    options.stopToken->cancel();
    EXPECT_THROW(FFmpegRunner::run(fakeFFmpeg(QStringLiteral("touch '") + marker + QStringLiteral("'")), {output}, 1, {},
                                   options),
                 CancellationError);
    EXPECT_FALSE(QFile::exists(marker));

    // A child that ignores SIGTERM is killed after the grace; the caller is not stuck behind it.
    options.stopToken = std::make_shared<CancellationState>();
    const QString stubborn = fakeFFmpeg(QStringLiteral("trap '' TERM; echo $$ > '") + pidFile +
                                        QStringLiteral("'; while true; do sleep 0.2; done"));
    auto handle = Task::run([&] { return FFmpegRunner::run(stubborn, {output}, 1, {}, options); });
    ASSERT_TRUE(test::processEventsUntil([&] { return readPid(pidFile) > 0; }));
    options.stopToken->cancel();
    ASSERT_TRUE(handle.waitFor(60s));
    EXPECT_THROW(handle.result(), CancellationError);
    EXPECT_FALSE(processExists(readPid(pidFile)));
}

// Takes its real 14 s (plus the kill grace): run apart with ctest -R Watchdog.
TEST(FFmpegRunnerWatchdogTest, SilentChildIgnoringSigtermIsStoppedAndFails) {
    const QString folder = test::makeTempFolder();
    const QString pidFile = folder + QStringLiteral("/pid");
    const QString ffmpeg = fakeFFmpeg(QStringLiteral("trap '' TERM; echo $$ > '") + pidFile +
                                      QStringLiteral("'; while true; do sleep 0.2; done"));
    Recorder recorder;
    try {
        FFmpegRunner::run(ffmpeg, {folder + QStringLiteral("/out.mp4")}, 10, recorder.callbacks(),
                          FFmpegRunner::watermark(QStringLiteral("Encoding")));
        ADD_FAILURE() << "no error";
    } catch (const VideoProcessingError& error) {
        EXPECT_EQ(error.value(), VideoProcessingErrorCode::exportFailed);
        EXPECT_TRUE(describeDetail(error).startsWith(QStringLiteral("ffmpeg stalled and was stopped")));
    }
    ASSERT_EQ(recorder.logs.size(), 3) << recorder.logs.join(QLatin1Char('|')).toStdString();
    // The first check past the 12 s limit (14 s after the start, later on a busy machine) names
    // the stall it found.
    const QRegularExpressionMatch stall =
        QRegularExpression(QStringLiteral("^ffmpeg watchdog: stale progress (\\d+\\.\\d)s$")).match(recorder.logs[1]);
    ASSERT_TRUE(stall.hasMatch()) << recorder.logs[1].toStdString();
    EXPECT_GT(stall.captured(1).toDouble(), 12.0) << recorder.logs[1].toStdString();
    EXPECT_TRUE(recorder.logs[2].startsWith(QStringLiteral("ffmpeg failed: out.mp4: ffmpeg stalled and was stopped")));
    expectValues(recorder.progress, {0.02});
    EXPECT_FALSE(processExists(readPid(pidFile)));
}
