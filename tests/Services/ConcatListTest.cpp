/*
 * Checks how paths become the quoted `file '...'` lines of a concat list, first as plain strings
 * and then through a write to a temporary folder, where refused paths must leave nothing behind.
 */
#include "Services/ConcatList.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace kivo;

TEST(ConcatList, LinesAndQuoting) {
    // Nothing can be escaped inside single quotes, so the quote is closed, \' stands outside, and
    // a new quote opens: it's becomes it'\''s.
    EXPECT_EQ(ConcatList::line(QStringLiteral("/a/it's.mp4")), QStringLiteral("file '/a/it'\\''s.mp4'"));
    EXPECT_EQ(ConcatList::line(QStringLiteral("/a/my clip  2.mp4")), QStringLiteral("file '/a/my clip  2.mp4'"));
    // Backslashes and other shell characters are literal between single quotes.
    EXPECT_EQ(ConcatList::line(QStringLiteral("/a/x\\y $(z).mp4")), QStringLiteral("file '/a/x\\y $(z).mp4'"));

    EXPECT_EQ(ConcatList::text({QStringLiteral("/a/1.mp4"), QStringLiteral("/a/Über café.mp4")}),
              QStringLiteral("file '/a/1.mp4'\nfile '/a/Über café.mp4'\n").toUtf8());
    // No paths still give one newline, not empty bytes.
    EXPECT_EQ(ConcatList::text({}), QByteArray("\n"));
}

TEST(ConcatList, RefusesLineBreaksBeforeWriting) {
    const QString folder = test::makeTempFolder();
    const QString list = QDir(folder).filePath(QStringLiteral("concat.txt"));
    for (const QString bad : {QStringLiteral("/a/b\nc.mp4"), QStringLiteral("/a/b\rc.mp4")}) {
        EXPECT_FALSE(ConcatList::canList(bad));
        try {
            ConcatList::write(list, {QStringLiteral("/a/ok.mp4"), bad});
            ADD_FAILURE() << "no error";
        } catch (const ConcatListError& error) {
            EXPECT_EQ(error.path(), bad);
        }
        EXPECT_FALSE(QFile::exists(list));
        // Hidden entries are counted too, so a half-written temporary file beside the list would
        // also show.
        EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    }
    ConcatList::write(list, {QStringLiteral("/a/it's.mp4")});
    QFile file(list);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("file '/a/it'\\''s.mp4'\n"));
}
