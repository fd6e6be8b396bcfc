// test-label: media
// Text subtitles whose cues are not UTF-8 in a copy join into MP4: SRT cues written in Latin-1
// ("Grüße aus Köln"), as older rips carry them in Matroska, go in as MP4's text read in their own
// character set, every cue kept; where no one set can be told (UTF-8 beyond ASCII beside cues
// that are not UTF-8), the trace names the cues left out.

#include "Engines/Join/VideoJoiner.h"
#include "Engines/Join/VideoJoinerInternal.h"

#include "Platform/Foundation/ChildProcess.h"
#include "support/DecodedMedia.h"
#include "support/JoinTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace kivo;
using namespace kivo::VideoJoiner;

namespace {

// An MKV of the generated 1.5 s clip with the SRT `cues` (bytes as given) as its subtitles.
QString ripWithCues(const QString& folder, const QString& name, const QByteArray& cues) {
    test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 1.5;
    const QString picture = test::clip(spec);
    if (picture.isEmpty()) return {};
    const QString srt = QDir(folder).filePath(name + QStringLiteral(".srt"));
    test::writeFile(srt, cues);
    const QString rip = QDir(folder).filePath(name + QStringLiteral(".mkv"));
    // The cues' bytes are stored as they are (no reading in a character set on the way in).
    const auto run = ChildProcess::run(test::ffmpegPath(),
                                       {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), picture,
                                        QStringLiteral("-i"), srt, QStringLiteral("-map"), QStringLiteral("0"),
                                        QStringLiteral("-map"), QStringLiteral("1"), QStringLiteral("-c"),
                                        QStringLiteral("copy"), QStringLiteral("-y"), rip},
                                       std::chrono::minutes(1));
    if (!run.status.success()) {
        ADD_FAILURE() << "cannot make " << rip.toStdString() << ": " << run.standardError.toStdString();
        return {};
    }
    return rip;
}

struct Row {
    const char* name;
    QByteArray cues;
    QStringList heard;        // each cue the joined file shows, once per clip
    QStringList missing;      // cues it cannot show
    const char* traceHas;     // a line of the trace
};

}  // namespace

TEST(SubtitleCharacterSetsMediaTest, CopyJoinReadsCuesInTheirOwnCharacterSet) {
    const QString folder = test::makeTempFolder(QStringLiteral("charsets"));
    const std::vector<Row> rows{
        {"Latin-1 cues beside ASCII ones: read in Windows-1252",
         QByteArray("1\r\n00:00:00,100 --> 00:00:00,400\r\nHello there\r\n\r\n"
                    "2\r\n00:00:00,500 --> 00:00:00,800\r\nGr\xfc\xdf" "e aus K\xf6ln\r\n\r\n"
                    "3\r\n00:00:01,000 --> 00:00:01,300\r\nPlain again\r\n\r\n"),
         {QStringLiteral("Hello there"), QString::fromUtf8("Grüße aus Köln"), QStringLiteral("Plain again")},
         {},
         "is read as CP1252 (its cues are not UTF-8)"},
        {"UTF-8 cues stay as they are",
         QByteArray("1\n00:00:00,100 --> 00:00:00,400\nStra\xc3\x9f" "e\n\n"
                    "2\n00:00:00,500 --> 00:00:00,800\nK\xc3\xb6ln\n\n"),
         {QString::fromUtf8("Straße"), QString::fromUtf8("Köln")},
         {},
         "goes in as MP4 text (mov_text)"},
        {"UTF-8 beyond ASCII beside Latin-1: the Latin-1 cue is named as left out",
         QByteArray("1\n00:00:00,100 --> 00:00:00,400\nStra\xc3\x9f" "e\n\n"
                    "2\n00:00:00,500 --> 00:00:00,800\nK\xf6ln\n\n"),
         {QString::fromUtf8("Straße")},
         {QStringLiteral("ln")},
         "left out: mixed.mkv, cue 2 at 0.5"},  // its time in the file (0.521 s: the file starts late)
    };
    int made = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString name = row.missing.isEmpty() ? QStringLiteral("rip%1").arg(++made) : QStringLiteral("mixed");
        const QString rip = ripWithCues(folder, name, row.cues);
        ASSERT_FALSE(rip.isEmpty());
        QStringList trace;
        const QString target = QDir(folder).filePath(name + QStringLiteral(" joined.mp4"));
        QString joined;
        try {
            joined = VideoJoiner::join(
                {test::joinClip(rip, 0), test::joinClip(rip, 1)}, VideoJoiner::LayoutMode::automatic, std::nullopt,
                target, std::make_shared<JoinCancellationToken>(), [&](const QString& line) { trace << line; });
        } catch (const std::exception& error) {
            FAIL() << describeWithCause(error).toStdString() << "\n" << trace.join('\n').toStdString();
        }
        const std::string text = trace.join('\n').toStdString();
        EXPECT_TRUE(trace.join('\n').contains(QStringLiteral("FFmpeg concat copy"))) << text;
        EXPECT_TRUE(trace.join('\n').contains(QLatin1String(row.traceHas))) << text;
        const QString cues = test::subtitleText(joined);
        for (const QString& cue : row.heard) EXPECT_EQ(cues.count(cue), 2) << cue.toStdString() << "\n" << cues.toStdString();
        for (const QString& cue : row.missing) EXPECT_FALSE(cues.contains(cue)) << cues.toStdString();
    }
}

// The copy's arguments read a track in its character set before the input; a track in UTF-8,
// or one whose set cannot be told, is read as it is.
TEST(SubtitleCharacterSetsMediaTest, CopyArgumentsNameTheCharacterSetBeforeTheInput) {
    CopiedSubtitle latin{SubtitleCarry::movText, QStringLiteral("subrip")};
    latin.characterSet = QStringLiteral("CP1252");
    CopiedSubtitle untold{SubtitleCarry::movText, QStringLiteral("subrip")};
    untold.leftOutCues = QStringList{QStringLiteral("a.mkv, cue 2 at 0.500 s")};
    const QStringList arguments = concatCopyArguments(QStringLiteral("/t/list.txt"), QStringLiteral("/t/out.mp4"),
                                                      std::nullopt, {}, {untold, latin});
    const qsizetype input = arguments.indexOf(QStringLiteral("-i"));
    ASSERT_GT(input, 2);
    EXPECT_EQ(arguments.mid(input - 2, 4),
              QStringList({"-sub_charenc:s:1", "CP1252", "-i", "/t/list.txt"}));
    EXPECT_EQ(arguments.count(QStringLiteral("-sub_charenc:s:1")), 1);
    EXPECT_FALSE(arguments.contains(QStringLiteral("-sub_charenc:s:0")));
}
