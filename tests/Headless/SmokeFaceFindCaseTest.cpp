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

// Calls the harness directly on the test's own thread and hands the settings over as a map, so the
// process environment stays as it is. The module name goes in as "FaceFind" and comes back in the
// trace as "facefind".
std::optional<int> runFaceFind(const QString& trace, const QString& inputs) {
    return SmokeTestHarness::run({{QStringLiteral("KIVOVIDEO_SMOKE"), QStringLiteral("true")},
                                  {QStringLiteral("KIVOVIDEO_SMOKE_LOG"), trace},
                                  {QStringLiteral("KIVOVIDEO_SMOKE_MODULE"), QStringLiteral("FaceFind")},
                                  {QStringLiteral("KIVOVIDEO_SMOKE_INPUTS"), inputs}});
}

}  // namespace

TEST(SmokeFaceFindCaseTest, FaceSheetOfAnInputAndAFailureForAFileThatIsNoVideo) {
    const QString folder = test::makeTempFolder();
    const QString clip = QDir(folder).filePath(QStringLiteral("a.mp4"));
    ASSERT_TRUE(QFile::copy(test::fixture(Fixture::landscape25), clip));
    const QString trace = QDir(folder).filePath(QStringLiteral("trace.log"));

    EXPECT_EQ(runFaceFind(trace, clip), 0);
    QStringList lines = test::fileLines(trace);
    // Keeps the fixed indexes below in range, including those counted from the end: with 5 lines,
    // size() - 4 is still 1. The number of progress lines is left open.
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines[0], QStringLiteral("smoke module facefind"));
    EXPECT_EQ(lines[1], QStringLiteral("smoke facefind 1/1: a.mp4"));
    // The sheet lands beside the clip under the clip's base name plus " copy", so a.mp4 gives "a
    // copy.jpg".
    EXPECT_EQ(lines[lines.size() - 3], QStringLiteral("smoke facefind output=") +
                                           QDir(folder).filePath(QStringLiteral("a copy.jpg")) + QStringLiteral(" size=640x360"));
    EXPECT_EQ(lines[lines.size() - 2], QStringLiteral("smoke case ok: facefind"));
    EXPECT_EQ(lines.last(), QStringLiteral("smoke finished"));
    EXPECT_EQ(lines[lines.size() - 4], QStringLiteral("progress 1.000"));
    // Between the input's line and the output line nothing but progress may appear: with 8 lines
    // in the trace this covers indexes 2 to 4.
    for (int i = 2; i < lines.size() - 3; ++i) EXPECT_TRUE(lines[i].startsWith(QStringLiteral("progress "))) << lines[i].toStdString();
    // The exporter's own "facefind" lines go to standard output, not to the trace.
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("facefind export start")));

    const QString text = QDir(folder).filePath(QStringLiteral("notes.mp4"));
    ASSERT_TRUE(QFile::copy(test::fixture(Fixture::notAVideo), text));
    // Writes to the same trace path as the first run. The exact count of five lines below also
    // shows that a run starts its log afresh, since an appended log would hold at least ten.
    EXPECT_EQ(runFaceFind(trace, text), 1);
    lines = test::fileLines(trace);
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[1], QStringLiteral("smoke facefind 1/1: notes.mp4"));
    // The engine's failure line: the file, the text and the cause.
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("log failed: ") + text + QStringLiteral(": Cannot open media file")))
        << lines[2].toStdString();
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("smoke case failed: facefind "))) << lines[3].toStdString();
    // The name the sheet would have had, by the same rule as "a copy.jpg" above.
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("notes copy.jpg"))));
}
