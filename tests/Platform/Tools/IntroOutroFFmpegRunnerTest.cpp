// test-label: unit
#include "Platform/Tools/IntroOutroFFmpegRunner.h"

#include "Platform/Foundation/ChildProcess.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace kivo;

namespace {

// Collects what the three callbacks receive during one run. Each lambda captures this, so the
// Recorder must outlive the run call it is passed to. Writers take the mutex, so callbacks may
// arrive on different threads; the tests read the fields without it, which relies on no callback
// firing after run has returned or thrown.
struct Recorder {
    std::mutex mutex;
    std::vector<double> progress;
    QStringList logs;
    int stages = 0;

    IntroOutroFFmpegRunner::StageUpdate stage() {
        return [this](const QString&) {
            std::lock_guard lock(mutex);
            ++stages;
        };
    }
    IntroOutroFFmpegRunner::LogUpdate log() {
        return [this](const QString& text) {
            std::lock_guard lock(mutex);
            logs << text;
        };
    }
    IntroOutroFFmpegRunner::Progress progressCallback() {
        return [this](double value) {
            std::lock_guard lock(mutex);
            progress.push_back(value);
        };
    }
};

QString fakeFFmpeg(const QString& body) {
    return test::makeFakeToolFolder(QStringLiteral("ffmpeg"), body) + QStringLiteral("/ffmpeg");
}

}  // namespace

TEST(IntroOutroFFmpegRunnerTest, ReportsPlainFractionsOfOutTimeMsOnly) {
    struct Case {
        const char* name;
        QString body;
        double total;
        std::vector<double> expected;
    };
    // Despite its key, out_time_ms is taken as microseconds: 2500000 is 2.5 s, and 2.5 / 10 gives
    // 0.25, while 40000000 gives 4 and is clamped to 1. If out_time_us were read too, an extra 0.5
    // would appear. With total 0, 1000 is 0.001 s, and 0.001 / 0.001 gives 1. The cut line yields
    // 25 / 1000000 / 10 = 0.0000025.
    const std::vector<Case> cases = {
        {"fractions clamped, other keys ignored",
         QStringLiteral("echo out_time_ms=2500000; echo out_time_us=5000000; echo out_time_ms=40000000; "
                        "echo progress=end"),
         10, {0.25, 1.0}},
        {"total 0 divides by 0.001", QStringLiteral("echo out_time_ms=1000"), 0, {1.0}},
        {"unparsable value counts as 0", QStringLiteral("echo out_time_ms=N/A; echo out_time_ms="), 10, {0.0, 0.0}},
        // No carry-over: the first piece is parsed as it stands, the rest has no key.
        {"line cut by a read", QStringLiteral("printf out_time_ms=25; sleep 0.3; printf '00000\\n'"), 10, {0.0000025}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString output = test::makeTempFolder() + QStringLiteral("/out.mp4");
        Recorder recorder;
        const FFmpegRunResult result = IntroOutroFFmpegRunner::run(fakeFFmpeg(c.body), {output}, c.total, recorder.stage(),
                                                                   recorder.log(), recorder.progressCallback());
        // The fake tool never creates the output, so the returned path comes from the arguments,
        // not from a file found on disk.
        EXPECT_EQ(result, (FFmpegRunResult{output, false}));
        // Must stay an ASSERT: the loop below indexes progress by the expected size and would read
        // out of bounds if fewer values arrived.
        ASSERT_EQ(recorder.progress.size(), c.expected.size()) << ::testing::PrintToString(recorder.progress);
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(recorder.progress[i], c.expected[i], 1e-12);
        EXPECT_EQ(recorder.stages, 0) << "this runner reports no stage";
    }
}

TEST(IntroOutroFFmpegRunnerTest, ForwardsStandardErrorAndFlagsTimestampWarnings) {
    const QString output = test::makeTempFolder() + QStringLiteral("/out.mp4");
    Recorder recorder;
    const FFmpegRunResult result = IntroOutroFFmpegRunner::run(
        fakeFFmpeg(QStringLiteral("echo 'Input #0, mov' >&2; echo '   Non-monotonic DTS in output stream 0:0  ' >&2; "
                                  "echo '' >&2; echo 'done' >&2")),
        {output}, 1, recorder.stage(), recorder.log(), recorder.progressCallback());
    EXPECT_TRUE(result.hadTimestampWarning);
    // Four lines go in and three come out: the padded line is trimmed and the empty one is
    // dropped.
    EXPECT_EQ(recorder.logs, (QStringList{QStringLiteral("Input #0, mov"),
                                          QStringLiteral("Non-monotonic DTS in output stream 0:0"), QStringLiteral("done")}));

    // Matching ignores case and accepts a wording other than the hyphenated one above.
    for (const char* line : {"non monotonically increasing dts to muxer", "Timestamp DISCONTINUITY 123"}) {
        EXPECT_TRUE(IntroOutroFFmpegRunner::isTimestampWarning(QString::fromLatin1(line))) << line;
    }
    // Mentioning dts alone is not enough to count as a warning.
    EXPECT_FALSE(IntroOutroFFmpegRunner::isTimestampWarning(u"dts fine"));
}

TEST(IntroOutroFFmpegRunnerTest, FailedExitAndLaunchFailure) {
    const QString folder = test::makeTempFolder();
    const QString output = folder + QStringLiteral("/out.mp4");
    {
        Recorder recorder;
        try {
            IntroOutroFFmpegRunner::run(fakeFFmpeg(QStringLiteral("echo 'Conversion failed!' >&2; exit 1")), {output}, 1,
                                        recorder.stage(), recorder.log(), recorder.progressCallback());
            // Reached only if run returns normally despite exit status 1.
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), QStringLiteral("KivoVideo"));
            EXPECT_EQ(error.code(), 1007);
            EXPECT_EQ(describe(error), QStringLiteral("ffmpeg failed"));
        }
        // Standard error must reach the log even though run ends by throwing.
        EXPECT_EQ(recorder.logs, QStringList{QStringLiteral("Conversion failed!")});
    }
    {
        Recorder recorder;
        // Nothing here creates bin/ffmpeg in the folder, so the process cannot start; that
        // surfaces as ChildProcessError, with nothing logged.
        EXPECT_THROW(IntroOutroFFmpegRunner::run(folder + QStringLiteral("/bin/ffmpeg"), {output}, 1, recorder.stage(),
                                                 recorder.log(), recorder.progressCallback()),
                     ChildProcessError);
        EXPECT_TRUE(recorder.logs.isEmpty());
    }
}
