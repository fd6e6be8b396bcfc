/*
 * Checks the smoke harness in-process by handing it an environment map, so the variables of the
 * test process need not change. A run passes a gate, opens its trace, then picks a module and
 * handles its inputs; the tests follow that path and look at the returned status, the trace lines
 * and what is left on disk. No status means the gate was shut, while 1 means a refusal or a failed
 * case. The input list parser and the line adapters are called directly, without a run.
 */
#include "Headless/SmokeTestHarness.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace kivo;
using SmokeTestHarness::Environment;

// The match is exact: other letter case, other words and a leading space all keep the gate shut.
TEST(SmokeTestHarnessTest, GateOpensOnlyForExactValues) {
    const QString folder = test::makeTempFolder();
    const QString trace = folder + QStringLiteral("/trace.log");
    for (const QString& value : {QStringLiteral("TRUE"), QStringLiteral("yes"), QStringLiteral(" 1"), QString()}) {
        SCOPED_TRACE(value.toStdString());
        EXPECT_EQ(SmokeTestHarness::run({{QStringLiteral("KIVOVIDEO_SMOKE"), value}, {QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace}}),
                  std::nullopt);
        // A shut gate must not even create the trace file, although its path was given.
        EXPECT_FALSE(QFile::exists(trace));
    }
    // Leaving the gate variable out counts as shut too.
    EXPECT_EQ(SmokeTestHarness::run({{QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace}}), std::nullopt);
    for (const QString& value : {QStringLiteral("1"), QStringLiteral("true")}) {
        // Just the presence of a status is checked, since this test is about the gate and not
        // about how the run ends.
        EXPECT_TRUE(SmokeTestHarness::run({{QStringLiteral("KIVOVIDEO_SMOKE"), value},
                                           {QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace}})
                        .has_value());
    }
}

TEST(SmokeTestHarnessTest, TraceReplacesAFileOnlyAndNamesTheCase) {
    const QString folder = test::makeTempFolder();
    const QString trace = folder + QStringLiteral("/trace.log");
    {
        // The inner block closes the file before the run, so the old text is on disk by then. If
        // the harness appended, "an earlier run" would still be the first line.
        QFile old(trace);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("an earlier run\nwith two lines\n");
    }
    // The name is compared and written lower-cased.
    const auto status = SmokeTestHarness::run({{QStringLiteral("KIVOVIDEO_SMOKE"), QStringLiteral("1")},
                                               {QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace},
                                               {QStringLiteral("KIVOVIDEO_SMOKE_MODULE"), QStringLiteral("WaterMark")},
                                               {QStringLiteral("KIVOVIDEO_SMOKE_INPUT"), folder + QStringLiteral("/in.mp4")}});
    const QStringList lines = test::fileLines(trace);
    // The module line, the failure line and the closing line make three; the assert also guards
    // first() and last().
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.first(), QStringLiteral("smoke module watermark"));
    // The input was never created, so its case has to fail, and exactly once.
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^smoke case failed: in.mp4 "))).size(), 1)
        << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("smoke finished"));
    EXPECT_EQ(status, 1) << "a failure line asks for exit status 1";
}

TEST(SmokeTestHarnessTest, UnknownModuleIsRefusedNamingTheAcceptedOnes) {
    const QString trace = test::makeTempFolder() + QStringLiteral("/trace.log");
    // Inputs sit apart from the trace, so the listing at the end can be compared with the input
    // alone.
    const QString inputFolder = test::makeTempFolder(QStringLiteral("inputs"));
    const QString input = inputFolder + QStringLiteral("/in.mp4");
    test::writeFile(input, "a video");
    const auto status = SmokeTestHarness::run({{QStringLiteral("KIVOVIDEO_SMOKE"), QStringLiteral("1")},
                                               {QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace},
                                               {QStringLiteral("KIVOVIDEO_SMOKE_MODULE"), QStringLiteral("Cut")},
                                               {QStringLiteral("KIVOVIDEO_SMOKE_INPUT"), input}});
    EXPECT_EQ(status, 1);
    // Comparing the whole trace shows that a refused run still writes its opening and closing
    // lines, with "Cut" lowered to "cut".
    EXPECT_EQ(test::fileLines(trace),
              (QStringList{QStringLiteral("smoke module cut"),
                           QStringLiteral("smoke case failed: cut unknown module; accepted modules: joinqueue, "
                                          "nativejoin, join, thumb, facefind, optimize, watermark"),
                           QStringLiteral("smoke finished")}));
    // No case ran: nothing was written beside the input.
    EXPECT_EQ(QDir(inputFolder).entryList(QDir::Files), QStringList{QStringLiteral("in.mp4")});
}

