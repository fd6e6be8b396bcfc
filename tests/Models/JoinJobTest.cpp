#include "Models/JoinJob.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kivo;

TEST(JoinOutputReservation, UniqueUrlCases) {
    const QString dir = test::makeTempFolder(QStringLiteral("reserve"));
    test::writeFile(dir + "/clip.mp4");
    test::writeFile(dir + "/a.b.mp4");
    test::writeFile(dir + "/noext");
    test::writeFile(dir + "/noext 2");
    QDir(dir).mkdir(QStringLiteral("folder.mp4"));
    ASSERT_EQ(::symlink("/nonexistent/target.mp4", QFile::encodeName(dir + "/dangling.mp4").constData()), 0);

    struct Case {
        QString preferred;
        QSet<QString> reserved;
        QString expected;
    };
    const Case cases[] = {
        // free and unreserved: unchanged, even in a folder that does not exist
        {dir + "/free.mp4", {}, dir + "/free.mp4"},
        {dir + "/missing/free.mp4", {}, dir + "/missing/free.mp4"},
        // on disk, with the first number reserved
        {dir + "/clip.mp4", {dir + "/clip 2.mp4"}, dir + "/clip 3.mp4"},
        // the reserved entry matches the standardized form of the preferred path
        {dir + "/./other.mp4", {dir + "/other.mp4"}, dir + "/./other 2.mp4"},
        {dir + "/other.mp4", {dir + "/sub/../other.mp4"}, dir + "/other 2.mp4"},
        // only the last extension is split off
        {dir + "/a.b.mp4", {}, dir + "/a.b 2.mp4"},
        // no extension: numbers appended plainly
        {dir + "/noext", {}, dir + "/noext 3"},
        // a folder and a dangling symlink count as taken
        {dir + "/folder.mp4", {}, dir + "/folder 2.mp4"},
        {dir + "/dangling.mp4", {}, dir + "/dangling 2.mp4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JoinOutputReservation::uniqueURL(c.preferred, c.reserved), c.expected) << c.preferred.toStdString();
    }
    // Pure: asking twice gives the same answer and creates nothing.
    EXPECT_EQ(JoinOutputReservation::uniqueURL(dir + "/clip.mp4", {}), dir + "/clip 2.mp4");
    EXPECT_EQ(JoinOutputReservation::uniqueURL(dir + "/clip.mp4", {}), dir + "/clip 2.mp4");
    EXPECT_FALSE(QFile::exists(dir + "/clip 2.mp4"));
}

TEST(JoinOutputReservation, OutputNeverEqualsAnInputEvenWhenTheInputIsMissing) {
    // An input that is (for the moment) absent from disk still cannot become the output when the
    // caller reserves its inputs.
    const QString dir = test::makeTempFolder(QStringLiteral("inputs"));
    const QString input = dir + "/clip.mp4";
    EXPECT_EQ(JoinOutputReservation::uniqueURL(input, {input}), dir + "/clip 2.mp4");
}

TEST(JoinJob, ComputedValuesAndPhases) {
    JoinJob job;
    job.request.outputURL = QStringLiteral("/a/planned name.mp4");
    job.outputURL = QStringLiteral("/a/written.mp4");
    EXPECT_EQ(job.clipCount(), 0);
    EXPECT_EQ(job.displayName(), "planned name.mp4");

    using P = JoinJob::Phase;
    struct Case { P phase; const char* raw; bool terminal; bool active; };
    for (const Case& c : {Case{P::queued, "queued", false, false}, Case{P::preparing, "preparing", false, true},
                          Case{P::running, "running", false, true}, Case{P::validating, "validating", false, true},
                          Case{P::completed, "completed", true, false}, Case{P::failed, "failed", true, false},
                          Case{P::cancelled, "cancelled", true, false}}) {
        EXPECT_EQ(rawValue(c.phase), QLatin1String(c.raw));
        EXPECT_EQ(joinJobPhaseFromRawValue(QString::fromLatin1(c.raw)), c.phase);
        EXPECT_EQ(isTerminal(c.phase), c.terminal) << c.raw;
        EXPECT_EQ(isActive(c.phase), c.active) << c.raw;
    }
    EXPECT_FALSE(joinJobPhaseFromRawValue(u"Queued").has_value());

    const JoinDraft draft;
    EXPECT_TRUE(draft.items.empty());
    EXPECT_EQ(draft.layoutMode, VideoJoiner::LayoutMode::automatic);
    EXPECT_EQ(draft.nextInsertionIndex, 0);
}
