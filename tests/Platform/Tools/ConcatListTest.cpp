/*
 * Checks the text of the list that ffmpeg's concat demuxer reads: how paths are quoted, where
 * durations go and which paths are refused. Most cases compare generated text directly; the last
 * test writes to a temporary folder to see what a refusal leaves on disk.
 */
#include "Platform/Tools/ConcatList.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace kivo;

TEST(ConcatList, LinesAndQuoting) {
    // A quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
    // quote and opens it again: it's becomes it'\''s.
    EXPECT_EQ(ConcatList::line(QStringLiteral("/a/it's.mp4")), QStringLiteral("file '/a/it'\\''s.mp4'"));
    EXPECT_EQ(ConcatList::line(QStringLiteral("/a/my clip  2.mp4")), QStringLiteral("file '/a/my clip  2.mp4'"));
    // Backslashes and other shell characters are literal between single quotes.
    EXPECT_EQ(ConcatList::line(QStringLiteral("/a/x\\y $(z).mp4")), QStringLiteral("file '/a/x\\y $(z).mp4'"));

    EXPECT_EQ(ConcatList::text({QStringLiteral("/a/1.mp4"), QStringLiteral("/a/Über café.mp4")}),
              QStringLiteral("file '/a/1.mp4'\nfile '/a/Über café.mp4'\n").toUtf8());
    // An empty list is a single line break, not empty text.
    EXPECT_EQ(ConcatList::text({}), QByteArray("\n"));
}

// An entry's duration follows its file line; entries without one (or with none above 0) are
// plain file lines, as in a list of paths.
TEST(ConcatList, EntriesCarryTheirDurations) {
    using Entry = ConcatList::Entry;
    // Durations are printed with six decimals, so 0.04 becomes 0.040000. Values of 0.0 and -1.0
    // produce no duration line.
    const struct {
        std::vector<Entry> entries;
        QByteArray text;
    } cases[] = {
        {{{QStringLiteral("/t/chunk-000.mp4"), 2.0}, {QStringLiteral("/t/chunk-001.mp4"), 1.966667}},
         "file '/t/chunk-000.mp4'\nduration 2.000000\nfile '/t/chunk-001.mp4'\nduration 1.966667\n"},
        {{{QStringLiteral("/t/it's.mp4"), std::nullopt}, {QStringLiteral("/t/b.mp4"), 0.04}},
         "file '/t/it'\\''s.mp4'\nfile '/t/b.mp4'\nduration 0.040000\n"},
        {{{QStringLiteral("/t/a.mp4"), 0.0}, {QStringLiteral("/t/b.mp4"), -1.0}}, "file '/t/a.mp4'\nfile '/t/b.mp4'\n"},
        {{}, "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConcatList::entriesText(c.entries), c.text);
    EXPECT_THROW(ConcatList::entriesText(std::vector<Entry>{{QStringLiteral("/t/a\nb.mp4"), 1.0}}), ConcatListError);
}

// The bad path comes after a good one, so write has to check the whole list before it creates
// anything. The folder listing includes hidden entries, which would also reveal a leftover
// temporary file.
TEST(ConcatList, RefusesLineBreaksBeforeWriting) {
    const QString folder = test::makeTempFolder();
    const QString list = QDir(folder).filePath(QStringLiteral("concat.txt"));
    for (const QString& bad : {QStringLiteral("/a/b\nc.mp4"), QStringLiteral("/a/b\rc.mp4")}) {
        EXPECT_FALSE(ConcatList::canList(bad));
        try {
            ConcatList::write(list, {QStringLiteral("/a/ok.mp4"), bad});
            ADD_FAILURE() << "no error";
        } catch (const ConcatListError& error) {
            EXPECT_EQ(error.path(), bad);
        }
        EXPECT_FALSE(QFile::exists(list));
        EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    }
    ConcatList::write(list, {QStringLiteral("/a/it's.mp4")});
    QFile file(list);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("file '/a/it'\\''s.mp4'\n"));
}
