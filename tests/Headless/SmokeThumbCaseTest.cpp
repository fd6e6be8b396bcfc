// test-label: media
#include "Headless/SmokeTestHarness.h"

#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace kivo;
using kivo::test::Fixture;

namespace {

// Takes out the progress lines so the rest of the trace can be compared as one exact list. The
// test then counts two of the progress values on their own.
QStringList withoutProgress(const QStringList& lines) {
    QStringList kept;
    for (const QString& line : lines) {
        if (!line.startsWith(QStringLiteral("progress "))) kept << line;
    }
    return kept;
}

}  // namespace

TEST(SmokeThumbCaseTest, SheetOfEachInputThenFailureStopsTheRun) {
    const QString folder = test::makeTempFolder();
    // The inputs are copies in the temp folder because each sheet is expected beside its video,
    // under the video's base name plus " copy.jpg".
    const QString first = QDir(folder).filePath(QStringLiteral("a.mp4"));
    const QString second = QDir(folder).filePath(QStringLiteral("b.mp4"));
    ASSERT_TRUE(QFile::copy(test::fixture(Fixture::landscape25), first));
    ASSERT_TRUE(QFile::copy(test::fixture(Fixture::portrait30), second));
    const QString trace = QDir(folder).filePath(QStringLiteral("trace.log"));

    // The inputs are joined by a comma with spaces around it, and the module is spelled "Thumb".
    // The expected trace shows that the spaces are dropped and the module name is lowered.
    const auto status = SmokeTestHarness::run({{QStringLiteral("KIVOVIDEO_SMOKE"), QStringLiteral("1")},
                                               {QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace},
                                               {QStringLiteral("KIVOVIDEO_SMOKE_MODULE"), QStringLiteral("Thumb")},
                                               {QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), first + QStringLiteral(" , ") + second}});
    EXPECT_EQ(status, 0);
    const QStringList lines = test::fileLines(trace);
    // An exact comparison, so it also fixes the order: each case starts, names its output and ends
    // before the next begins. The longer side is 640 for both shapes, 640x360 for landscape and
    // 360x640 for portrait.
    EXPECT_EQ(withoutProgress(lines),
              (QStringList{QStringLiteral("smoke module thumb"), QStringLiteral("smoke thumb 1/2: a.mp4"),
                           QStringLiteral("smoke thumb output=") + QDir(folder).filePath(QStringLiteral("a copy.jpg")) +
                               QStringLiteral(" size=640x360"),
                           QStringLiteral("smoke case ok: thumb"), QStringLiteral("smoke thumb 2/2: b.mp4"),
                           QStringLiteral("smoke thumb output=") + QDir(folder).filePath(QStringLiteral("b copy.jpg")) +
                               QStringLiteral(" size=360x640"),
                           QStringLiteral("smoke case ok: thumb"), QStringLiteral("smoke finished")}));
    // One line of each value per input, so two inputs give 2.
    EXPECT_EQ(lines.count(QStringLiteral("progress 0.850")), 2);
    EXPECT_EQ(lines.count(QStringLiteral("progress 1.000")), 2);

    // Not a video: the failure line, status 1, no sheet; the input after it never starts.
    const QString text = QDir(folder).filePath(QStringLiteral("notes.mp4"));
    ASSERT_TRUE(QFile::copy(test::fixture(Fixture::notAVideo), text));
    // The second run uses the same trace path. The line count below holds only if a run starts its
    // log afresh instead of adding to the old one.
    const auto failed = SmokeTestHarness::run({{QStringLiteral("KIVOVIDEO_SMOKE"), QStringLiteral("1")},
                                               {QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace},
                                               {QStringLiteral("KIVOVIDEO_SMOKE_MODULE"), QStringLiteral("thumb")},
                                               {QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), text + QStringLiteral(",") + first}});
    EXPECT_EQ(failed, 1);
    const QStringList failure = test::fileLines(trace);
    // Fatal on a mismatch because the indexes up to 4 are read next. Five lines also leave no room
    // for a "2/2" case, which is how the test knows that a.mp4 never started; its sheet from the
    // first run is still on disk and would prove nothing.
    ASSERT_EQ(failure.size(), 5);
    EXPECT_EQ(failure[1], QStringLiteral("smoke thumb 1/2: notes.mp4"));
    // The engine's failure line: the file, the text and the cause.
    EXPECT_TRUE(
        failure[2].startsWith(QStringLiteral("log failed: ") + text + QStringLiteral(": Cannot open media file")))
        << failure[2].toStdString();
    EXPECT_TRUE(failure[3].startsWith(QStringLiteral("smoke case failed: thumb "))) << failure[3].toStdString();
    EXPECT_EQ(failure[4], QStringLiteral("smoke finished"));
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("notes copy.jpg"))));
}