TEST(SmokeTestHarnessTest, UnwritableTracePathIsRefusedAndLeftAlone) {
    const QString folder = test::makeTempFolder();
    // A folder or a symlink at the trace path is left alone; a missing folder is not made.
    const QString folderPath = folder + QStringLiteral("/trace-folder");
    // The inner folder gives the check below something that would vanish if the folder were
    // removed to make way for a trace.
    ASSERT_TRUE(QDir().mkpath(folderPath + QStringLiteral("/inside")));
    const QString victim = folder + QStringLiteral("/victim.txt");
    // Writing through the link would overwrite this text, which is why it is read back afterwards.
    test::writeFile(victim, "keep me");
    const QString link = folder + QStringLiteral("/trace-link");
    ASSERT_TRUE(QFile::link(victim, link));
    const QString missing = folder + QStringLiteral("/missing/trace.log");
    for (const QString& path : {folderPath, link, missing}) {
        SCOPED_TRACE(path.toStdString());
        // The module name is an accepted one, so the status 1 comes from the trace path and not
        // from the name.
        EXPECT_EQ(SmokeTestHarness::run({{QStringLiteral("KIVOVIDEO_SMOKE"), QStringLiteral("1")},
                                         {QStringLiteral("KIVOVIDEO_SMOKE_LOG"), path},
                                         {QStringLiteral("KIVOVIDEO_SMOKE_MODULE"), QStringLiteral("joinqueue")}}),
                  1);
    }
    EXPECT_TRUE(QFileInfo(folderPath + QStringLiteral("/inside")).isDir());
    QFile kept(victim);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "keep me");
    // The victim's text alone would not reveal a link that had been replaced by a plain file.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/missing")));
}

TEST(SmokeTestHarnessTest, InputListFromTheEnvironment) {
    struct Case {
        Environment environment;
        QStringList expected;
    };
    const QString defaultPath = QStringLiteral("/tmp/kivovideo-test-input.mp4");
    // The list is split at commas, trimmed and stripped of blanks, so " a.mp4 ,,  ,b c.mp4\t,"
    // leaves "a.mp4" and "b c.mp4", with the inner space kept. A list with nothing left falls back
    // to the single input, which is taken untrimmed, as " one.mp4" shows. If that is empty or
    // absent too, the default path is used.
    const std::vector<Case> cases = {
        {{{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), QStringLiteral(" a.mp4 ,,  ,b c.mp4\t,")}},
         {QStringLiteral("a.mp4"), QStringLiteral("b c.mp4")}},
        {{{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), QStringLiteral(" , ,")}, {QStringLiteral("KIVOVIDEO_SMOKE_INPUT"), QStringLiteral(" one.mp4")}},
         {QStringLiteral(" one.mp4")}},
        {{{QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), QStringLiteral(",")}}, {defaultPath}},
        {{{QStringLiteral("KIVOVIDEO_SMOKE_INPUT"), QString()}}, {defaultPath}},
        {{}, {defaultPath}},
    };
    for (const Case& c : cases) EXPECT_EQ(SmokeTestHarness::smokeInputPaths(c.environment), c.expected);
}

// Each adapter wraps the sink in a callable that puts its own word before the text.
TEST(SmokeTestHarnessTest, AdaptersWriteTheirPrefixes) {
    QStringList lines;
    const SmokeTestHarness::LineSink sink = [&](const QString& line) { lines << line; };
    SmokeTestHarness::progressAdapter(sink)(1.0);
    SmokeTestHarness::progressAdapter(sink)(0.25);
    // Three decimals are written, so 0.0024999 becomes 0.002; it lies just under the point where
    // rounding would give 0.003.
    SmokeTestHarness::progressAdapter(sink)(0.0024999);
    SmokeTestHarness::stageAdapter(sink)(QStringLiteral("Join route=concat"));
    SmokeTestHarness::logAdapter(sink)(QStringLiteral("ffmpeg start: a.mp4"));
    SmokeTestHarness::routeAdapter(sink)(QStringLiteral("native"));
    // Comparing the full list also proves that each call writes exactly one line, in call order.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("progress 1.000"), QStringLiteral("progress 0.250"),
                                  QStringLiteral("progress 0.002"), QStringLiteral("stage Join route=concat"),
                                  QStringLiteral("log ffmpeg start: a.mp4"), QStringLiteral("route native")}));
}
