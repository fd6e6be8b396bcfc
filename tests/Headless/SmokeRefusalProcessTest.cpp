// test-label: ui
// The program itself, asked for a smoke run it cannot do: it refuses at once and quits with exit
// status 1, saying why where the caller looks (a module name it does not know: on standard output
// and in the trace, naming the accepted modules; a trace file it cannot write: on standard error),
// and runs nothing.

#include "Platform/Foundation/ChildProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace kivo;

namespace {

QString appPath() { return QStringLiteral(KIVO_TEST_BINARY_DIR "/kivo-video"); }

}  // namespace

TEST(SmokeRefusalProcess, RefusedRunsExitOneAndSayWhy) {
    ASSERT_TRUE(QFileInfo(appPath()).isExecutable()) << "build the app first";
    const QString folder = test::makeTempFolder(QStringLiteral("refusals"));
    const QString input = QDir(folder).filePath(QStringLiteral("in.mp4"));
    test::writeFile(input, "a video");
    const QString trace = QDir(folder).filePath(QStringLiteral("trace.log"));
    const QString missingFolderTrace = QDir(folder).filePath(QStringLiteral("missing/trace.log"));
    const QString unknownLine = QStringLiteral(
        "smoke case failed: cut unknown module; accepted modules: joinqueue, nativejoin, join, thumb, facefind, "
        "optimize, watermark");
    struct Case {
        const char* module;
        QString log;
        QString standardOutput;  // a line it holds
        QString standardError;   // the start of a line it holds, followed by the reason
    };
    const Case cases[] = {
        {"Cut", trace, unknownLine, QString()},
        {"joinqueue", missingFolderTrace, QString(),
         QStringLiteral("smoke: cannot write the trace file %1: ").arg(missingFolderTrace)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const test::ScopedEnv gate("KIVOVIDEO_SMOKE", "1");
        const test::ScopedEnv module("KIVOVIDEO_SMOKE_MODULE", c.module);
        const test::ScopedEnv log("KIVOVIDEO_SMOKE_LOG", QFile::encodeName(c.log).constData());
        const test::ScopedEnv inputs("KIVOVIDEO_SMOKE_INPUT", QFile::encodeName(input).constData());
        const test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
        ChildProcess::Output output;
        try {
            // Generous: a refusal takes no longer than the program's start.
            output = ChildProcess::run(appPath(), {}, std::chrono::minutes(2));
        } catch (const std::exception& error) {
            FAIL() << "the program did not quit: " << error.what();
        }
        const QStringList out = QString::fromUtf8(output.standardOutput).split(QLatin1Char('\n'));
        const QStringList err = QString::fromUtf8(output.standardError).split(QLatin1Char('\n'));
        EXPECT_TRUE(output.status.exited);
        EXPECT_EQ(output.status.exitCode, 1) << output.standardError.toStdString();
        if (!c.standardOutput.isEmpty()) {
            EXPECT_TRUE(out.contains(c.standardOutput)) << output.standardOutput.toStdString();
            EXPECT_TRUE(test::fileLines(c.log).contains(c.standardOutput));
        }
        if (!c.standardError.isEmpty()) {
            const QStringList reasons = err.filter(c.standardError);
            ASSERT_EQ(reasons.size(), 1) << output.standardError.toStdString();
            EXPECT_TRUE(reasons.front().startsWith(c.standardError));
            EXPECT_GT(reasons.front().size(), c.standardError.size()) << "no reason given";
            EXPECT_TRUE(output.standardOutput.isEmpty()) << output.standardOutput.toStdString();
        }
        // Nothing ran: no output beside the input, no folder made for the trace (the trace of the
        // unknown module, which comes first, is the only other entry).
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  (QStringList{QStringLiteral("in.mp4"), QStringLiteral("trace.log")}));
    }
}
